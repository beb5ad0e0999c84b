// A virtual connection's engine (RpcProxy) with real TLS channels on
// loopback and a registry of its own: no application context. The test's
// client reads what the gateway writes on the OUT channel and writes PDUs
// on the IN channel.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "connection/tlstestutil.h"
#include "radu/tunnelservices.h"
#include "radu/wire/operations.h"
#include "rpc/rpcproxy.h"
#include "rpc/virtualconnectionregistry.h"
#include "rpc/wire/rpcpdu.h"
#include "rpc/wire/rts.h"
#include "testutil/eventually.h"

namespace kwq::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testutil::TestServer;
using testutil::TlsClient;

// Records what the proxy asks of the registry; runs its timers on a thread
// of its own.
class FakeRegistry : public VirtualConnectionRegistry, public TunnelServices {
public:
    FakeRegistry() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~FakeRegistry() {
        work.reset();
        io.stop();
        thread.join();
    }

    std::shared_ptr<VirtualConnection> getOrCreateVirtualConnection(const Cookie&, const std::wstring&) override {
        return nullptr;
    }
    std::shared_ptr<VirtualConnection> findVirtualConnection(const Cookie&) override { return nullptr; }
    void closeVirtualConnection(const Cookie&) override { ++closes; }
    void postCloseVirtualConnection(const Cookie&) override { ++closes; }
    void postRemoveVirtualConnection(const Cookie&, const VirtualConnection*) override {}
    void addPendingConnector(const std::shared_ptr<RpcConnector>&) override {}
    void connectorAuthenticated(const std::shared_ptr<RpcConnector>&) override {}
    void removeConnector(std::shared_ptr<RpcConnector>) override {}
    std::uint32_t nextAssociationGroupId() override { return ++groups; }
    boost::asio::any_io_executor registryExecutor() override { return io.get_executor(); }
    // The proxy then finishes its shutdown itself, wherever it runs.
    bool onIoThread() override { return false; }
    std::uint32_t outChannelRecycleThreshold() override { return recycleThreshold; }
    std::chrono::milliseconds recycleWatchdogTime() override { return watchdog; }

    std::uint32_t recycleThreshold = 0x3E800000;
    std::chrono::milliseconds watchdog{20000};
    TunnelServices& tunnelServices() override { return *this; }

    ConsentSettings getConsentSettings() override { return {}; }
    // The service message: due while enabled for tunnels that showed an
    // older id (the time window is the context's business).
    bool isServiceMessageDue(std::uint32_t lastId) override {
        std::lock_guard<std::mutex> lock(messageMutex);
        return messageEnabled && lastId < messageId;
    }
    std::pair<std::wstring, std::uint32_t> currentServiceMessage() override {
        std::lock_guard<std::mutex> lock(messageMutex);
        return {messageText, messageId};
    }
    void setServiceMessage(bool enabled, std::wstring text, std::uint32_t id) {
        std::lock_guard<std::mutex> lock(messageMutex);
        messageEnabled = enabled;
        messageText = std::move(text);
        messageId = id;
    }
    ConnectionPolicyList getConnectionPolicies() override { return {}; }
    ResourcePolicyList getResourcePolicies() override { return {}; }
    std::uint32_t takeNextTunnelId() override { return ++tunnelIds; }
    bool connectionLimitReached() override { return true; }
    bool admitActiveTunnel(std::uint32_t) override { return false; }
    void removeActiveTunnel(std::uint32_t) override {}
    void addUserSession(const std::wstring&, std::uint32_t) override {}
    void removeUserSession(const std::wstring&, std::uint32_t) override {}
    void addResourceSession(const std::wstring&, std::uint32_t, std::uint32_t) override {}
    void removeResourceSession(const std::wstring&, std::uint32_t, std::uint32_t) override {}
    HostDeadlines getHostDeadlines() override { return {}; }
    HostResolverPool& hostResolvers() override { return resolvers; }

    std::atomic<std::uint32_t> groups{0};
    std::atomic<std::uint32_t> tunnelIds{0};
    std::atomic<int> closes{0};
    HostResolverPool resolvers;
    std::mutex messageMutex;
    bool messageEnabled = false;
    std::wstring messageText;
    std::uint32_t messageId = 0;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

inline const std::string kAuthorizedRequest =
    "RPC_IN_DATA /rpc/rpcproxy.dll?host:3388 HTTP/1.1\r\nAuthorization: NTLM x\r\n\r\n";
inline const std::string kOutChannelHeader =
    "HTTP/1.1 200 Success\r\nContent-Length: 1073741824\r\nContent-Type: application/rpc\r\n\r\n";

inline rts::Cookie16 testCookie(std::uint8_t first) {
    rts::Cookie16 c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(first + i);
    return c;
}

// One side of the virtual connection: a TLS client and the gateway's
// connection for it, past its HTTP request.
struct TestChannel {
    TlsClient client;
    HttpsConnection::Pointer connection;

