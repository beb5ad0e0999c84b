// Channels handed to virtual connections over real TLS connections: each
// client authenticates with NTLM on the HTTP level (the test client against
// the machine's account store) and sends CONN/B1 or CONN/A1. Shows who may
// join a virtual connection, what a refused channel leaves behind, the start
// of a complete connection, and the end of one that never completes or
// whose start fails.
#include <gtest/gtest.h>

#include <boost/signals2/slot.hpp>
#include <fstream>

#include "common/base64.h"
#include "common/bytes.h"
#include "connection/tlstestutil.h"
#include "platform/accounts/accounts.h"
#include "testutil/ntlmtestclient.h"
#include "registry/registryfixture.h"
#include "rpc/rpcconnector.h"
#include "rpc/wire/rts.h"
#include "testutil/accountstore.h"

namespace kwq::testing {
namespace {

using platform::testing::NtlmTestClient;
using testutil::TestServer;
using testutil::TlsClient;
namespace asio = boost::asio;

const std::string kOutChannelAnswer =
    "HTTP/1.1 200 Success\r\nContent-Length: 1073741824\r\nContent-Type: application/rpc\r\n\r\n";
const std::string kRpcError =
    "HTTP/1.0 503 RPC Error: FFEEDDAA\r\nContent-Length: 0\r\nContent-Type: application/rpc\r\n\r\n";

std::vector<std::uint8_t> rtsPdu(std::uint16_t commands, const std::function<void(ByteWriter&)>& body) {
    ByteWriter w;
    const std::uint8_t head[8] = {5, 0, 20, 3, 0x10, 0, 0, 0};
    w.writeBytes(head, sizeof head);
    w.writeU16LE(0);  // frag_length, set below
    w.writeU16LE(0);
    w.writeU32LE(0);
    w.writeU16LE(0);  // RTS flags
    w.writeU16LE(commands);
    body(w);
    auto bytes = w.bytes();
    bytes[8] = static_cast<std::uint8_t>(bytes.size() & 0xff);
    bytes[9] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

void cookieCommand(ByteWriter& w, std::uint32_t type, const Cookie& c) {
    w.writeU32LE(type);
    w.writeBytes(c.data(), c.size());
}

std::vector<std::uint8_t> connB1(const Cookie& vc, std::uint32_t firstCookieType = rts::Cookie) {
    return rtsPdu(6, [&](ByteWriter& w) {
        w.writeU32LE(rts::Version);
        w.writeU32LE(1);
        cookieCommand(w, firstCookieType, vc);
        cookieCommand(w, rts::Cookie, makeCookie(0xc0));
        w.writeU32LE(rts::ChannelLifetime);
        w.writeU32LE(0x40000000);
        w.writeU32LE(rts::ClientKeepalive);
        w.writeU32LE(300000);
        cookieCommand(w, rts::AssociationGroupId, makeCookie(0xd0));
    });
}

std::vector<std::uint8_t> connA1(const Cookie& vc) {
    return rtsPdu(4, [&](ByteWriter& w) {
        w.writeU32LE(rts::Version);
        w.writeU32LE(1);
        cookieCommand(w, rts::Cookie, vc);
        cookieCommand(w, rts::Cookie, makeCookie(0xe0));
        w.writeU32LE(rts::ReceiveWindowSize);
        w.writeU32LE(65536);
    });
}

struct User {
    const wchar_t* name;
    const wchar_t* password;
};
const User kAlice{L"alice", L"Alice-Pw1"};
const User kBob{L"bob", L"Bob-Pw2"};

class ChannelStart : public ConnectionRegistry {
protected:
    void SetUp() override {
        ConnectionRegistry::SetUp();
        testutil::writeAccountStore(MachineEnvironment::root(), testutil::accountLine("LAB\\alice", kAlice.password) +
                                                                    testutil::accountLine("LAB\\bob", kBob.password));
        server = std::make_unique<TestServer>(asio::ip::tcp::endpoint(asio::ip::make_address("::"), 0), true);
    }
    void TearDown() override {
        ConnectionRegistry::TearDown();  // closes the channels while the server thread runs
        server.reset();
    }

    // One accepted connection with its connector, set up as the listener
    // does. `beforeHandOver` runs on the server thread just before the
    // channel's start PDU reaches the connector.
    struct Channel {
        TlsClient client;
        HttpsConnection::Pointer connection;
    };
    // A TLS client whose connection the gateway's connector takes over;
    // `receiveBuffer` (when not 0) is the client socket's receive buffer.
    std::unique_ptr<Channel> accept(std::function<void(HttpsConnection&)> beforeHandOver = nullptr,
                                    int receiveBuffer = 0) {
        auto channel = std::make_unique<Channel>();
        auto& context = this->context;
        auto accepted = server->acceptOne([&context, beforeHandOver](const HttpsConnection::Pointer& c) {
            auto connector = std::make_shared<RpcConnector>(c, context);
            if (beforeHandOver) {
                std::weak_ptr<HttpsConnection> weak = c;
                c->pduReceived.connect([weak, beforeHandOver] {
                    if (auto connection = weak.lock()) beforeHandOver(*connection);
                });
            }
            using Slot = boost::signals2::signal<void()>::slot_type;
            c->requestReceived.connect(
                Slot(&RpcConnector::processHttpRequest, connector.get()).track_foreign(connector));
            c->closed.connect(Slot(&RpcConnector::onConnectionClosed, connector.get()).track_foreign(connector));
            context.addPendingConnector(connector);
        }, limits);
        if (receiveBuffer != 0) {
            auto& socket = channel->client.stream().lowest_layer();
            socket.open(asio::ip::tcp::v4());
            socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        }
        channel->client.connect("127.0.0.1", server->port());
        channel->connection = accepted.get();
        return channel;
    }

    std::unique_ptr<Channel> open(const std::string& method, const User& user, const std::vector<std::uint8_t>& pdu,
                                  std::function<void(HttpsConnection&)> beforeHandOver = nullptr) {
        auto channel = accept(beforeHandOver);
        NtlmTestClient::Options options;
        options.user = user.name;
        options.domain = L"LAB";
        options.password = user.password;
        NtlmTestClient ntlm(options);
        channel->client.write(request(method, "NTLM " + base64Encode(ntlm.firstToken()), 0));
        const std::string challenge = readHead(channel->client);
        const std::string field = "WWW-Authenticate: NTLM ";
        const auto at = challenge.find(field);
        EXPECT_NE(at, std::string::npos) << challenge;
        if (at == std::string::npos) return channel;
        const auto end = challenge.find("\r\n", at);
        EXPECT_EQ(channel->client.read(13), "Access Denied");
        const auto next = ntlm.nextToken(base64Decode(challenge.substr(at + field.size(), end - at - field.size())));
        EXPECT_TRUE(next);
        if (!next) return channel;
        channel->client.write(request(method, "NTLM " + base64Encode(*next), 1073741824) +
                              std::string(pdu.begin(), pdu.end()));
        return channel;
    }

    static std::string request(const std::string& method, const std::string& authorization, std::uint32_t length) {
        return method + " /rpc/rpcproxy.dll?host1:3388 HTTP/1.1\r\nHost: gateway\r\nAuthorization: " + authorization +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    static std::string readHead(TlsClient& client) {
        std::string head;
        while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
            boost::system::error_code ec;
            const auto got = client.read(1, ec);
            if (ec || got.empty()) break;
            head += got;
        }
        return head;
    }

    // Waits until the server thread handled everything before this call.
    void syncServer() {
        server->run([] {});
    }

    std::unique_ptr<TestServer> server;
    HttpsConnectionLimits limits;  // of the connections opened from now on
};

TEST_F(ChannelStart, BothChannelsOfTheOwnerStartTheConnection) {
    context.setSecondChannelTimeout(300ms);
    const auto cookie = makeCookie(0x01);
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
    auto vc = context.findVirtualConnection(cookie);
    const auto alice = platform::AccountStore::machine()->findAccount(L"LAB", L"alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(vc->ownerSid(), alice->sid.toString());
    EXPECT_FALSE(vc->started());

    auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
    EXPECT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
    const auto a3 = rts::connA3(), c2 = rts::connC2(rts::kReceiveWindowSize);
    EXPECT_EQ(out->client.read(a3.size()), std::string(a3.begin(), a3.end()));
    EXPECT_EQ(out->client.read(c2.size()), std::string(c2.begin(), c2.end()));
    syncServer();
    EXPECT_TRUE(vc->started());
    EXPECT_EQ(vc->inChannel(), in->connection);
    EXPECT_EQ(vc->outChannel(), out->connection);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);

    const auto sessions = context.getSessionSnapshot();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].clientIP, L"::ffff:127.0.0.1");  // IPv4 client of the dual-stack listener
    EXPECT_EQ(sessions[0].userName, L"LAB\\alice");

