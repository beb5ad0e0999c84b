// The gateway's service: its start routine builds the application context,
// checks the server certificate and starts the admin server and the HTTPS
// server thread; its stop routine tears everything down in a fixed order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/memoryreturn.h"
#include "service/servicebase.h"

namespace kwq {

class AppContextTsGateway;
class AdminServerHost;

class KwqGatewayService : public ServiceBase {
public:
    // Builds the admin server for the context; the start installs it into
    // the context. Without one the service runs without the admin port.
    using AdminServerFactory = std::function<std::shared_ptr<AdminServerHost>(AppContextTsGateway&)>;

    explicit KwqGatewayService(AdminServerFactory adminServerFactory = nullptr);
    ~KwqGatewayService() override;

    // 0 when the service runs; 1 when it could not start (it has then
    // stopped itself already).
    std::uint32_t onStart(int argc, wchar_t** argv) override;
    std::uint32_t onStop() override { return stopService(); }
    std::uint32_t onShutdown() override { return stopService(); }
    virtual std::uint32_t stopService();
    // Why the last start failed, for the terminal of the foreground run
    // (empty after a successful start).
    const std::string& startFailure() const { return startFailure_; }

private:
    // Start and stop run one at a time (the stop control comes on the
    // dispatcher thread); a service stops once.
    std::recursive_mutex lifecycleMutex_;
    bool stopped_ = false;
    std::string startFailure_;
    AdminServerFactory adminServerFactory_;
    // Returns to the system what closed connections leave in the allocator.
    MemoryReturner memoryReturner_;
};

}  // namespace kwq
