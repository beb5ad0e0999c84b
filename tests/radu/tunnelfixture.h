// A tunnel without a virtual connection: its operations run on the test's
// thread (the processing thread), the gateway around it is a fake that
// records the session books, and remote desktop hosts are loopback
// listeners of the test.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "radu/tsgateway.h"
#include "radu/tunnelservices.h"
#include "testutil/eventually.h"
#include "testutil/silenthost.h"

namespace kwq::testing {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// The threads of this process.
inline std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}

// A system resolver that can be made to hang: while held, each lookup
// blocks until release(); otherwise, and once released, it answers with
// `answer`. Counts the lookups it was given.
class StuckResolver {
public:
    explicit StuckResolver(BlockingResolver answer = resolveHostName) : answer_(std::move(answer)) {}
    ~StuckResolver() { release(); }

    BlockingResolver resolver() {
        return [this](const std::string& name, const std::string& service) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++started_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !held_; });
            }
            return answer_(name, service);
        };
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Whether `count` lookups have come within 10 s.
    bool waitStarted(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
    }
    std::size_t started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

private:
    const BlockingResolver answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::size_t started_ = 0;
};

// The gateway around a tunnel: settings the test sets, books it reads. Safe
// for tunnels on several threads.
class FakeServices : public TunnelServices {
public:
    FakeServices() { resolvers.start(); }
    // The resolver threads end before the resolver they run.
    ~FakeServices() {
        names.release();
        resolvers.stop();
    }
    ConsentSettings getConsentSettings() override {
        std::lock_guard<std::mutex> lock(mutex);
        return consent;
    }
    // The service message: due when enabled and its id is above the
    // tunnel's last one (the time window is the context's business).
    bool isServiceMessageDue(std::uint32_t lastId) override {
        std::lock_guard<std::mutex> lock(mutex);
        return messageEnabled && messageId > lastId;
    }
    std::pair<std::wstring, std::uint32_t> currentServiceMessage() override {
        std::lock_guard<std::mutex> lock(mutex);
        return {messageText, messageId};
    }
    ConnectionPolicyList getConnectionPolicies() override {
        std::lock_guard<std::mutex> lock(mutex);
        return connectionPolicies;
    }
    ResourcePolicyList getResourcePolicies() override {
        std::lock_guard<std::mutex> lock(mutex);
        return resourcePolicies;
    }
    std::uint32_t takeNextTunnelId() override {
        std::lock_guard<std::mutex> lock(mutex);
        return nextTunnelId++;
    }
    bool connectionLimitReached() override {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::int32_t>(active.size()) >= maxConnections;
    }
    bool admitActiveTunnel(std::uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (active.count(id)) return true;
        if (static_cast<std::int32_t>(active.size()) >= maxConnections) return false;
        active.insert(id);
        return true;
    }
    void removeActiveTunnel(std::uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        active.erase(id);
    }
    void addUserSession(const std::wstring& user, std::uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        users[user].insert(id);
    }
    void removeUserSession(const std::wstring& user, std::uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        eraseFrom(users, user, id);
    }
    void addResourceSession(const std::wstring& name, std::uint32_t port, std::uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        resources[name + std::to_wstring(port)].insert(id);
    }
    void removeResourceSession(const std::wstring& name, std::uint32_t port, std::uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex);
        eraseFrom(resources, name + std::to_wstring(port), id);
    }
    HostDeadlines getHostDeadlines() override {
        std::lock_guard<std::mutex> lock(mutex);
        return deadlines;
    }
    HostResolverPool& hostResolvers() override { return resolvers; }
    void postCloseVirtualConnection(const std::array<std::uint8_t, 16>&) override { ++closes; }

    std::size_t activeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return active.size();
    }
    std::size_t userCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return users.size();
    }
    std::size_t resourceCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return resources.size();
    }
    bool hasResource(const std::wstring& key) {
        std::lock_guard<std::mutex> lock(mutex);
        return resources.count(key) != 0;
    }

    std::mutex mutex;
    ConsentSettings consent;
    bool messageEnabled = false;
    std::wstring messageText;
    std::uint32_t messageId = 0;
    ConnectionPolicyList connectionPolicies;
    ResourcePolicyList resourcePolicies;
    std::uint32_t nextTunnelId = 1;
    std::int32_t maxConnections = 30;
    HostDeadlines deadlines{2000ms, 2000ms, 2000ms};
    std::set<std::uint32_t> active;
    std::map<std::wstring, std::set<std::uint32_t>> users;
    std::map<std::wstring, std::set<std::uint32_t>> resources;
    std::atomic<int> closes{0};
    // The system resolver, held by the tests of a resolver that hangs.
    StuckResolver names;
    HostResolverPool resolvers{names.resolver()};

