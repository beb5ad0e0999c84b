// The process's application context on a throw-away machine, with its I/O
// service running on a thread of the test, and helpers for cookies, tunnel
// records and log capture.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appcontext/appcontexttsgw.h"
#include "rpc/virtualconnection.h"
#include "common/textconv.h"
#include "testutil/eventually.h"
#include "testutil/logcapture.h"
#include "testutil/tempdir.h"

namespace kwq::testing {

using namespace std::chrono_literals;
using Cookie = AppContextTsGateway::Cookie;

// Points the machine root, the install directory and the local application
// data folder at temporary folders before the context is first built. Every
// test process builds the context once, after this.
class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<testutil::TempDir>();
        install_ = std::make_unique<testutil::TempDir>();
        data_ = std::make_unique<testutil::TempDir>();
        rootEnv_ = std::make_unique<testutil::ScopedEnv>("KWQ_SYSTEM_ROOT", root_->path().c_str());
        dataEnv_ = std::make_unique<testutil::ScopedEnv>("XDG_DATA_HOME", data_->path().c_str());
        const auto key = root_->path() / "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE/Software/Veldmark/KWQ-GATEWAY";
        std::filesystem::create_directories(key);
        std::ofstream(key / "InstallDir.sz") << install_->path().string();
        std::filesystem::create_directories(root_->path() / "etc/kwqgateway");
    }
    static const std::filesystem::path& root() { return instance()->root_->path(); }
    static MachineEnvironment*& instance() {
        static MachineEnvironment* self = nullptr;
        return self;
    }

private:
    std::unique_ptr<testutil::TempDir> root_, install_, data_;
    std::unique_ptr<testutil::ScopedEnv> rootEnv_, dataEnv_;
};

using testutil::CapturedLogger;

inline Cookie makeCookie(std::uint8_t first) {
    Cookie c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(first + i);
    return c;
}

inline std::wstring cookieText(const Cookie& c) { return AppContextTsGateway::cookieToString(c); }

using testutil::eventually;

// The threads of this process.
inline std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// The context with its I/O service run by a thread of the test (posted
// closes and removes, the second-channel deadline). Every test leaves the
// registry, the pending connectors and the session maps empty.
class ConnectionRegistry : public ::testing::Test {
protected:
    ConnectionRegistry() : context(AppContextTsGateway::getInstance()) {}

    void SetUp() override {
        context.setSecondChannelTimeout(30000ms);
        // The context is one for the whole program: a test that narrowed
        // the places of connections without credentials leaves none fewer.
        context.setStrangerPlaces(AppContextTsGateway::kStrangerPlaces);
        context.getIoService().restart();
        work_ = std::make_unique<WorkGuard>(context.getIoService().get_executor());
        // Several threads, as the gateway runs its I/O service on one per
        // core: the registry's and each connection's work is on a strand.
        for (int i = 0; i < 3; ++i) ioThreads_.emplace_back([this] { context.getIoService().run(); });
    }

    void TearDown() override {
        context.closeAllVirtualConnections();
        drainIo();
        // A close that was running on the registry's strand meanwhile handed
        // its connection to the reaper; the second call waits for the reaper.
        context.closeAllVirtualConnections();
        EXPECT_EQ(context.virtualConnectionCount(), 0u);
        EXPECT_EQ(context.pendingConnectorCount(), 0u);
        // Closing a connection removes its tunnel's entries; a connection
        // whose client went away just before may still be ending on a
        // thread of its own.
        EXPECT_TRUE(eventually([&] {
            return context.getTotalConnections() == 0 && context.getUserSessionCount() == 0 &&
                   context.getResourceSessionCount() == 0;
        })) << context.getTotalConnections() << " tunnels, " << context.getUserSessionCount() << " users, "
            << context.getResourceSessionCount() << " resources";
        work_.reset();
        context.getIoService().stop();
        for (auto& thread : ioThreads_) thread.join();
        ioThreads_.clear();
        context.setSecondChannelTimeout(30000ms);
        context.setTunnelAdmissionTimeout(60000ms);
    }

    // Waits until everything posted to the context's I/O service so far ran.
    void drainIo() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        // The registry's posted calls run one after another on its strand.
        boost::asio::post(context.registryExecutor(), [done] { done->set_value(); });
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    }

    // A tunnel that AuthorizeTunnel admitted and CreateChannel connected.
    static void fillTunnel(VirtualConnection& vc, std::uint32_t id, const std::wstring& user,
                           std::vector<std::wstring> resources, std::uint32_t port) {
        auto& tunnel = vc.rpcProxy.tunnelRecord();
        tunnel.tunnelId = id;
        tunnel.setIdentity(user, {L"LAB\\Gateway Users"});
        tunnel.setResource(resources, port);
        tunnel.state = TunnelState::PIPE_RUNNING;
        auto& context = AppContextTsGateway::getInstance();
        if (!resources.empty()) context.addResourceSession(resources.front(), port, id);
        context.addUserSession(user, id);
        context.addActiveTunnel(id);
    }

    AppContextTsGateway& context;

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::unique_ptr<WorkGuard> work_;
    std::vector<std::thread> ioThreads_;
};

}  // namespace kwq::testing
