// Log lines of one logger collected for a test; the lines may come from
// any thread (a server or I/O thread logs while the test reads).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include "common/logthrottle.h"

namespace kwq::testutil {

// One collected line: its level and its message.
struct LogLine {
    log4cplus::LogLevel level;
    std::string message;
};

// Collects the lines of one logger.
class LineCollector : public log4cplus::Appender {
public:
    ~LineCollector() override { destructorImpl(); }
    void close() override {}

    std::vector<LogLine> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // The messages in the order they were logged.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto& line : entries()) out.push_back(std::move(line.message));
        return out;
    }
    // The lines as "LEVEL message", for instance "ERROR text".
    std::vector<std::string> levelledLines() {
        std::vector<std::string> out;
        for (const auto& line : entries())
            out.push_back(log4cplus::getLogLevelManager().toString(line.level) + " " + line.message);
        return out;
    }
    // Whether a message is exactly `text`.
    bool has(const std::string& text) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    // Whether a "LEVEL message" line is exactly `line`.
    bool hasLevelled(const std::string& line) {
        const auto all = levelledLines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Whether a message holds `text`.
    bool contains(const std::string& text) {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::size_t countStartingWith(const std::string& prefix) {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    // Waits until a message holds `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&](const LogLine& l) { return l.message.find(text) != std::string::npos; }, limit);
    }
    // Waits until a line at `level` begins with `prefix`; if none comes, the
    // lines collected so far are reported as test failures.
    bool waitForStart(log4cplus::LogLevel level, const std::string& prefix,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (waitUntil([&](const LogLine& l) { return l.level == level && l.message.rfind(prefix, 0) == 0; }, limit))
            return true;
        for (const auto& line : entries()) ADD_FAILURE() << "captured " << line.level << ": " << line.message;
        return false;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({event.getLogLevel(), event.getMessage()});
        cv_.notify_all();
    }

private:
    bool waitUntil(const std::function<bool(const LogLine&)>& match, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<LogLine> lines_;
};

// Attaches a LineCollector to a logger for one scope. The peers' throttles
// start afresh with it, so that what earlier tests of the same program
// logged holds back no line of this one.
class CapturedLogger {
public:
    // Which lines reach the collector: every line (the logger is set to
    // TRACE for the scope) or only those the logger's own level lets pass.
    enum class Levels { All, LoggersOwn };

    explicit CapturedLogger(const char* name, Levels levels = Levels::All)
        : logger_(log4cplus::Logger::getInstance(name)), collector_(new LineCollector) {
        PeerLogThrottles::forget();
        level_ = logger_.getLogLevel();
        if (levels == Levels::All) logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        logger_.addAppender(log4cplus::SharedAppenderPtr(collector_));
    }
    ~CapturedLogger() {
        logger_.removeAppender(log4cplus::SharedAppenderPtr(collector_));
        logger_.setLogLevel(level_);
    }
    CapturedLogger(const CapturedLogger&) = delete;
    CapturedLogger& operator=(const CapturedLogger&) = delete;

    LineCollector& operator*() { return *collector_; }
    LineCollector* operator->() { return collector_; }

private:
    log4cplus::Logger logger_;
    LineCollector* collector_;  // owned by the logger's shared pointer while attached
    log4cplus::LogLevel level_;
};

}  // namespace kwq::testutil
