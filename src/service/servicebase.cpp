/*
 * Keeps a mutex-guarded list of every constructed ServiceBase and routes the service manager's
 * calls to it. serviceMain picks the services whose name equals argv[0], registers handlerEx with
 * the service as context and calls onStart. handlerEx then passes each control to handleControl,
 * which maps the code to a virtual operation.
 */
#include "service/servicebase.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kwq {

namespace {

std::mutex servicesMutex;
// A function-local static is built on first use, so services constructed during static
// initialisation of other files still find the list.
std::list<ServiceBase*>& serviceList() {
    static std::list<ServiceBase*> list;
    return list;
}

}  // namespace

ServiceBase::ServiceBase(std::wstring name, std::wstring displayName)
    : name_(std::move(name)), displayName_(std::move(displayName)) {
    std::lock_guard<std::mutex> lock(servicesMutex);
    serviceList().push_back(this);
}

ServiceBase::~ServiceBase() {
    std::lock_guard<std::mutex> lock(servicesMutex);
    serviceList().remove(this);
}

const std::list<ServiceBase*>& ServiceBase::registeredServices() { return serviceList(); }

void ServiceBase::serviceMain(int argc, wchar_t** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
    const std::wstring wanted = argv[0];
    std::vector<ServiceBase*> matches;
    {
        std::lock_guard<std::mutex> lock(servicesMutex);
        for (auto* s : serviceList())
            if (s->name_ == wanted) matches.push_back(s);
    }
    // The matches are copied under the lock and started after it is released, so an onStart that
    // constructs or destroys a service can take servicesMutex without deadlocking.
    for (auto* s : matches) {
        // The handle is stored before onStart so that the reports made while starting reach the
        // manager.
        s->statusHandle_ = platform::registerServiceCtrlHandlerEx(s->name_, &ServiceBase::handlerEx, s);
        s->onStart(argc, argv);
    }
}

std::uint32_t ServiceBase::handlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                     void* context) {
    if (context == nullptr) return platform::ERROR_EXCEPTION_IN_SERVICE;
    return static_cast<ServiceBase*>(context)->handleControl(control, eventType, eventData);
}

std::uint32_t ServiceBase::handleControl(std::uint32_t control, std::uint32_t eventType, void* eventData) {
    try {
        switch (control) {
        case 1: return onStop();
        case 2: return onPause();
        case 3: return onContinue();
        // Sends the stored status again, unchanged; no operation is called.
        case 4: platform::setServiceStatus(statusHandle_, status_); return 0;
        case 5: return onShutdown();
        case 6: return onParamChange();
        case 7: return onNetBindAdd(eventType);
        case 8: return onNetBindRemove(eventType);
        case 9: return onNetBindEnable(eventType);
        case 10: return onNetBindDisable(eventType);
        case 11: return onDeviceEvent(eventType, eventData);
        case 12: return onHardwareProfileChange(eventType);
        case 13: return onPowerEvent(eventType, eventData);
        case 14: return onSessionChange(eventType, eventData);
        default:
            // 128 through 255 inclusive go to onUserControl; for example, 256 or 15 gets
            // ERROR_CALL_NOT_IMPLEMENTED.
            if (control >= 128 && control <= 255) return onUserControl(control, eventType);
            return platform::ERROR_CALL_NOT_IMPLEMENTED;
        }
    } catch (...) {
        return platform::ERROR_EXCEPTION_IN_SERVICE;
    }
}

void ServiceBase::setExitCode(std::uint32_t serviceSpecificCode) {
    // setExitCode(3) gives win32ExitCode ERROR_SERVICE_SPECIFIC_ERROR and serviceSpecificExitCode
    // 3. setExitCode(0) clears both, and win32ExitCode is what runDispatcher in main tests.
    status_.win32ExitCode = serviceSpecificCode ? platform::ERROR_SERVICE_SPECIFIC_ERROR : 0;
    status_.serviceSpecificExitCode = serviceSpecificCode;
}

void ServiceBase::report(std::uint32_t state, std::uint32_t waitHint) {
    if (statusHandle_ == nullptr) return;  // interactive mode reports nothing
    status_.currentState = state;
    status_.checkPoint = 0;
    status_.waitHint = waitHint;
    platform::setServiceStatus(statusHandle_, status_);
}

}  // namespace kwq