    // The deadline does not touch a started connection.
    std::this_thread::sleep_for(500ms);
    drainIo();
    EXPECT_EQ(context.findVirtualConnection(cookie), vc);
}

TEST_F(ChannelStart, ChannelOfAnotherUserIsRefusedAndLeavesTheConnectionAlone) {
    const auto cookie = makeCookie(0x11);
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
    auto vc = context.findVirtualConnection(cookie);

    auto intruder = open("RPC_OUT_DATA", kBob, connA1(cookie));
    EXPECT_EQ(intruder->client.read(kRpcError.size()), kRpcError);
    syncServer();
    EXPECT_EQ(vc->outChannel(), nullptr);
    EXPECT_EQ(vc->rpcProxy.outChannelState(), ChannelState::None);
    EXPECT_EQ(vc->inChannel(), in->connection);
    EXPECT_FALSE(vc->started());
    EXPECT_EQ(context.findVirtualConnection(cookie), vc);

    // The owner's OUT channel still completes it.
    auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
    EXPECT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
    syncServer();
    EXPECT_TRUE(vc->started());
    EXPECT_EQ(vc->outChannel(), out->connection);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

TEST_F(ChannelStart, SecondChannelOfAKindIsRefused) {
    const auto cookie = makeCookie(0x21);
    auto first = open("RPC_IN_DATA", kAlice, connB1(cookie));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
    auto vc = context.findVirtualConnection(cookie);

    auto second = open("RPC_IN_DATA", kAlice, connB1(cookie));
    EXPECT_EQ(second->client.read(kRpcError.size()), kRpcError);
    syncServer();
    EXPECT_EQ(vc->inChannel(), first->connection);
    EXPECT_EQ(vc->rpcProxy.inChannelState(), ChannelState::Assigned);

    auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
    EXPECT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
    syncServer();
    ASSERT_TRUE(vc->started());

    // Once started, neither kind takes another channel.
    for (const auto& [method, pdu] :
         {std::pair{"RPC_IN_DATA", connB1(cookie)}, std::pair{"RPC_OUT_DATA", connA1(cookie)}}) {
        SCOPED_TRACE(method);
        auto late = open(method, kAlice, pdu);
        EXPECT_EQ(late->client.read(kRpcError.size()), kRpcError);
        syncServer();
        EXPECT_EQ(vc->inChannel(), first->connection);
        EXPECT_EQ(vc->outChannel(), out->connection);
        EXPECT_EQ(vc->rpcProxy.inChannelState(), ChannelState::Started);
        EXPECT_EQ(vc->rpcProxy.outChannelState(), ChannelState::Started);
    }
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

TEST_F(ChannelStart, MalformedStartPduCreatesNoConnection) {
    const auto cookie = makeCookie(0x31);
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie, rts::ChannelLifetime));
    EXPECT_EQ(in->client.read(kRpcError.size()), kRpcError);
    syncServer();
    EXPECT_EQ(context.virtualConnectionCount(), 0u);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

TEST_F(ChannelStart, ConnectionWhoseStartFailsIsRemoved) {
    const auto cookie = makeCookie(0x41);
    // The connection is gone when its start PDU is handed over: its client
    // address cannot be read, and the new virtual connection fails to start.
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie), [](HttpsConnection& c) { c.close(); });
    boost::system::error_code ec;
    in->client.readToEnd(ec);
    syncServer();
    EXPECT_EQ(context.findVirtualConnection(cookie), nullptr);
    EXPECT_EQ(context.virtualConnectionCount(), 0u);
    EXPECT_EQ(context.pendingConnectorCount(), 0u);
}

