// Program entry: installs or removes the service, runs it interactively from
// a console, or hands the process to the service manager.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "admin/adminserver.h"
#include "appcontext/installsettings.h"
#include "common/baseexception.h"
#include "common/textconv.h"
#include "platform/eventlog/eventlog.h"
#include "platform/servicehost/servicecontrol.h"
#include "platform/system.h"
#include "service/kwqgatewayservice.h"

namespace {

std::atomic<bool> interactiveRunning{true};

bool consoleCtrlHandler(std::uint32_t controlType) {
    if (controlType == kwq::platform::CTRL_C_EVENT) interactiveRunning.store(false);
    return true;
}

void printUsage() {
    std::cout << "Veldmark KWQ Gateway Server" << std::endl
              << "   Usage: KwqRaDUBoost.exe <parameter>" << std::endl
              << "      --install: installs as windows service" << std::endl
              << "      --uninstall: removes the windows service" << std::endl
              << "      --interactive: runs the service from the commandline for debugging purposes." << std::endl;
}

// A start that fails in the foreground says why on the terminal: the events
// of the failure are shown as they are written, and this line sums it up.
void reportFailedStart(const std::string& reason) {
    std::cerr << "KWQGateway: the start failed" << (reason.empty() ? "" : ": " + reason) << std::endl;
}

int runInteractive(kwq::KwqGatewayService& service) {
    if (!kwq::platform::setConsoleCtrlHandler(&consoleCtrlHandler)) {
        std::cerr << "Error: Could not set control handler" << std::endl;
        return 0;
    }
    // The terminal shows the events (start, stop, start failures,
    // configuration problems) as well.
    kwq::platform::setEventConsoleEcho(true);
    try {
        if (service.onStart(0, nullptr) != 0) {
            reportFailedStart(service.startFailure());
            return 1;  // a failed start is reported by the exit status
        }
    } catch (const std::exception& e) {
        reportFailedStart(kwq::toUtf8(kwq::exceptionText(e)));
        try {
            service.stopService();
        } catch (const std::exception&) {
            // Nothing was started that a stop could end.
        }
        return 1;
    }
    while (interactiveRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.stopService();
    return 0;
}

int runDispatcher() {
    std::vector<kwq::platform::ServiceTableEntry> table;
    for (auto* service : kwq::ServiceBase::registeredServices())
        table.push_back({service->name(), &kwq::ServiceBase::serviceMain});
    std::uint32_t error = 0;
    if (!kwq::platform::startServiceCtrlDispatcher(table, error)) return 0;  // started from a console
    // A start that failed leaves a non-zero exit code for the service manager.
    return kwq::platform::lastReportedStatus().win32ExitCode != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the signal thread takes the termination signals.
    kwq::platform::blockTerminationSignals();
    kwq::platform::raiseOpenFileLimit();
    kwq::KwqGatewayService service(
        [](kwq::AppContextTsGateway& context) { return std::make_shared<kwq::AdminServer>(context); });

    if (argc < 2) {
        printUsage();
        return runDispatcher();
    }
    const std::wstring option = kwq::fromUtf8(argv[1]);
    if (kwq::equalsIgnoreCase(option, L"--install")) {
        // The service runs in its install directory, where its files are.
        const auto result = kwq::platform::createService(service.name(), service.displayName(),
                                                         kwq::platform::modulePath(),
                                                         kwq::toUtf8(kwq::readInstallDir()));
        std::cout << (result == 0 ? "installed Service." : "fail to install") << std::flush;
        return 0;
    }
    if (kwq::equalsIgnoreCase(option, L"--uninstall")) {
        kwq::platform::deleteService(service.name());
        return 0;
    }
    if (kwq::equalsIgnoreCase(option, L"--interactive")) return runInteractive(service);
    return runDispatcher();
}
