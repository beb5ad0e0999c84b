#include "platform/servicehost/servicecontrol.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/textconv.h"
#include "platform/system.h"

namespace kwq::platform {

struct ServiceRegistration {
    std::wstring name;
    HandlerFunctionEx handler = nullptr;
    void* context = nullptr;
};

namespace {

// The dispatcher's state: one service per process.
struct Dispatcher {
    std::mutex mutex;
    std::condition_variable changed;
    ServiceRegistration registration;
    bool registered = false;
    bool stopped = false;
    ServiceStatus last;
};

Dispatcher& dispatcher() {
    static Dispatcher d;
    return d;
}

std::string unitText(const std::wstring& displayName, const std::filesystem::path& binary,
                     const std::filesystem::path& workingDirectory) {
    std::ostringstream unit;
    unit << "[Unit]\n"
         << "Description=" << toUtf8(displayName) << "\n\n"
         << "[Service]\n"
         << "Type=notify\n"
         << "NotifyAccess=main\n"
         << "ExecStart=" << binary.string() << "\n"
         << "WorkingDirectory=" << workingDirectory.string() << "\n"
         << "KillMode=mixed\n"
         // Every tunnel holds three sockets (IN channel, OUT channel, the
         // desktop host) and two threads (processing, host reads). 65536
         // descriptors leave room for about 20000 tunnels with the listener,
         // log files and connections still in their handshake; 32768 tasks
         // for about 16000. systemd's defaults (1024 descriptors for the
         // soft limit, a TasksMax of a few thousand) end near 300 tunnels.
         << "LimitNOFILE=" << kUnitOpenFileLimit << "\n"
         << "TasksMax=" << kUnitTaskLimit << "\n";
    return unit.str();
}

void notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

std::filesystem::path serviceUnitPath(const std::wstring& serviceName) {
    return underRoot("etc/systemd/system") / (toUtf8(serviceName) + ".service");
}

std::uint32_t createService(const std::wstring& serviceName, const std::wstring& displayName,
                            const std::filesystem::path& binaryPath, const std::filesystem::path& workingDirectory) {
    const auto unit = serviceUnitPath(serviceName);
    std::error_code ec;
    if (std::filesystem::exists(unit, ec)) return ERROR_SERVICE_EXISTS;
    std::filesystem::create_directories(unit.parent_path(), ec);
    if (ec) return 5;  // access denied
    if (!writeFileAtomically(unit, unitText(displayName, binaryPath, workingDirectory), 0644)) return 5;
    return 0;
}

std::uint32_t deleteService(const std::wstring& serviceName) {
    std::error_code ec;
    if (!std::filesystem::remove(serviceUnitPath(serviceName), ec)) return ERROR_SERVICE_DOES_NOT_EXIST;
    return 0;
}

ServiceStatusHandle registerServiceCtrlHandlerEx(const std::wstring& serviceName, HandlerFunctionEx handler,
                                                 void* context) {
    auto& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.registration = ServiceRegistration{serviceName, handler, context};
    d.registered = true;
    return &d.registration;
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    if (handle == nullptr) return false;
    switch (status.currentState) {
    case SERVICE_START_PENDING: notify("STATUS=Starting"); break;
    case SERVICE_RUNNING: notify("READY=1\nSTATUS=Running"); break;
    case SERVICE_STOP_PENDING: notify("STOPPING=1\nSTATUS=Stopping"); break;
    case SERVICE_STOPPED: {
        std::ostringstream s;
        s << "STATUS=Stopped";
        if (status.win32ExitCode != 0) s << " (error " << status.win32ExitCode << ")";
        notify(s.str());
        break;
    }
    default: break;
    }
    auto& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.last = status;
    if (status.currentState == SERVICE_STOPPED) {
        d.stopped = true;
        d.changed.notify_all();
    }
    return true;
}

ServiceStatus lastReportedStatus() {
    auto& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.last;
}

bool startServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table, std::uint32_t& error) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0' || table.empty() || table.front().serviceMain == nullptr) {
        error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        return false;
    }
    auto& d = dispatcher();
    // The service main runs on a thread of its own, as the manager starts it.
    std::wstring name = table.front().name;
    std::thread serviceMainThread([entry = table.front(), name]() mutable {
        wchar_t* argv[] = {name.data(), nullptr};
        entry.serviceMain(1, argv);
    });

    // The dispatcher thread waits for SIGTERM (the stop control) or for the
    // service to report itself stopped (a failed start).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    bool stopSent = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(d.mutex);
            if (d.stopped) break;
        }
        timespec tick{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if ((sig == SIGTERM || sig == SIGINT) && !stopSent) {
            ServiceRegistration reg;
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                if (!d.registered) continue;
                reg = d.registration;
            }
            stopSent = true;
            if (reg.handler) reg.handler(SERVICE_CONTROL_STOP, 0, nullptr, reg.context);
        }
    }
    serviceMainThread.join();
    error = 0;
    return true;
}

// ---- console ----

namespace {

std::atomic<ConsoleCtrlHandler> consoleHandler{nullptr};
std::once_flag signalThreadOnce;
bool signalThreadStarted = false;

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

// The console control event a termination signal stands for.
std::uint32_t consoleControlOfSignal(int signalNumber) {
    switch (signalNumber) {
    // SIGTERM is how supervisors, containers and kill(1) ask a program to
    // stop, SIGHUP how a terminal that went away (or an SSH session that
    // ended) does: the same orderly stop as Ctrl+C, so that the tunnels get
    // their final PDU and the stop is written to the event log.
    case SIGINT:
    case SIGTERM:
    case SIGHUP: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    default: return CTRL_CLOSE_EVENT;
    }
}

void signalThread() {
    const sigset_t set = terminationSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        const std::uint32_t control = consoleControlOfSignal(sig);
        if (auto handler = consoleHandler.load()) handler(control);
    }
}

}  // namespace

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool setConsoleCtrlHandler(ConsoleCtrlHandler handler) {
    // In place before the signal thread can take a signal that is pending
    // already (one that came during the start).
    consoleHandler.store(handler);
    std::call_once(signalThreadOnce, [] {
        try {
            std::thread(signalThread).detach();
            signalThreadStarted = true;
        } catch (const std::system_error&) {
            signalThreadStarted = false;
        }
    });
    if (!signalThreadStarted) return false;
    consoleHandler.store(handler);
    return true;
}

}  // namespace kwq::platform
