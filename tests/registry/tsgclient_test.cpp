// The gateway client (testutil/tsgclient.h) against the gateway's own
// transport in this process: channels over TLS with HTTP NTLM, handed to
// virtual connections of the application context, bind with NTLM at the
// integrity and privacy levels, TsProxy requests signed or sealed, answers
// and faults read back with their verifiers and sequence numbers, the flow
// control of both channels, and the ends of a connection.
#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <variant>

#include "radu/tsgateway.h"
#include "radu/wire/pdu.h"
#include "registry/contextlistener.h"
#include "registry/registryfixture.h"
#include "rpc/wire/rpcpdu.h"
#include "rpc/wire/rts.h"
#include "testutil/accountstore.h"
#include "testutil/hex.h"
#include "testutil/tsgclient.h"

namespace kwq::testing {
namespace {

using testutil::Answer;
using testutil::Bytes;
using testutil::CallResult;
using testutil::TsgClient;

constexpr std::uint32_t kUnknownOperation = 0x1C010002;  // nca_s_op_rng_error
const std::wstring kPassword = L"Alice-Pw1";

namespace asio = boost::asio;

class TsgClientRoad : public ConnectionRegistry {
protected:
    void SetUp() override {
        ConnectionRegistry::SetUp();
        testutil::writeAccountStore(MachineEnvironment::root(), testutil::accountLine("LAB\\alice", kPassword) +
                                                                    testutil::accountLine("LAB\\bob", L"Bob-Pw2"));
        listener = std::make_unique<ContextListener>(context);
    }
    void TearDown() override {
        listener->close();
        ConnectionRegistry::TearDown();
        listener.reset();
    }

    TsgClient::Options options(std::uint8_t level = TsgClient::kAuthLevelIntegrity) const {
        TsgClient::Options o;
        o.port = listener->port();
        o.user = L"alice";
        o.domain = L"LAB";
        o.password = kPassword;
        o.authLevel = level;
        return o;
    }