private:
    static void eraseFrom(std::map<std::wstring, std::set<std::uint32_t>>& map, const std::wstring& key,
                          std::uint32_t id) {
        auto found = map.find(key);
        if (found == map.end()) return;
        found->second.erase(id);
        if (found->second.empty()) map.erase(found);
    }
};

inline const std::wstring kUser = L"LAB\\alice";
inline const std::wstring kGroup = L"LAB\\Gateway Users";
inline const std::wstring kClient = L"::ffff:10.1.2.3";

inline std::shared_ptr<ConnectionPolicy> connectionPolicy(std::vector<std::wstring> groups, std::int16_t order = 1,
                                                          DeviceRedirection redirection = DeviceRedirection::ENABLED,
                                                          std::vector<std::wstring> computers = {}) {
    auto policy = std::make_shared<ConnectionPolicy>();
    policy->policyName = L"policy " + std::to_wstring(order);
    policy->policyOrder = order;
    policy->enabled = true;
    policy->userGroups = std::move(groups);
    policy->computerGroups = std::move(computers);
    policy->redirection = redirection;
    return policy;
}

inline std::shared_ptr<ResourcePolicy> resourcePolicy(std::vector<std::wstring> groups,
                                                      std::vector<std::wstring> computers = {},
                                                      std::wstring ports = L"") {
    auto policy = std::make_shared<ResourcePolicy>();
    policy->policyName = L"resources";
    policy->enabled = true;
    policy->userGroups = std::move(groups);
    policy->computerIPs = std::move(computers);
    policy->portList = std::move(ports);
    return policy;
}

inline tsproxy::TsgPacket versionCaps(std::vector<std::uint32_t> capabilities) {
    tsproxy::VersionCaps caps;
    caps.tsgHeader = {tsproxy::TS_GATEWAY_TRANSPORT, static_cast<std::uint16_t>(tsproxy::TSG_PACKET_TYPE_VERSIONCAPS)};
    for (auto value : capabilities) caps.tsgCaps.push_back({tsproxy::TSG_CAPABILITY_TYPE_NAP, value});
    caps.majorVersion = 1;
    caps.minorVersion = 1;
    return tsproxy::TsgPacket{caps};
}

inline tsproxy::TsgPacket quarRequest() {
    tsproxy::QuarRequest request;
    request.machineName = L"TESTCLIENT";
    request.nameLength = 11;
    request.data = tsproxy::Bytes{};
    return tsproxy::TsgPacket{request};
}

inline tsproxy::EndpointInfo endpointInfo(std::vector<std::wstring> names, std::uint16_t port,
                                          std::vector<std::wstring> alternates = {}) {
    tsproxy::EndpointInfo endpoint;
    endpoint.resourceName = std::move(names);
    endpoint.alternateResourceNames = std::move(alternates);
    endpoint.Port = static_cast<std::uint32_t>(port) << 16 | 3;
    return endpoint;
}

// A send-data message over `buffers` (at most three), its counts consistent.
struct SendMessage {
    std::vector<std::vector<std::uint8_t>> data;
    tsproxy::SendToServerRequest request;

    explicit SendMessage(std::vector<std::vector<std::uint8_t>> buffers) : data(std::move(buffers)) {
        request.numBuffers = static_cast<std::uint32_t>(data.size());
        request.counts = tsproxy::SendCounts::Consistent;
        for (std::size_t i = 0; i < data.size(); ++i) {
            request.buffers[i] = {data[i].data(), static_cast<std::uint32_t>(data[i].size())};
            request.totalDataBytes += static_cast<std::uint32_t>(data[i].size() + 4);
        }
    }
};

