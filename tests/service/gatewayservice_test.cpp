// The service's start and stop routines against the process's one context.
// The context is built once per process, so this program holds one test.
#include "service/kwqgatewayservice.h"

#include <boost/asio.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcontext/appcontexttsgw.h"
#include "server/tlsprobe.h"
#include "testutil/tempdir.h"

namespace kwq {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testutil::ScopedEnv;
using testutil::TempDir;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The event ids written so far, in order.
std::vector<std::string> eventIds(const fs::path& root) {
    std::ifstream in(root / "var/log/kwqgateway/events.log");
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);) {
        // "<time> <type> <category> <id> <text>"
        std::size_t at = 0;
        for (int field = 0; field < 3; ++field) at = line.find(' ', at) + 1;
        ids.push_back(line.substr(at, line.find(' ', at) - at));
    }
    return ids;
}

// The threads of this process.
std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// An admin server that notes its calls and the HTTPS server's status at each.
struct RecordingAdminServer : AdminServerHost {
    explicit RecordingAdminServer(AppContextTsGateway& context) : context(context) {}
    void note(const char* call) {
        calls.push_back(std::string(call) + " with the HTTPS server at " +
                        std::to_string(static_cast<int>(context.getServerStatus())));
    }
    void start() override { note("start"); }
    void beginServiceStop() override { note("beginServiceStop"); }
    void stop() override { note("stop"); }

    AppContextTsGateway& context;
    std::vector<std::string> calls;
};

TEST(GatewayService, AFailedStartStopsAgainAndLeavesAnExitCodeAStartThatWorksRuns) {
    TempDir root, install, data;
    ScopedEnv rootEnv("KWQ_SYSTEM_ROOT", root.path().c_str());
    ScopedEnv dataEnv("XDG_DATA_HOME", data.path().c_str());
    writeFile(root.path() / "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE/Software/Veldmark/KWQ-GATEWAY" /
                  "InstallDir.sz",
              install.path().string());
    // The machine's account store, readable by its owner only: nothing to
    // warn about at the start.
    writeFile(root.path() / "etc/kwqgateway/accounts", "");
    fs::permissions(root.path() / "etc/kwqgateway/accounts", fs::perms::owner_read | fs::perms::owner_write);
    auto& context = AppContextTsGateway::getInstance();

    // Another process holds the port.
    auto holderIo = std::make_unique<asio::io_context>();
    auto holder = std::make_unique<tcp::acceptor>(*holderIo);
    holder->open(tcp::v6());
    holder->set_option(asio::ip::v6_only(false));
    holder->bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
    holder->listen();
    const auto port = holder->local_endpoint().port();
    context.setPort(port);

    {
        KwqGatewayService service;
        EXPECT_EQ(service.onStart(0, nullptr), 1u);
        EXPECT_NE(service.status().win32ExitCode, 0u);
        EXPECT_EQ(service.status().serviceSpecificExitCode, 1u);
        EXPECT_EQ(context.getServerStatus(), STOPPED);
        // 1000: the default resource policy, which admits every host and
        // port, is named at every start.
        EXPECT_EQ(eventIds(root.path()), (std::vector<std::string>{"1000", "103", "101"}));
        EXPECT_EQ(service.startFailure(), "the HTTPS server did not start on port " + std::to_string(port));
        EXPECT_TRUE(fs::exists(install.path() / "Server.pem")) << "the certificate check creates one";
    }

    holder.reset();
    {
        // The admin server starts before the HTTPS server; the stop first
        // closes its server controls and stops it after the HTTPS server.
        // The host name resolvers run from the start to the stop, which
        // joins them.
        const std::string resolversStopped = "no resolver thread: the resolvers are stopped";
        const std::size_t threadsBefore = threadCount();
        auto admin = std::make_shared<RecordingAdminServer>(context);
        KwqGatewayService service([admin](AppContextTsGateway&) { return admin; });
        EXPECT_EQ(service.onStart(0, nullptr), 0u);
        EXPECT_NE(context.hostResolvers().resolve("localhost", "3389", std::chrono::seconds(5)).error,
                  resolversStopped);
        EXPECT_EQ(context.getServerStatus(), LISTENING);
        EXPECT_EQ(admin->calls, (std::vector<std::string>{"start with the HTTPS server at 0"}));
        testutil::TlsProbe probe;
        EXPECT_FALSE(probe.handshake("127.0.0.1", port));
        EXPECT_EQ(service.stopService(), 0u);
        EXPECT_EQ(context.getServerStatus(), STOPPED);
        EXPECT_EQ(context.hostResolvers().resolve("localhost", "3389", std::chrono::seconds(5)).error,
                  resolversStopped);
        EXPECT_LE(threadCount(), threadsBefore) << "a thread of the service outlived its stop";
        EXPECT_EQ(eventIds(root.path()), (std::vector<std::string>{"1000", "103", "101", "1000", "100", "101"}));
        EXPECT_EQ(admin->calls,
                  (std::vector<std::string>{"start with the HTTPS server at 0", "beginServiceStop with the HTTPS server at 2",
                                            "stop with the HTTPS server at 0"}));
    }
}

}  // namespace
}  // namespace kwq