    TestChannel(TestServer& server, HttpsConnectionLimits limits = HttpsConnectionLimits()) {
        auto requested = std::make_shared<std::promise<void>>();
        auto accepted = server.acceptOne(
            [requested](const HttpsConnection::Pointer& c) {
                c->requestReceived.connect([requested] { requested->set_value(); });
            },
            limits);
        client.connect("127.0.0.1", server.port());
        connection = accepted.get();
        client.write(kAuthorizedRequest);
        if (requested->get_future().wait_for(10s) != std::future_status::ready)
            throw std::runtime_error("no request");
    }
    void send(const Bytes& pdu) { client.write(pdu.data(), pdu.size()); }
    Bytes read(std::size_t n, std::chrono::milliseconds limit = 10s) {
        boost::system::error_code ec;
        const auto text = client.read(n, ec, limit);
        return Bytes(text.begin(), text.end());
    }
    // The next PDU the gateway wrote (by its frag_length).
    Bytes readPdu(std::chrono::milliseconds limit = 10s) {
        Bytes head = read(16, limit);
        if (head.size() < 16) return head;
        const std::size_t length = head[8] | head[9] << 8;
        Bytes rest = read(length - 16, limit);
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    }
};

// The proxy of one virtual connection, started with both channels.
class ProxyTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kClientWindow = 65536;

    void SetUp() override { start(); }

    void start(std::uint32_t clientWindow = kClientWindow, HttpsConnectionLimits limits = HttpsConnectionLimits()) {
        in = std::make_unique<TestChannel>(server, limits);
        out = std::make_unique<TestChannel>(server, limits);
        processingIo = std::make_shared<boost::asio::io_context>();
        proxy = std::make_shared<RpcProxy>(registry, processingIo, std::make_shared<boost::asio::io_context>());
        // The proxy is its own owner here: a channel's signal keeps it alive
        // while its slot runs, as the virtual connection does in the gateway.
        proxy->setCookie(testCookie(0x10));
        proxy->setInChannel(in->connection, testCookie(0x20), 0x40000000, 300000, testCookie(0x30), proxy);
        proxy->setOutChannel(out->connection, testCookie(0x40), clientWindow, proxy);
        ASSERT_TRUE(proxy->readyToStart());
        proxy->startOutChannel();
        proxy->startInChannel(proxy);
        const auto a3 = rts::connA3(), c2 = rts::connC2(rts::kReceiveWindowSize);
        Bytes start(kOutChannelHeader.begin(), kOutChannelHeader.end());
        start.insert(start.end(), a3.begin(), a3.end());
        start.insert(start.end(), c2.begin(), c2.end());
        ASSERT_EQ(out->read(start.size()), start);
    }

    void TearDown() override {
        if (proxy) proxy->onChannelClosed();
        proxy.reset();
        server.stop();
    }

    TestServer server;
    FakeRegistry registry;
    std::unique_ptr<TestChannel> in, out;
    std::shared_ptr<RpcProxy> proxy;
    std::shared_ptr<boost::asio::io_context> processingIo;  // run by the proxy's processing thread
};

using testutil::eventually;

// ---- client PDUs ------------------------------------------------------------------

inline Bytes clientPdu(std::uint8_t ptype, std::uint8_t flags, std::uint32_t callId, const Bytes& body) {
    ByteWriter w;
    const std::uint8_t head[8] = {5, 0, ptype, flags, 0x10, 0, 0, 0};
    w.writeBytes(head, sizeof head);
    w.writeU16LE(0);
    w.writeU16LE(0);
    w.writeU32LE(callId);
    w.writeBytes(body);
    w.patchU16LE(8, static_cast<std::uint16_t>(w.size()));
    return w.take();
}

struct TestContext {
    rpcpdu::SyntaxId abstractSyntax;
    std::vector<rpcpdu::SyntaxId> transfers;
};

