// Log lines of one logger collected for a test; the lines may come from
// any thread (the server thread logs while the test reads).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

namespace kwq::testutil {

// Collects the lines of one logger; lines come from the server thread.
class LineCollector : public log4cplus::Appender {
public:
    ~LineCollector() override { destructorImpl(); }
    void close() override {}
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::size_t countStartingWith(const std::string& prefix) {
        auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    // Waits until a line holds `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        });
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(event.getMessage());
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Attaches a LineCollector to a logger for one scope.
class CapturedLogger {
public:
    explicit CapturedLogger(const char* name)
        : logger_(log4cplus::Logger::getInstance(name)), collector_(new LineCollector) {
        level_ = logger_.getLogLevel();
        logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        logger_.addAppender(log4cplus::SharedAppenderPtr(collector_));
    }
    ~CapturedLogger() {
        logger_.removeAppender(log4cplus::SharedAppenderPtr(collector_));
        logger_.setLogLevel(level_);
    }
    LineCollector& operator*() { return *collector_; }
    LineCollector* operator->() { return collector_; }

private:
    log4cplus::Logger logger_;
    LineCollector* collector_;
    log4cplus::LogLevel level_;
};

}  // namespace kwq::testutil