TEST_F(ChannelStart, LoneChannelIsClosedAtTheDeadline) {
    context.setSecondChannelTimeout(200ms);
    const auto cookie = makeCookie(0x51);
    auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
    // The client sees its channel end.
    boost::system::error_code ec;
    const auto rest = in->client.readToEnd(ec, 5s);
    EXPECT_NE(ec, boost::asio::error::timed_out);
    EXPECT_EQ(rest, "");
    ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) == nullptr; }));
    EXPECT_TRUE(in->connection->isClosing());
}

// A channel that waits for its partner notices its client going: the
// virtual connection ends at once, long before the second-channel deadline.
TEST_F(ChannelStart, LoneChannelWhoseClientClosesEndsItsConnectionAtOnce) {
    for (const auto& [method, pdu] : {std::pair{"RPC_IN_DATA", connB1(makeCookie(0x55))},
                                      std::pair{"RPC_OUT_DATA", connA1(makeCookie(0x56))}}) {
        SCOPED_TRACE(method);
        const auto cookie = makeCookie(method == std::string("RPC_IN_DATA") ? 0x55 : 0x56);
        auto lone = open(method, kAlice, pdu);
        ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) != nullptr; }));
        lone->client.stream().lowest_layer().close();
        EXPECT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) == nullptr; }, 5s));
    }
}

