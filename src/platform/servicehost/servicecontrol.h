// Stand-in for the service control manager and the console control handler.
//
// The service manager is systemd: `createService` writes a unit file under
// the machine root, `deleteService` removes it. Running as a service means
// running under systemd with NOTIFY_SOCKET set: the dispatcher then runs the
// service's main routine on a thread of its own, turns SIGTERM into the stop
// control, and maps status reports to sd_notify. Outside systemd the
// dispatcher fails with 1063, as the Windows dispatcher does on a console.
//
// The console control handler takes SIGINT, SIGTERM and SIGHUP (the
// terminal went away) as CTRL_C (the orderly stop) and SIGQUIT as
// CTRL_BREAK. Under systemd SIGHUP is left as it is (blocked).
// `blockTerminationSignals` must run in main before any thread starts, so
// that only the signal thread ever takes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kwq::platform {

// Service states (SERVICE_STATUS.dwCurrentState) and control codes.
enum : std::uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};
enum : std::uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
};
constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr std::uint32_t ERROR_EXCEPTION_IN_SERVICE = 1064;
constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;

struct ServiceStatus {
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t currentState = SERVICE_STOPPED;
    std::uint32_t controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

using ServiceMainFunction = void (*)(int argc, wchar_t** argv);
using HandlerFunctionEx = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                            void* context);

struct ServiceTableEntry {
    std::wstring name;
    ServiceMainFunction serviceMain = nullptr;
};

struct ServiceRegistration;
using ServiceStatusHandle = ServiceRegistration*;

// ---- service manager (systemd) ----

// The unit file of a service under the machine root.
std::filesystem::path serviceUnitPath(const std::wstring& serviceName);

// The descriptor and task limits the unit sets (see unitText).
constexpr unsigned kUnitOpenFileLimit = 65536;
constexpr unsigned kUnitTaskLimit = 32768;

// Writes the unit: Description = display name, Type=notify, ExecStart = the
// binary, WorkingDirectory = `workingDirectory`, LimitNOFILE and TasksMax.
// Fails (ERROR_SERVICE_EXISTS) when the unit exists already. Returns 0 or a
// Windows error code.
std::uint32_t createService(const std::wstring& serviceName, const std::wstring& displayName,
                            const std::filesystem::path& binaryPath, const std::filesystem::path& workingDirectory);
// Removes the unit. Returns 0 or ERROR_SERVICE_DOES_NOT_EXIST.
std::uint32_t deleteService(const std::wstring& serviceName);

// Runs the first entry's service main on a thread of its own and serves its
// controls until it reports SERVICE_STOPPED. Returns false with `error` 1063
// when the process does not run under systemd.
bool startServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table, std::uint32_t& error);
// The status the service reported last with a stopped state (for the exit code of main).
ServiceStatus lastReportedStatus();

ServiceStatusHandle registerServiceCtrlHandlerEx(const std::wstring& serviceName, HandlerFunctionEx handler,
                                                 void* context);
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// ---- console ----

enum : std::uint32_t { CTRL_C_EVENT = 0, CTRL_BREAK_EVENT = 1, CTRL_CLOSE_EVENT = 2 };
using ConsoleCtrlHandler = bool (*)(std::uint32_t controlType);

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread (and so in
// every thread started after it). Call first thing in main.
void blockTerminationSignals();
// Starts the signal thread (once) and installs the handler. Returns false when
// the thread cannot be started.
bool setConsoleCtrlHandler(ConsoleCtrlHandler handler);

}  // namespace kwq::platform
