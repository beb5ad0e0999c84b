// The event log: one line per event in <root>/var/log/kwqgateway/events.log
// (UTC time, type, category, event id, text), and the same event to syslog
// under the ident of the event source. The text is the message table's
// text with the insertion strings put in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kwq::platform {

// Event types (EVENTLOG_*_TYPE).
constexpr std::uint16_t kEventSuccess = 0;
constexpr std::uint16_t kEventError = 1;
constexpr std::uint16_t kEventWarning = 2;
constexpr std::uint16_t kEventInformation = 4;
constexpr std::uint16_t kEventAuditSuccess = 8;
constexpr std::uint16_t kEventAuditFailure = 16;

// The event log file under the machine root (read anew on each call).
std::filesystem::path eventLogPath();

// The foreground run shows every event on its terminal as well: each event
// is then also written to standard error as "<source>: <TYPE> <id>: <text>".
// Off by default (a service has no terminal; syslog has the events).
void setEventConsoleEcho(bool on);

// Writes events for one event source. The source is registered on the
// first report (the log file is opened) and deregistered when the writer
// ends; a registration that fails is tried again on the next report. A
// writer belongs to the routine or thread that built it.
class EventLogWriter {
public:
    // The name is not copied; it must outlive the writer (a literal).
    explicit EventLogWriter(const wchar_t* sourceName);
    ~EventLogWriter();
    EventLogWriter(const EventLogWriter&) = delete;
    EventLogWriter& operator=(const EventLogWriter&) = delete;

    // Writes one event to the log file, to syslog (also when the log file
    // cannot be opened) and, when asked for, to standard error. Returns
    // whether it was written to the log file.
    bool reportEvent(std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                     const std::vector<std::wstring>& strings = {});

    bool isRegistered() const { return fd_ >= 0; }
    void deregister();

private:
    bool registerSource();

    const wchar_t* sourceName_;
    int fd_ = -1;
};

// A warning that an operator must see without any log file switched on:
// message 1000 with `text` (UTF-8, never a secret) in `category`, through
// a writer of its own for the source "KWQGateway", so to the event log and
// syslog. Returns whether it reached the log file.
bool reportWarningEvent(std::uint16_t category, const std::string& text);

}  // namespace kwq::platform