    std::unique_ptr<ContextListener> listener;
};

// The answers a connection has verified so far: each protected answer must
// carry the next sequence number of the server's direction.
struct AnswerCount {
    std::uint32_t next = 0;
};

// A protected response: one PDU whose verifier the client accepts at the
// bind's level, numbered next, complete by FreeRDP's rule.
void expectProtectedResponse(const Answer& a, AnswerCount& count, std::uint8_t level) {
    ASSERT_TRUE(a.isResponse()) << static_cast<int>(a.kind);
    ASSERT_EQ(a.pdus.size(), 1u);
    const auto& pdu = a.pdus[0];
    EXPECT_TRUE(a.verified()) << pdu.securityStatus;
    EXPECT_EQ(pdu.authLevel, level);
    EXPECT_EQ(pdu.sequence, count.next++);
    EXPECT_EQ(pdu.pfcFlags & 0x03, 0x03);
    EXPECT_EQ(pdu.allocHint, pdu.stubLength);
    EXPECT_LE(pdu.fragLength, 4088);
    if (level == TsgClient::kAuthLevelPrivacy) {
        // Sealed on the wire: the stub as it came is not the opened one.
        const Bytes onWire(a.raw.begin() + 24, a.raw.begin() + 24 + static_cast<std::ptrdiff_t>(pdu.stubLength));
        EXPECT_NE(onWire, a.stub);
    }
}

// A fault as the gateway writes it: 32 bytes, no security step.
void expectFault(const Answer& a, std::uint32_t callId, std::uint32_t status) {
    ASSERT_TRUE(a.isFault()) << static_cast<int>(a.kind);
    EXPECT_EQ(a.callId, callId);
    EXPECT_EQ(a.faultStatus, status);
    ASSERT_EQ(a.pdus.size(), 1u);
    EXPECT_EQ(a.pdus[0].fragLength, 32);
    EXPECT_FALSE(a.pdus[0].protectedPdu);
}

// CreateTunnel's answers on one connection: the first creates the tunnel
// (a QUARENC answer of the gateway's component with a tunnel id and a
// context); every later one is refused with access denied and no packet.
void expectCreateTunnelAnswer(const CallResult& r, AnswerCount& count, std::uint8_t level) {
    const bool first = count.next == 0;
    expectProtectedResponse(r.answer, count, level);
    ASSERT_TRUE(r.decoded) << r.decodeError;
    if (!first) {
        EXPECT_EQ(r.out.result, ERROR_ACCESS_DENIED_RESULT);
        EXPECT_FALSE(r.out.packet);
        return;
    }
    EXPECT_EQ(r.out.result, 0u);
    ASSERT_TRUE(r.out.packet);
    const auto* answer = std::get_if<tsproxy::QuarEncResponse>(&r.out.packet->body);
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(answer->versionCaps);
    EXPECT_EQ(answer->versionCaps->tsgHeader.componentId, tsproxy::TS_GATEWAY_TRANSPORT);
    EXPECT_NE(r.out.id, 0u);
    EXPECT_NE(r.out.context, tsproxy::ContextHandle{});
}

// At both levels, with a caller that sleeps until its answer comes and with
// one that watches for it first (as the benchmark's calls do).
TEST_F(TsgClientRoad, BindsAtBothLevelsAndCreatesATunnel) {
    const struct {
        std::uint8_t level;
        std::chrono::microseconds answerSpin;
    } cases[] = {{TsgClient::kAuthLevelIntegrity, std::chrono::microseconds(0)},
                 {TsgClient::kAuthLevelPrivacy, std::chrono::microseconds(0)},
                 {TsgClient::kAuthLevelIntegrity, std::chrono::milliseconds(2)}};
    for (const auto& c : cases) {
        const std::uint8_t level = c.level;
        SCOPED_TRACE(std::to_string(level) + ", spin " + std::to_string(c.answerSpin.count()) + " us");
        auto o = options(level);
        o.answerSpin = c.answerSpin;
        TsgClient client(o);
        ASSERT_TRUE(client.connect()) << client.error();
        const auto vc = context.findVirtualConnection(client.connectionCookie());
        ASSERT_NE(vc, nullptr);
        ASSERT_TRUE(vc->started());
        ASSERT_TRUE(client.bind()) << client.error();
        // The bind_ack echoes FreeRDP's fragment sizes (never above 4088).
        const Bytes ack = client.bindAck();
        ASSERT_GE(ack.size(), 20u);
        EXPECT_EQ(ack[16] | ack[17] << 8, 4088);
        EXPECT_EQ(ack[18] | ack[19] << 8, 4088);

        AnswerCount count;
        for (int i = 0; i < 3; ++i) expectCreateTunnelAnswer(client.createTunnel(), count, level);
        client.close();
        ASSERT_TRUE(eventually([&] { return context.findVirtualConnection(client.connectionCookie()) == nullptr; }));
    }
}

// Faults take no sequence number and leave the connection as it was.
TEST_F(TsgClientRoad, FaultsLeaveTheConnectionUsable) {
    TsgClient client(options());
    ASSERT_TRUE(client.open()) << client.error();
    AnswerCount count;
    expectCreateTunnelAnswer(client.createTunnel(), count, TsgClient::kAuthLevelIntegrity);

    // TSG_PACKET with a packet id outside the eleven arms; a packet cut short.
    const Bytes unknownArm = testutil::unhex("11110000 11110000 00000200 00000000");
    const Bytes shortPacket = testutil::unhex("43560000 43560000");
    struct Case {
        const char* what;
        std::uint16_t opnum;
        Bytes stub;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"opnum 0", 0, {}, kUnknownOperation},
        {"opnum 5", 5, Bytes(20, 0), kUnknownOperation},
        {"opnum 10", 10, Bytes(20, 0), kUnknownOperation},
        {"opnum 255", 255, {}, kUnknownOperation},
        {"CreateTunnel with an unknown packet arm", 1, unknownArm, E_PROXY_INTERNALERROR},
        {"CreateTunnel cut short", 1, shortPacket, E_PROXY_INTERNALERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t id = client.sendRequest(c.opnum, c.stub);
        ASSERT_NE(id, 0u) << client.error();
        expectFault(client.awaitAnswer(id), id, c.status);
        // The connection goes on; the next answer takes the next number.
        expectCreateTunnelAnswer(client.createTunnel(), count, TsgClient::kAuthLevelIntegrity);
    }
    EXPECT_FALSE(client.closed());
    EXPECT_TRUE(context.findVirtualConnection(client.connectionCookie()));
}

Bytes freeRdpCreateTunnelStub() {
    tsproxy::TsgPacket packet;
    packet.body = testutil::tsgwire::freeRdpVersionCaps();
    return testutil::tsgwire::createTunnelStub(packet);
}

// `calls` CreateTunnel requests with at most `inFlight` unanswered at a
// time; every answer is a fault or a protected response numbered next.
// Empty when all went well, else what went wrong.
std::string pipelineCalls(TsgClient& client, std::uint32_t calls, std::uint32_t inFlight) {
    const Bytes stub = freeRdpCreateTunnelStub();
    std::deque<std::uint32_t> ids;
    std::uint32_t sent = 0, nextSequence = 0;
    while (sent < calls || !ids.empty()) {
        if (sent < calls && ids.size() < inFlight) {
            const std::uint32_t id = client.sendRequest(1, stub);
            if (id == 0) return "call " + std::to_string(sent) + " not sent: " + client.error();
            ids.push_back(id);
            ++sent;
            continue;
        }
        const Answer a = client.awaitAnswer(ids.front());
        ids.pop_front();
        if (a.isFault()) continue;
        if (!a.isResponse() || !a.verified() || a.pdus[0].sequence != nextSequence++)
            return "call " + std::to_string(a.callId) + ": kind " + std::to_string(static_cast<int>(a.kind));
    }
    return "";
}

// Many pipelined calls through small windows in both directions: the
// gateway's FlowControlAcks open our IN window, ours open its OUT window.
// With every call in flight at once, the gateway's answers wait for our
// acks while its IN channel holds more requests than its window: a client
// keeping to the window is never paused, and one that ignores the window
// (as FreeRDP does) is read on while the answers wait, so its acks arrive.
TEST_F(TsgClientRoad, ManyPipelinedCallsDoNotStall) {
    struct Case {
        const char* what;
        std::uint32_t inFlight;
        bool respectInWindow;
    };
    const Case cases[] = {
        {"150 in flight", 150, true},
        {"all in flight within the gateway's window", 1500, true},
        {"all in flight, the gateway's window ignored", 1500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = options(TsgClient::kAuthLevelPrivacy);
        o.receiveWindow = 8192;
        o.respectInWindow = c.respectInWindow;
        TsgClient client(o);
        ASSERT_TRUE(client.open()) << client.error();
        EXPECT_EQ(pipelineCalls(client, 1500, c.inFlight), "");
        const auto stats = client.stats();
        // The requests did not fit the gateway's window, and it said so
        // more than once; the answers did not fit ours.
        EXPECT_GT(stats.inBytesSent, 2u * stats.inWindowSize);
        EXPECT_GE(stats.flowAcksReceived, 2u);
        EXPECT_GT(stats.responseBytesReceived, 10u * o.receiveWindow);
        EXPECT_GE(stats.flowAcksSent, stats.responseBytesReceived / o.receiveWindow);
    }
}

// Without our acks the gateway writes no more than our window: what it
// sends stops short of the answers that would not fit.
TEST_F(TsgClientRoad, WithoutAcksTheGatewayHoldsToTheWindow) {
    auto o = options();
    o.receiveWindow = 2048;
    o.acknowledge = false;
    TsgClient client(o);
    ASSERT_TRUE(client.open()) << client.error();
    std::vector<std::uint32_t> ids;
    const Bytes stub = freeRdpCreateTunnelStub();
    for (int i = 0; i < 60; ++i) ids.push_back(client.sendRequest(1, stub));
    std::size_t answered = 0;
    for (const std::uint32_t id : ids) {
        const Answer a = client.awaitAnswer(id, std::chrono::milliseconds(answered == 0 ? 10000 : 300));
        if (a.kind == Answer::Kind::TimedOut) break;
        ASSERT_TRUE(a.isResponse() || a.isFault());
        ++answered;
    }
    const auto stats = client.stats();
    EXPECT_LT(answered, ids.size());
    EXPECT_LE(stats.responseBytesReceived, o.receiveWindow);
    EXPECT_EQ(stats.flowAcksSent, 0u);
}

TEST_F(TsgClientRoad, RefusedLogonIsReported) {
    auto o = options();
    o.user = L"bob";  // failed logons count against bob's lockout only
    o.password = L"wrong";
    TsgClient client(o);
    EXPECT_FALSE(client.connect());
    EXPECT_NE(client.error().find("401"), std::string::npos) << client.error();
    EXPECT_EQ(context.findVirtualConnection(client.connectionCookie()), nullptr);
}

// CloseTunnel's answer comes, then the gateway ends the connection; a
// client that closes its IN channel ends it too.
TEST_F(TsgClientRoad, ConnectionEndsAfterCloseTunnelAndWithTheInChannel) {
    for (const bool closeTunnel : {true, false}) {
        SCOPED_TRACE(closeTunnel ? "CloseTunnel" : "IN channel closed");
        TsgClient client(options());
        ASSERT_TRUE(client.open()) << client.error();
        AnswerCount count;
        expectCreateTunnelAnswer(client.createTunnel(), count, TsgClient::kAuthLevelIntegrity);
        if (closeTunnel) {
            const auto closed = client.closeTunnel();
            expectProtectedResponse(closed.answer, count, TsgClient::kAuthLevelIntegrity);
            ASSERT_TRUE(closed.decoded) << closed.decodeError;
            EXPECT_EQ(closed.out.context, client.tunnelContext());  // echoed
        } else {
            client.closeIn();
        }
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(eventually([&] { return context.findVirtualConnection(client.connectionCookie()) == nullptr; }));
        EXPECT_EQ(client.createTunnel().answer.kind, Answer::Kind::Closed);
    }
}

// ---- what the OUT channel may carry besides the gateway's own answers ----------

// A response PDU (unprotected) with the given flags, alloc_hint and stub.
Bytes responseFragment(std::uint32_t callId, std::uint8_t pfcFlags, std::uint32_t allocHint, const Bytes& stub) {
    rpcpdu::ResponseHeader h;
    h.callId = callId;
    h.pfcFlags = pfcFlags;
    h.fragLength = static_cast<std::uint16_t>(rpcpdu::kResponseHeaderLength + stub.size());
    h.allocHint = allocHint;
    const auto head = rpcpdu::writeResponseHeader(h);
    Bytes pdu(head.begin(), head.end());
    pdu.insert(pdu.end(), stub.begin(), stub.end());
    return pdu;
}

// A receive-pipe data PDU as the tunnel writes it.
Bytes pipeData(std::uint32_t callId, bool first, const Bytes& data) {
    Bytes pdu(tsproxy::kPduHeaderLength + data.size());
    EXPECT_TRUE(tsproxy::writePipeDataHeader(pdu.data(), pdu.size(), callId, first, data.size()));
    std::copy(data.begin(), data.end(), pdu.begin() + tsproxy::kPduHeaderLength);
    return pdu;
}

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

// PDUs written on the client's OUT channel from here, behind the gateway's
// back: the reader hands each to whoever takes it, and the connection goes
// on afterwards.
TEST_F(TsgClientRoad, ReaderHandsEveryPduToItsTaker) {
    TsgClient client(options());
    ASSERT_TRUE(client.open()) << client.error();
    const auto out = context.findVirtualConnection(client.connectionCookie())->outChannel();
    const auto inject = [&](const Bytes& pdu) {
        ASSERT_TRUE(out->writeData(pdu.data(), static_cast<std::uint32_t>(pdu.size())));
    };
    // Two receive pipes, one read from the queue, one through a handler on
    // the reader thread: data (the first flagged PFC_FIRST_FRAG), the final
    // PDU; a PDU of the pipe's call after its end belongs to nobody.
    std::mutex handled;
    std::vector<testutil::PipeEvent> events;
    constexpr std::uint32_t kQueuedPipe = 1000, kHandledPipe = 1001;
    client.expectPipe(kHandledPipe, [&](const testutil::PipeEvent& e) {
        std::lock_guard<std::mutex> lock(handled);
        events.push_back(e);
    });
    for (const std::uint32_t call : {kHandledPipe, kQueuedPipe}) {
        if (call == kQueuedPipe) client.expectPipe(kQueuedPipe);
        inject(pipeData(call, true, counting(4000)));
        inject(pipeData(call, false, {9, 8, 7}));
        Bytes final;
        tsproxy::buildFinalPipePdu(final, call, 1236);
        inject(final);
        inject(pipeData(call, false, {1}));
        const Answer late = client.nextPdu();
        EXPECT_TRUE(late.isResponse());
        EXPECT_EQ(late.callId, call);
    }
    for (int i = 0; i < 3; ++i) events.push_back(client.nextPipeEvent());
    EXPECT_EQ(client.nextPipeEvent(std::chrono::milliseconds(100)).kind, testutil::PipeEvent::Kind::TimedOut);
    ASSERT_EQ(events.size(), 6u);
    for (int pipe = 0; pipe < 2; ++pipe) {
        SCOPED_TRACE(pipe);
        const auto* e = &events[3 * pipe];
        EXPECT_EQ(e[0].kind, testutil::PipeEvent::Kind::Data);
        EXPECT_EQ(e[0].pdu.pfcFlags, 0x01);
        EXPECT_EQ(e[0].data, counting(4000));
        EXPECT_EQ(e[1].kind, testutil::PipeEvent::Kind::Data);
        EXPECT_EQ(e[1].pdu.pfcFlags, 0x00);
        EXPECT_EQ(e[1].data, (Bytes{9, 8, 7}));
        EXPECT_EQ(e[2].kind, testutil::PipeEvent::Kind::End);
        EXPECT_EQ(e[2].code, 1236u);
    }

    // An answer in two fragments, joined up to PFC_LAST_FRAG.
    constexpr std::uint32_t kFragmented = 1002;
    client.expectAnswer(kFragmented);
    inject(responseFragment(kFragmented, rpcpdu::PFC_FIRST_FRAG, 10, {1, 2, 3, 4, 5, 6, 7, 8}));
    inject(responseFragment(kFragmented, rpcpdu::PFC_LAST_FRAG, 2, {9, 10}));
    const Answer joined = client.awaitAnswer(kFragmented);
    ASSERT_TRUE(joined.isResponse());
    ASSERT_EQ(joined.pdus.size(), 2u);
    EXPECT_EQ(joined.pdus[0].allocHint, 10u);
    EXPECT_EQ(joined.stub, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(joined.verified());  // written without the security step

    // RTS: the gateway's FlowControlAck sets our IN window, a Ping is
    // answered, anything else is left for nextPdu().
    const auto before = client.stats();
    inject(rts::flowControlAck(static_cast<std::uint32_t>(before.inBytesSent) + 100, 65536, {}));
    inject(testutil::tsgwire::ping());
    const auto other = rts::outR1A1();
    inject(other);
    const Answer rts = client.nextPdu();
    EXPECT_EQ(rts.kind, Answer::Kind::Rts);
    EXPECT_EQ(rts.raw, other);
    const auto after = client.stats();
    EXPECT_EQ(after.flowAcksReceived, before.flowAcksReceived + 1);
    EXPECT_EQ(after.inWindowAvailable, 65536 + 100);
    EXPECT_EQ(after.pingsAnswered, before.pingsAnswered + 1);
    EXPECT_EQ(after.pipeBytes, 2u * 4003);
    EXPECT_EQ(after.pipePdus, 4u);

    AnswerCount count;
    expectCreateTunnelAnswer(client.createTunnel(), count, TsgClient::kAuthLevelIntegrity);
}

// SendToServer without a channel cannot succeed; the pipelined form has
// every answer checked and counted.
TEST_F(TsgClientRoad, SendToServerAnswersAreCheckedWhetherAwaitedOrNot) {
    TsgClient client(options());
    ASSERT_TRUE(client.open()) << client.error();
    const Bytes data = counting(16000);
    const auto r = client.sendToServer(data);
    ASSERT_TRUE(r.answer.isResponse() || r.answer.isFault());
    EXPECT_NE(r.code(), 0u);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(client.sendToServerAsync(data.data(), data.size())) << client.error();
    ASSERT_TRUE(client.awaitAsyncAnswers());
    const auto stats = client.stats();
    EXPECT_EQ(stats.asyncSent, 40u);
    EXPECT_EQ(stats.asyncAnswered, 40u);
    EXPECT_EQ(stats.asyncFailed, 40u);
}

// Clients on several threads at once, each with its own connection.
TEST_F(TsgClientRoad, ClientsOnSeveralThreads) {
    constexpr int kClients = 6;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kClients);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            TsgClient client(options(i % 2 ? TsgClient::kAuthLevelPrivacy : TsgClient::kAuthLevelIntegrity));
            if (!client.open()) {
                failures[i] = client.error();
                return;
            }
            std::uint32_t next = 0;
            for (int k = 0; k < 20; ++k) {
                const auto r = client.createTunnel();
                if (r.answer.isFault()) continue;
                if (!r.answer.isResponse() || !r.answer.verified() || r.answer.pdus[0].sequence != next++) {
                    failures[i] = "call " + std::to_string(k) + " kind " + std::to_string(static_cast<int>(r.answer.kind));
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
}

}  // namespace
}  // namespace kwq::testing
