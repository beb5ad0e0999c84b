// Channels of virtual connections over real TLS connections: a test
// server whose accepted connections the gateway's connector takes over, as
// the listener does, and clients that authenticate with NTLM on the HTTP
// level (the test client against the machine's account store) and send the
// channel's first PDU.
#pragma once

#include <gtest/gtest.h>

#include <boost/signals2/slot.hpp>
#include <fstream>

#include "common/base64.h"
#include "common/bytes.h"
#include "connection/tlstestutil.h"
#include "platform/accounts/accounts.h"
#include "registry/registryfixture.h"
#include "rpc/rpcconnector.h"
#include "rpc/wire/rts.h"
#include "testutil/accountstore.h"
#include "testutil/ntlmtestclient.h"

namespace kwq::testing {

using platform::testing::NtlmTestClient;
using testutil::TestServer;
using testutil::TlsClient;
namespace asio = boost::asio;

// Answer to an OUT channel request. Its content length of 2^30 matches the one the clients send in
// open.
inline const std::string kOutChannelAnswer =
    "HTTP/1.1 200 Success\r\nContent-Length: 1073741824\r\nContent-Type: application/rpc\r\n\r\n";
// The answer a refused channel request gets; tests read exactly this many bytes from the client.
inline const std::string kRpcError =
    "HTTP/1.0 503 RPC Error: FFEEDDAA\r\nContent-Length: 0\r\nContent-Type: application/rpc\r\n\r\n";

// Builds an RTS PDU with the given command count, body and flags. frag_length at bytes 8 and 9 is
// written as zero and patched little-endian once the size is known: a 100-byte PDU gets 0x64,
// 0x00.
inline std::vector<std::uint8_t> rtsPdu(std::uint16_t commands, const std::function<void(ByteWriter&)>& body,
                                        std::uint16_t flags = 0) {
    ByteWriter w;
    const std::uint8_t head[8] = {5, 0, 20, 3, 0x10, 0, 0, 0};
    w.writeBytes(head, sizeof head);
    w.writeU16LE(0);  // frag_length, set below
    w.writeU16LE(0);
    w.writeU32LE(0);
    w.writeU16LE(flags);  // RTS flags
    w.writeU16LE(commands);
    body(w);
    auto bytes = w.bytes();
    bytes[8] = static_cast<std::uint8_t>(bytes.size() & 0xff);
    bytes[9] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

// A cookie command is its 4-byte type followed by the cookie's bytes.
inline void cookieCommand(ByteWriter& w, std::uint32_t type, const Cookie& c) {
    w.writeU32LE(type);
    w.writeBytes(c.data(), c.size());
}

// The channel cookies of connB1 and connA1.
inline const Cookie kInChannelCookie = makeCookie(0xc0);
inline const Cookie kOutChannelCookie = makeCookie(0xe0);

// Six commands, matching the count passed: version, the virtual connection cookie, the IN channel
// cookie, channel lifetime, client keepalive and association group. firstCookieType lets a test
// send a different command in place of the first cookie.
inline std::vector<std::uint8_t> connB1(const Cookie& vc, std::uint32_t firstCookieType = rts::Cookie) {
    return rtsPdu(6, [&](ByteWriter& w) {
        w.writeU32LE(rts::Version);
        w.writeU32LE(1);
        cookieCommand(w, firstCookieType, vc);
        cookieCommand(w, rts::Cookie, kInChannelCookie);
        w.writeU32LE(rts::ChannelLifetime);
        w.writeU32LE(0x40000000);
        w.writeU32LE(rts::ClientKeepalive);
        w.writeU32LE(300000);
        cookieCommand(w, rts::AssociationGroupId, makeCookie(0xd0));
    });
}

// Four commands: version, the virtual connection cookie, the OUT channel cookie and the client's
// receive window.
inline std::vector<std::uint8_t> connA1(const Cookie& vc, std::uint32_t receiveWindow = 65536) {
    return rtsPdu(4, [&](ByteWriter& w) {
        w.writeU32LE(rts::Version);
        w.writeU32LE(1);
        cookieCommand(w, rts::Cookie, vc);
        cookieCommand(w, rts::Cookie, kOutChannelCookie);
        w.writeU32LE(rts::ReceiveWindowSize);
        w.writeU32LE(receiveWindow);
    });
}

struct User {
    const wchar_t* name;
    const wchar_t* password;
};
// Both users are written to the account store under domain LAB in SetUp, so NTLM checks these
// passwords.
inline const User kAlice{L"alice", L"Alice-Pw1"};
inline const User kBob{L"bob", L"Bob-Pw2"};

class ChannelStart : public ConnectionRegistry {
protected:
    // The server listens on the IPv6 any address with port 0, so the system chooses the port;
    // clients read it from server->port().
    void SetUp() override {
        ConnectionRegistry::SetUp();
        testutil::writeAccountStore(MachineEnvironment::root(), testutil::accountLine("LAB\\alice", kAlice.password) +
                                                                    testutil::accountLine("LAB\\bob", kBob.password));
        server = std::make_unique<TestServer>(asio::ip::tcp::endpoint(asio::ip::make_address("::"), 0), true);
    }
    void TearDown() override {
        // The registry goes first so channels close while the server thread can still run their
        // handlers; resetting the server first would stop that thread.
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
        // Runs on the server thread for the accepted connection. The connector is kept alive by
        // the context's pending list, and track_foreign disconnects the slots once the connector
        // is gone. beforeHandOver holds the connection weakly, because a strong pointer inside its
        // own signal would keep it alive.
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
        // Blocks until the server thread has accepted and wired the connection.
        channel->connection = accepted.get();
        return channel;
    }

    // Performs the two-step NTLM exchange. The first request sends the opening token with
    // Content-Length 0 and gets a challenge head plus a 13-byte "Access Denied" body. The second
    // sends the answer token with a 2^30 content length, and the PDU as the start of the body. On
    // a failed step the channel is returned as it is, and the EXPECTs report why.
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

    // Builds the head of a channel request for the given method and Authorization value; the body,
    // if any, follows it.
    static std::string request(const std::string& method, const std::string& authorization, std::uint32_t length) {
        return method + " /rpc/rpcproxy.dll?host1:3388 HTTP/1.1\r\nHost: gateway\r\nAuthorization: " + authorization +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    // Reads one byte at a time so nothing after the blank line is consumed; stops after 16384
    // bytes, on an error or at the end of the stream.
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
    // Passed to acceptOne, so a change applies to channels accepted afterwards.
    HttpsConnectionLimits limits;  // of the connections opened from now on
};

}  // namespace kwq::testing