// A client that sends requests and never reads the answers, and a client
// that stops reading its OUT channel while a writer has much for it: neither
// holds up another client, and each stalled connection is ended by its
// write limit or its queue bound.
TEST_F(ChannelStart, StalledClientsHoldUpNobody) {
    limits.writeTimeout = 1500ms;
    // A client that never reads the 401 answers to its requests, each sent
    // alone so that each is answered.
    auto deaf = accept(nullptr, 4096);
    std::atomic<bool> deafDone{false};
    std::thread deafSender([&] {
        const std::string request =
            "RPC_IN_DATA /rpc/rpcproxy.dll?host1:3388 HTTP/1.1\r\nHost: gateway\r\n\r\n";
        boost::system::error_code ec;
        for (int i = 0; i < 400000 && !ec; ++i) asio::write(deaf->client.stream(), asio::buffer(request), ec);
        deafDone = true;  // the gateway ended the connection (the write failed) or all was sent
    });

    // A started connection whose client does not read its OUT channel, and
    // a writer (as a processing thread would be) with much to send on it.
    const auto stalledCookie = makeCookie(0x71);
    auto stalledIn = open("RPC_IN_DATA", kAlice, connB1(stalledCookie));
    auto stalledOut = open("RPC_OUT_DATA", kAlice, connA1(stalledCookie));
    ASSERT_TRUE(eventually([&] {
        auto vc = context.findVirtualConnection(stalledCookie);
        return vc && vc->started();
    }));
    const auto stalledChannel = context.findVirtualConnection(stalledCookie)->outChannel();
    std::atomic<bool> writerFailed{false};
    std::thread writer([&] {
        const std::vector<std::uint8_t> block(64 * 1024, 0x5a);
        for (int i = 0; i < 100000; ++i) {
            if (!stalledChannel->writeData(block.data(), static_cast<std::uint32_t>(block.size()))) {
                writerFailed = true;
                return;
            }
        }
    });

    // Meanwhile another user logs on and starts a connection as usual.
    const auto cookie = makeCookie(0x72);
    auto in = open("RPC_IN_DATA", kBob, connB1(cookie));
    auto out = open("RPC_OUT_DATA", kBob, connA1(cookie));
    boost::system::error_code ec;
    EXPECT_EQ(out->client.read(kOutChannelAnswer.size(), ec, 30s), kOutChannelAnswer);
    syncServer();
    EXPECT_TRUE(context.findVirtualConnection(cookie) && context.findVirtualConnection(cookie)->started());

    // The stalled writer gives up at its limit; its connection ends.
    writer.join();
    EXPECT_TRUE(writerFailed);
    EXPECT_TRUE(stalledChannel->isClosing());
    EXPECT_TRUE(eventually([&] { return context.findVirtualConnection(stalledCookie) == nullptr; }));
    deafSender.join();
    EXPECT_TRUE(deafDone);
    EXPECT_TRUE(eventually([&] { return deaf->connection->isClosing(); }, 30s));
}

// The service stop and the administration threads let go of connections
// while the server thread reports their channels' end: the proxy's slots
// must keep the connection alive until they return.
TEST_F(ChannelStart, ConnectionClosedOffTheServerThreadWhileItsChannelsReportTheEnd) {
    for (std::uint8_t i = 0; i < 40; ++i) {
        SCOPED_TRACE(static_cast<int>(i));
        const auto cookie = makeCookie(static_cast<std::uint8_t>(0x60 + i));
        auto in = open("RPC_IN_DATA", kAlice, connB1(cookie));
        auto out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
        ASSERT_EQ(out->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
        syncServer();
        ASSERT_TRUE(context.findVirtualConnection(cookie));
        if (i % 2 == 0)
            context.closeVirtualConnection(cookie);  // an error path, run here instead of the server thread
        else
            context.closeAllVirtualConnections();  // the service stop
        boost::system::error_code ec;
        in->client.readToEnd(ec, 5s);
        EXPECT_NE(ec, boost::asio::error::timed_out);
        syncServer();
        EXPECT_EQ(context.virtualConnectionCount(), 0u);
    }
}

}  // namespace
}  // namespace kwq::testing
