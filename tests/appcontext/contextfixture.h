// A throw-away machine for one application context: machine root, install
// directory (registry value InstallDir) and local application data folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcontext/appcontexttsgw.h"
#include "connection/httpsconnection.h"
#include "testutil/tempdir.h"

namespace kwq::testing {

// A context built outside the process's singleton, with its registry and
// delivery open to the test.
class TestContext : public AppContextTsGateway {
public:
    TestContext() = default;

    // Takes the base's connectionsMutex before touching virtualConnections; the entry maps the
    // cookie to a null connection, and a repeated cookie keeps a single entry.
    void addConnection(const std::wstring& cookie) {
        std::lock_guard<std::mutex> guard(connectionsMutex);
        virtualConnections[cookie] = nullptr;
    }
    // Cookies in the order postServiceMessage was called for them; the reference is only valid
    // while this context lives.
    const std::vector<std::wstring>& deliveries() const { return deliveries_; }

    using AppContextTsGateway::capUidCounter;
    using AppContextTsGateway::pickConnectionIo;
    using AppContextTsGateway::cipher;
    using AppContextTsGateway::consentEnabled;
    using AppContextTsGateway::consentForced;
    using AppContextTsGateway::consentMessage;
    using AppContextTsGateway::enableTLSv1;
    using AppContextTsGateway::enableTLSv1_1;
    using AppContextTsGateway::enableTLSv1_2;
    using AppContextTsGateway::enableTLSv1_3;
    using AppContextTsGateway::maxConnections;
    using AppContextTsGateway::port;
    using AppContextTsGateway::rapUidCounter;

protected:
    // Connections are only carried through their TLS handshake here; the
    // connectors belong to the process's own context.
    void acceptConnection(const std::shared_ptr<HttpsConnection>& connection) override { connection->start(); }

    // Records only the cookie and drops the connection pointer, so tests can check which cookies
    // were delivered and how often.
    void postServiceMessage(const std::wstring& cookie, const std::shared_ptr<VirtualConnection>&) override {
        deliveries_.push_back(cookie);
    }

private:
    std::vector<std::wstring> deliveries_;
};

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Creates any missing parent folders first and truncates an existing file, so the file ends up
// holding exactly the given text.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

class ContextTest : public ::testing::Test {
protected:
    ContextTest()
        : rootEnv_("KWQ_SYSTEM_ROOT", root_.path().c_str()), dataEnv_("XDG_DATA_HOME", data_.path().c_str()) {
        // The registry is kept on disk under the machine root: a string value is a file named
        // after the value with the .sz suffix, holding the text with no terminator.
        writeFile(root_.path() / "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE/Software/Veldmark/KWQ-GATEWAY" /
                      "InstallDir.sz",
                  install_.path().string());
    }

    std::filesystem::path configPath() const { return install_.path() / "KwqTsGateWay.cfg"; }
    // Where the debug log folder is expected once a context has set up logging under
    // XDG_DATA_HOME.
    std::filesystem::path debugFolder() const { return data_.path() / "Veldmark" / "KWQ-GATEWAY" / "Debug"; }
    const std::filesystem::path& installDir() const { return install_.path(); }
    std::filesystem::path eventLog() const { return root_.path() / "var/log/kwqgateway/events.log"; }

    // Members are built in declaration order, so the three temporary folders exist before the
    // environment overrides below read their paths, and the overrides are undone before the
    // folders are removed.
    testutil::TempDir root_;
    testutil::TempDir install_;
    testutil::TempDir data_;
    testutil::ScopedEnv rootEnv_;
    testutil::ScopedEnv dataEnv_;
};

}  // namespace kwq::testing