inline Bytes bindPdu(std::uint8_t ptype, std::uint32_t callId, const std::vector<TestContext>& contexts,
                     std::uint16_t maxRecv = 4088) {
    ByteWriter w;
    w.writeU16LE(4088);
    w.writeU16LE(maxRecv);
    w.writeU32LE(0);
    w.writeU8(static_cast<std::uint8_t>(contexts.size()));
    w.writeZeros(3);
    std::uint16_t id = 0;
    for (const auto& c : contexts) {
        w.writeU16LE(id++);
        w.writeU8(static_cast<std::uint8_t>(c.transfers.size()));
        w.writeU8(0);
        w.writeBytes(c.abstractSyntax.uuid.data(), 16);
        w.writeU32LE(c.abstractSyntax.version);
        for (const auto& t : c.transfers) {
            w.writeBytes(t.uuid.data(), 16);
            w.writeU32LE(t.version);
        }
    }
    return clientPdu(ptype, 0x03, callId, w.bytes());
}

inline rpcpdu::SyntaxId btfnSyntax() {
    rpcpdu::SyntaxId s;
    std::copy(rpcpdu::kBtfnPrefix.begin(), rpcpdu::kBtfnPrefix.end(), s.uuid.begin());
    s.uuid[8] = 0x03;
    s.version = 1;
    return s;
}

// A request PDU with a stub of `stubLength` bytes.
inline Bytes requestPdu(std::uint32_t callId, std::uint16_t opnum, std::size_t stubLength) {
    ByteWriter w;
    w.writeU32LE(static_cast<std::uint32_t>(stubLength));
    w.writeU16LE(0);
    w.writeU16LE(opnum);
    w.writeZeros(stubLength);
    return clientPdu(rpcpdu::kPtypeRequest, 0x03, callId, w.bytes());
}

// A response PDU of `stubLength` bytes built in a pooled record, as the
// tunnel dispatcher hands its answers over.
inline RequestHandle responseRecord(std::uint32_t callId, std::size_t stubLength, std::uint8_t fill = 0x5A) {
    RequestHandle record(new RPCRequest(true));
    record->reservePdu(24);
    std::fill(record->pdu, record->pdu + 24, 0);
    record->pdu[8] = 24;
    rpcpdu::ResponseHeader header;
    header.callId = callId;
    header.fragLength = static_cast<std::uint16_t>(24 + stubLength);
    header.allocHint = static_cast<std::uint32_t>(stubLength);
    const auto head = rpcpdu::writeResponseHeader(header);
    record->reserveResponse(static_cast<std::uint32_t>(24 + stubLength));
    std::copy(head.begin(), head.end(), record->response);
    std::fill(record->response + 24, record->response + 24 + stubLength, fill);
    record->responseLength = static_cast<std::uint32_t>(24 + stubLength);
    return record;
}

inline std::uint32_t u32LE(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16) |
           static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// ---- the tunnel call that carries service messages --------------------------------

// TsProxyMakeTunnelCall as FreeRDP sends it: the tunnel handle, the
// procedure id (1 registers, 2 cancels), a MSGREQUEST packet.
inline Bytes makeTunnelCall(std::uint32_t callId, std::uint32_t procId) {
    tsproxy::NdrWriter stub;
    stub.raw(tsproxy::kTunnelContextHandle.data(), tsproxy::kTunnelContextHandle.size());
    stub.u32(procId);
    tsproxy::writePacket(stub, tsproxy::TsgPacket{tsproxy::MsgRequest{1}});
    ByteWriter w;
    w.writeU32LE(static_cast<std::uint32_t>(stub.size()));
    w.writeU16LE(0);
    w.writeU16LE(static_cast<std::uint16_t>(tsproxy::Opnum::MakeTunnelCall));
    w.writeBytes(stub.bytes());
    return clientPdu(rpcpdu::kPtypeRequest, 0x03, callId, w.bytes());
}

// A MakeTunnelCall answer read back: its call, packet (if any) and result.
struct TunnelCallAnswer {
    std::uint32_t callId = 0;
    std::optional<tsproxy::TsgPacket> packet;
    std::uint32_t result = 0;
};

inline TunnelCallAnswer readTunnelCallStub(std::uint32_t callId, const Bytes& stub) {
    TunnelCallAnswer answer;
    answer.callId = callId;
    tsproxy::NdrReader r(stub.data(), stub.size());
    if (r.pointer()) {
        answer.packet.emplace();
        tsproxy::readPacket(r, *answer.packet);
    }
    answer.result = r.u32();
    EXPECT_TRUE(r.ok()) << r.error();
    return answer;
}

