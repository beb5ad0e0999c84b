// A small service framework: a process-wide list of service objects, the
// mapping of control codes to virtual operations, and the service status.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "platform/servicehost/servicecontrol.h"

namespace kwq {

// Base of a service object. Construction adds it to the process-wide list that the dispatcher
// table and serviceMain read, and destruction removes it. Each on-operation is what handleControl
// calls for its code.
class ServiceBase {
public:
    ServiceBase(std::wstring name, std::wstring displayName);
    virtual ~ServiceBase();
    // Copying is deleted because the list holds the object's address.
    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;

    // The defaults return 0 for onStart and onStop and ERROR_CALL_NOT_IMPLEMENTED for everything
    // else; a default onStart reports no state.
    virtual std::uint32_t onStart(int argc, wchar_t** argv) { return 0; }
    virtual std::uint32_t onPause() { return platform::ERROR_CALL_NOT_IMPLEMENTED; }
    virtual std::uint32_t onContinue() { return platform::ERROR_CALL_NOT_IMPLEMENTED; }
    virtual std::uint32_t onStop() { return 0; }
    virtual std::uint32_t onShutdown() { return platform::ERROR_CALL_NOT_IMPLEMENTED; }
    virtual std::uint32_t onParamChange() { return platform::ERROR_CALL_NOT_IMPLEMENTED; }
    virtual std::uint32_t onNetBindAdd(std::uint32_t eventType) { return platform::ERROR_CALL_NOT_IMPLEMENTED; }
    virtual std::uint32_t onNetBindDisable(std::uint32_t eventType) { return platform::ERROR_CALL_NOT_IMPLEMENTED; }
    virtual std::uint32_t onNetBindEnable(std::uint32_t eventType) { return platform::ERROR_CALL_NOT_IMPLEMENTED; }
    virtual std::uint32_t onNetBindRemove(std::uint32_t eventType) { return platform::ERROR_CALL_NOT_IMPLEMENTED; }
    virtual std::uint32_t onDeviceEvent(std::uint32_t eventType, void* eventData) {
        return platform::ERROR_CALL_NOT_IMPLEMENTED;
    }
    virtual std::uint32_t onHardwareProfileChange(std::uint32_t eventType) {
        return platform::ERROR_CALL_NOT_IMPLEMENTED;
    }
    virtual std::uint32_t onPowerEvent(std::uint32_t eventType, void* eventData) {
        return platform::ERROR_CALL_NOT_IMPLEMENTED;
    }
    virtual std::uint32_t onSessionChange(std::uint32_t eventType, void* eventData) {
        return platform::ERROR_CALL_NOT_IMPLEMENTED;
    }
    virtual std::uint32_t onUserControl(std::uint32_t control, std::uint32_t eventType) {
        return platform::ERROR_CALL_NOT_IMPLEMENTED;
    }

    // Maps a control code to its operation; an exception inside gives 1064.
    std::uint32_t handleControl(std::uint32_t control, std::uint32_t eventType, void* eventData);

    // The entry given to the service manager, and the control handler.
    static void serviceMain(int argc, wchar_t** argv);
    // context is the ServiceBase that serviceMain registered; a null context yields
    // ERROR_EXCEPTION_IN_SERVICE.
    static std::uint32_t handlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);
    // Returns the list itself, not a copy, without taking servicesMutex.
    static const std::list<ServiceBase*>& registeredServices();

    const std::wstring& name() const { return name_; }
    const std::wstring& displayName() const { return displayName_; }
    const platform::ServiceStatus& status() const { return status_; }

protected:
    // Pending states carry a wait hint of 1000 and final states 0; each report also resets the
    // check point to 0.
    void reportStartPending() { report(platform::SERVICE_START_PENDING, 1000); }
    void reportRunning() { report(platform::SERVICE_RUNNING, 0); }
    void reportStopPending() { report(platform::SERVICE_STOP_PENDING, 1000); }
    void reportStopped() { report(platform::SERVICE_STOPPED, 0); }
    // The exit code the next stopped report carries (a failed start).
    void setExitCode(std::uint32_t serviceSpecificCode);

private:
    void report(std::uint32_t state, std::uint32_t waitHint);

    std::wstring name_;
    std::wstring displayName_;
    // Stays null until serviceMain registers the handler, so in an interactive run every report is
    // dropped.
    platform::ServiceStatusHandle statusHandle_ = nullptr;
    // The last status reported; setExitCode changes its exit fields without reporting them.
    platform::ServiceStatus status_;
};

}  // namespace kwq