// One tunnel with its two services; the user and the client are set as the
// transport sets them.
struct TunnelUnderTest {
    explicit TunnelUnderTest(FakeServices& services, std::vector<std::wstring> groups = {kGroup},
                             std::wstring client = kClient)
        : tunnel(services, processingIo, receivingIo) {
        tunnel.tunnelInfo.setIdentity(kUser, std::move(groups));
        tunnel.tunnelInfo.setClientAddress(std::move(client));
    }
    ~TunnelUnderTest() { stopReceiving(); }

    TunnelState state() const { return tunnel.tunnelInfo.state.load(); }

    std::uint32_t create(std::vector<std::uint32_t> capabilities = {0x1F}) {
        std::optional<tsproxy::TsgPacket> response;
        tsproxy::ContextHandle handle{};
        std::uint32_t id = 0;
        return tunnel.CreateTunnel(versionCaps(std::move(capabilities)), response, handle, id);
    }
    // A reauthentication's CreateTunnel: a REAUTH packet carrying the
    // client's version caps.
    std::uint32_t createReauthentication() {
        tsproxy::PacketReauth reauth;
        reauth.initialPacket = std::get<tsproxy::VersionCaps>(versionCaps({0x1F}).body);
        std::optional<tsproxy::TsgPacket> response;
        tsproxy::ContextHandle handle{};
        std::uint32_t id = 0;
        return tunnel.CreateTunnel(tsproxy::TsgPacket{reauth}, response, handle, id);
    }
    std::uint32_t authorize() {
        std::optional<tsproxy::TsgPacket> response;
        return tunnel.AuthorizeTunnel(quarRequest(), response);
    }
    // Created and authorised, or the test fails.
    void admit() {
        ASSERT_EQ(create(), 0u);
        ASSERT_EQ(authorize(), 0u);
    }

    // The receiving thread as the dispatcher runs it: the host reads, until
    // the service is stopped or a read ends the connection.
    void startReceiving() {
        receiving = std::thread([this] {
            try {
                receivingIo.restart();
                auto work = boost::asio::make_work_guard(receivingIo);
                receivingIo.run();
            } catch (const TSGateway::ReceiveException&) {
                receiveFailed = true;
            }
            receivingEnded = true;
        });
    }
    void stopReceiving() {
        receivingIo.stop();
        if (receiving.joinable()) receiving.join();
    }
    // Collects what the host sends through the tunnel.
    void collectHostData() {
        tunnel.hostDataReceived.connect([this](const std::uint8_t* data, std::size_t size) {
            std::lock_guard<std::mutex> lock(chunksMutex);
            chunks.emplace_back(data, data + size);
        });
    }
    std::vector<std::uint8_t> hostData() {
        std::lock_guard<std::mutex> lock(chunksMutex);
        std::vector<std::uint8_t> all;
        for (const auto& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
        return all;
    }
    std::size_t largestChunk() {
        std::lock_guard<std::mutex> lock(chunksMutex);
        std::size_t largest = 0;
        for (const auto& chunk : chunks) largest = std::max(largest, chunk.size());
        return largest;
    }

    boost::asio::io_context processingIo;
    boost::asio::io_context receivingIo;
    TSGateway tunnel;
    std::thread receiving;
    std::atomic<bool> receiveFailed{false};
    std::atomic<bool> receivingEnded{false};
    std::mutex chunksMutex;
    std::vector<std::vector<std::uint8_t>> chunks;
};

// A remote desktop host on loopback: the kernel completes connects to it;
// the test accepts them and talks on them synchronously.
class TestHost {
public:
    explicit TestHost(const char* address = "127.0.0.1", std::uint16_t port = 0)
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address(address), port)) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The next connection; its reads give up after 10 s.
    tcp::socket accept() {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        timeval limit{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return socket;
    }
    // Whether a connection is waiting to be accepted.
    bool hasPending() {
        pollfd p{acceptor_.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
};

using testutil::SilentHost;

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Reads `size` bytes from a host connection; fewer when it ends or stays
// silent for 10 s.
inline std::vector<std::uint8_t> readExactly(tcp::socket& socket, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(socket.native_handle(), bytes.data() + got, size - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Whether the host connection has ended (EOF or an error) within 10 s.
inline bool endsSoon(tcp::socket& socket) {
    std::uint8_t byte;
    while (true) {
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

using testutil::eventually;

}  // namespace kwq::testing
