/*
 * Each reportEvent builds the message text, flattens it to one line and sends it to standard error
 * when console echo is on, always to syslog, and to the append-only log file when that is open.
 * The descriptor belongs to the writer and is tried again on later reports while opening fails;
 * syslog is opened once per process with the ident of whichever writer comes first.
 */
#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "common/textconv.h"
#include "platform/eventlog/messagetable.h"
#include "platform/system.h"

namespace kwq::platform {

namespace {

std::string typeName(std::uint16_t type) {
    switch (type) {
    case kEventSuccess: return "SUCCESS";
    case kEventError: return "ERROR";
    case kEventWarning: return "WARNING";
    case kEventInformation: return "INFORMATION";
    case kEventAuditSuccess: return "AUDIT_SUCCESS";
    case kEventAuditFailure: return "AUDIT_FAILURE";
    default: return std::to_string(type);
    }
}

// Audit failures rank as errors; success and audit success fall to LOG_INFO.
int syslogPriority(std::uint16_t type) {
    switch (type) {
    case kEventError:
    case kEventAuditFailure: return LOG_ERR;
    case kEventWarning: return LOG_WARNING;
    default: return LOG_INFO;
    }
}

// One event is one line: line ends and other control characters inside the
// text are written as escapes.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (u < 0x20 && c != '\t') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills a local tm, so concurrent callers share no buffer; the 20-character result
    // fits buf.
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// syslog keeps the ident pointer, so it lives as long as the process.
void openSyslog(const std::string& ident) {
    static std::once_flag once;
    static std::string storedIdent;
    // Only the first call's ident takes effect; later writers with another source name still log
    // under it.
    std::call_once(once, [&] {
        storedIdent = ident;
        ::openlog(storedIdent.c_str(), LOG_PID, LOG_DAEMON);
    });
}

std::atomic<bool> consoleEcho{false};

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // EINTR retries the write, a short write goes on from where it stopped, and any other
        // error gives false.
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::filesystem::path eventLogPath() { return underRoot("var/log/kwqgateway/events.log"); }

EventLogWriter::EventLogWriter(const wchar_t* sourceName) : sourceName_(sourceName ? sourceName : L"") {}

EventLogWriter::~EventLogWriter() { deregister(); }

void EventLogWriter::deregister() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool EventLogWriter::registerSource() {
    openSyslog(toUtf8(sourceName_));
    const auto path = eventLogPath();
    std::error_code ec;
    // The error_code keeps a failure here from throwing; it then shows up as a failed open.
    std::filesystem::create_directories(path.parent_path(), ec);
    // Mode 0640 applies only when the file is created; O_CLOEXEC keeps the descriptor out of child
    // processes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    return fd_ >= 0;
}

bool EventLogWriter::reportEvent(std::uint16_t type, std::uint16_t category, std::uint32_t eventId,
                                 const std::vector<std::wstring>& strings) {
    // Retried on each report while the file stays unopened; the outcome is read through fd_ below.
    if (fd_ < 0) registerSource();
    const std::string text = oneLine(toUtf8(formatEventMessage(eventId, strings)));
    if (consoleEcho.load()) {
        // One write per line, so lines of concurrent writers stay whole.
        const std::string line = toUtf8(sourceName_) + ": " + typeName(type) + " " + std::to_string(eventId) +
                                 ": " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // syslog also takes the events that the log file cannot.
    ::syslog(syslogPriority(type), "event %u (category %u): %s", static_cast<unsigned>(eventId),
             static_cast<unsigned>(category), text.c_str());
    // Syslog already has the event, so false here means only that the log file missed it.
    if (fd_ < 0) return false;
    const std::string line = utcNow() + " " + typeName(type) + " " + std::to_string(category) + " " +
                             std::to_string(eventId) + " " + text + "\n";
    // O_APPEND and one write per line keep the lines of concurrent writers whole.
    return writeAll(fd_, line);
}

void setEventConsoleEcho(bool on) { consoleEcho.store(on); }

bool reportWarningEvent(std::uint16_t category, const std::string& text) {
    EventLogWriter events(L"KWQGateway");
    // A new writer per call, so each warning opens and closes the log file once.
    return events.reportEvent(kEventWarning, category, kMsgGeneralError, {fromUtf8(text)});
}

}  // namespace kwq::platform