// An answer PDU of one fragment: a response whose alloc_hint is its stub.
inline TunnelCallAnswer readTunnelCallAnswer(const Bytes& pdu) {
    EXPECT_GE(pdu.size(), 28u);
    if (pdu.size() < 28) return {};
    EXPECT_EQ(pdu[2], rpcpdu::kPtypeResponse);
    EXPECT_EQ(pdu[3], rpcpdu::PFC_FIRST_FRAG | rpcpdu::PFC_LAST_FRAG);
    EXPECT_EQ(u32LE(pdu, 16), pdu.size() - 24) << "alloc_hint";
    return readTunnelCallStub(u32LE(pdu, 12), Bytes(pdu.begin() + 24, pdu.end()));
}

// The text and id of a service-message answer.
inline std::pair<std::wstring, std::uint32_t> serviceMessageOf(const TunnelCallAnswer& answer) {
    EXPECT_EQ(answer.result, 0u);
    if (!answer.packet) return {L"(no packet)", 0};
    const auto* message = std::get_if<tsproxy::MsgResponse>(&answer.packet->body);
    if (message == nullptr || !message->stringMessage) return {L"(no message)", 0};
    EXPECT_EQ(message->msgType, tsproxy::TSG_ASYNC_MESSAGE_SERVICE_MESSAGE);
    return {message->stringMessage->msgBuffer.value_or(L""), message->msgID};
}

// Nothing was written on `out` before now: a request of an unknown
// operation sent on `in` now is answered by the next PDU (requests and
// posted deliveries run in order on the processing thread).
inline void expectNothingWritten(TestChannel& in, TestChannel& out, std::uint32_t probeCallId = 99) {
    in.send(requestPdu(probeCallId, 77, 0));
    const Bytes next = out.readPdu();
    ASSERT_GE(next.size(), 28u);
    EXPECT_EQ(next[2], rpcpdu::kPtypeFault);
    EXPECT_EQ(u32LE(next, 12), probeCallId) << "an answer came before";
}

// An RTS PDU of the client with the given flags and commands (each already
// laid out: type and value).
inline Bytes clientRts(std::uint16_t flags, std::uint16_t commandCount, const std::function<void(ByteWriter&)>& body) {
    ByteWriter w;
    const std::uint8_t head[8] = {5, 0, 20, 3, 0x10, 0, 0, 0};
    w.writeBytes(head, sizeof head);
    w.writeU16LE(0);
    w.writeU16LE(0);
    w.writeU32LE(0);
    w.writeU16LE(flags);
    w.writeU16LE(commandCount);
    body(w);
    w.patchU16LE(8, static_cast<std::uint16_t>(w.size()));
    return w.take();
}

// The client's FlowControlAckWithDestination (to the outbound proxy).
inline Bytes flowControlAckFromClient(std::uint32_t bytesReceived, std::uint32_t window,
                                      const rts::Cookie16& outCookie) {
    return clientRts(rts::RTS_FLAG_OTHER_CMD, 2, [&](ByteWriter& w) {
        w.writeU32LE(rts::Destination);
        w.writeU32LE(rts::FDOutProxy);
        w.writeU32LE(rts::FlowControlAck);
        w.writeU32LE(bytesReceived);
        w.writeU32LE(window);
        w.writeBytes(outCookie.data(), outCookie.size());
    });
}

inline void cookieCommand(ByteWriter& w, const rts::Cookie16& cookie) {
    w.writeU32LE(rts::Cookie);
    w.writeBytes(cookie.data(), cookie.size());
}

// IN_R1/A5 on the old IN channel: the client sends on the new one now.
inline Bytes inR1A5(const rts::Cookie16& successor) {
    return clientRts(rts::RTS_FLAG_NONE, 1, [&](ByteWriter& w) { cookieCommand(w, successor); });
}

// OUT_R1/A7 (the client's OUT_R2/A7) on the IN channel.
inline Bytes outR1A7(const rts::Cookie16& successor) {
    return clientRts(rts::RTS_FLAG_OUT_CHANNEL, 3, [&](ByteWriter& w) {
        w.writeU32LE(rts::Destination);
        w.writeU32LE(2);
        cookieCommand(w, successor);
        w.writeU32LE(rts::Version);
        w.writeU32LE(1);
    });
}

// OUT_R2/C1 on the new OUT channel.
inline Bytes outR2C1() { return clientRts(rts::RTS_FLAG_PING, 1, [](ByteWriter& w) { w.writeU32LE(rts::Empty); }); }

}  // namespace kwq::testing
