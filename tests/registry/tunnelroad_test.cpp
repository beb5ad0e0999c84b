// Whole tunnels through the gateway in this process: the client of
// testutil/tsgclient.h over real TLS channels, the application context's
// virtual connections, the dispatcher and the tunnel operations, and a
// desktop host on loopback. The answer of every operation as it comes on
// the wire, the receive pipe's PDUs and its final PDU, and each way a tunnel
// can end with a pipe running: one final PDU at most, no hang, no thread and
// no host connection left.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "radu/tsgateway.h"
#include "radu/tsgatewaypacker.h"
#include "radu/wire/pdu.h"
#include "rpc/wire/rpcpdu.h"
#include "rpc/wire/rts.h"
#include "registry/contextlistener.h"
#include "registry/registryfixture.h"
#include "common/kernelqueue.h"
#include "testutil/accountstore.h"
#include "testutil/silenthost.h"
#include "testutil/sockettable.h"
#include "testutil/tcphost.h"
#include "testutil/tsgclient.h"

namespace kwq::testing {
namespace {

using testutil::Bytes;
using testutil::CallResult;
using testutil::PipeEvent;
using testutil::TcpHost;
using testutil::TsgClient;
using testutil::largestSendQueue;
using testutil::tcpSocketsAt;
using testutil::tcpSocketsTo;

constexpr std::uint32_t kOperationOutOfRange = 0x1C010002;  // nca_s_op_rng_error
constexpr std::uint32_t kChannelClosed = 1226;              // final PDU: CloseChannel
constexpr std::uint32_t kConnectionEnded = 1236;            // final PDU: the host or the gateway ended it
const std::wstring kPassword = L"Alice-Pw1";

// The host's pattern stream as a receive pipe brings it: how many bytes
// came, and where they first went wrong (set on the reader thread, read by
// the test).
struct PatternStream {
    static constexpr std::uint64_t kInOrder = ~std::uint64_t{0};
    std::atomic<std::uint64_t> streamed{0};
    std::atomic<std::uint64_t> firstWrong{kInOrder};
    void take(const Bytes& data) {
        const std::uint64_t at = streamed.load();
        for (std::size_t i = 0; i < data.size(); ++i)
            if (data[i] != TcpHost::patternByte(at + i) && firstWrong.load() == kInOrder) firstWrong = at + i;
        streamed = at + data.size();
    }
};

// The pipe's events as the reader thread delivers them, in order.
class PipeLog {
public:
    testutil::PipeHandler handler() {
        return [this](const PipeEvent& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        };
    }
    std::vector<PipeEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::size_t ends() const {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.kind == PipeEvent::Kind::End;
        return n;
    }
    std::size_t dataBytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.kind == PipeEvent::Kind::Data ? e.data.size() : 0;
        return n;
    }
    Bytes data() const {
        Bytes all;
        for (const auto& e : events())
            if (e.kind == PipeEvent::Kind::Data) all.insert(all.end(), e.data.begin(), e.data.end());
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<PipeEvent> events_;
};

class TunnelRoad : public ConnectionRegistry {
protected:
    void SetUp() override {
        ConnectionRegistry::SetUp();
        testutil::writeAccountStore(MachineEnvironment::root(), testutil::accountLine("LAB\\alice", kPassword));
        savedPolicies_ = context.getPolicyLists();
        auto cap = std::make_shared<ConnectionPolicy>();
        cap->uid = 9001;
        cap->policyName = L"tunnel road";
        cap->policyOrder = 1;
        cap->enabled = true;
        cap->userGroups = {L"BUILTIN\\Users"};
        cap->redirection = DeviceRedirection::ENABLED;
        auto rap = std::make_shared<ResourcePolicy>();
        rap->uid = 9002;
        rap->policyName = L"tunnel road";
        rap->enabled = true;
        rap->userGroups = {L"BUILTIN\\Users"};
        context.mergeConnectionPolicies({cap});
        context.mergeResourcePolicies({rap});
        listener = std::make_unique<ContextListener>(context);
    }
    void TearDown() override {
        listener->close();
        ConnectionRegistry::TearDown();
        listener.reset();
        context.mergeConnectionPolicies(savedPolicies_.first);
        context.mergeResourcePolicies(savedPolicies_.second);
    }

    TsgClient::Options options() const {
        TsgClient::Options o;
        o.port = listener->port();
        o.user = L"alice";
        o.domain = L"LAB";
        o.password = kPassword;
        return o;
    }

    // Bound, tunnel created and authorised, a channel to `host`: the road
    // FreeRDP takes up to its receive pipe.
    void openChannel(TsgClient& client, const TcpHost& host) {
        ASSERT_TRUE(client.open()) << client.error();
        ASSERT_EQ(client.createTunnel().code(), 0u);
        ASSERT_EQ(client.authorizeTunnel().code(), 0u);
        ASSERT_EQ(client.createChannel({L"127.0.0.1"}, host.port()).code(), 0u);
    }
    bool connectionGone(const TsgClient& client) {
        return eventually([&] { return context.findVirtualConnection(client.connectionCookie()) == nullptr; });
    }

    std::unique_ptr<ContextListener> listener;

private:
    std::pair<ConnectionPolicyList, ResourcePolicyList> savedPolicies_;
};

Bytes counting(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// One answer PDU as FreeRDP takes it: a single signed fragment, complete by
// alloc_hint, with a stub of exactly `stubLength` bytes.
void expectAnswer(const CallResult& r, std::size_t stubLength, std::uint32_t result) {
    ASSERT_TRUE(r.answer.isResponse()) << static_cast<int>(r.answer.kind) << " " << r.answer.faultStatus;
    ASSERT_EQ(r.answer.pdus.size(), 1u);
    const auto& pdu = r.answer.pdus[0];
    EXPECT_TRUE(r.answer.verified());
    EXPECT_EQ(pdu.pfcFlags & 0x03, 0x03);
    EXPECT_EQ(pdu.stubLength, stubLength);
    EXPECT_EQ(pdu.allocHint, stubLength);
    EXPECT_EQ(r.answer.stub.size(), stubLength);
    ASSERT_TRUE(r.decoded) << r.decodeError;
    EXPECT_EQ(r.out.result, result);
}

// Every operation in the order FreeRDP calls them, and the two it never
// sends, each answer with its exact length; host data both ways through the
// pipe; the final PDU 1226 ahead of the CloseChannel answer.
TEST_F(TunnelRoad, EveryOperationAnswersAndThePipeCarriesTheHostsBytes) {
    TcpHost host({TcpHost::Mode::Echo});
    PipeLog pipe;  // outlives the client's reader
    TsgClient client(options());
    ASSERT_TRUE(client.open()) << client.error();

    // QUARENC: packet, its arms, the version caps with one capability, the
    // tunnel context, the tunnel id and the result.
    const CallResult created = client.createTunnel();
    expectAnswer(created, 112, 0);
    ASSERT_TRUE(created.out.packet);
    EXPECT_TRUE(std::holds_alternative<tsproxy::QuarEncResponse>(created.out.packet->body));
    EXPECT_NE(created.out.id, 0u);

    // RESPONSE: the redirection flags, an empty response data array (its
    // count where FreeRDP reads the length again), the result.
    const CallResult authorized = client.authorizeTunnel();
    expectAnswer(authorized, 72, 0);

    // A message request stays pending: no message is due.
    const CallResult message = client.makeTunnelCall(1, std::chrono::milliseconds(200));
    EXPECT_EQ(message.answer.kind, testutil::Answer::Kind::TimedOut);

    // Channel context, channel id, result.
    expectAnswer(client.createChannel({L"127.0.0.1"}, host.port()), 28, 0);
    ASSERT_TRUE(host.waitAccepted(1, std::chrono::seconds(10)));

    ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u) << client.error();
    // Two sends: the host echoes each as it comes, in one or more reads.
    const Bytes first = counting(3000, 1), second = counting(5000, 2);
    expectAnswer(client.sendToServer(first), 4, 0);
    expectAnswer(client.sendToServer(second), 4, 0);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(eventually([&] { return pipe.data().size() >= both.size(); }));
    EXPECT_EQ(pipe.data(), both);
    const auto events = pipe.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = events[i];
        ASSERT_EQ(e.kind, PipeEvent::Kind::Data);
        // Data PDUs: PFC_FIRST_FRAG on the first only, never PFC_LAST_FRAG;
        // the data behind the 24 header bytes, signed as every answer is
        // (padded to 16, the trailer and the verifier).
        EXPECT_EQ(e.pdu.pfcFlags, i == 0 ? 0x01 : 0x00);
        EXPECT_EQ(e.pdu.allocHint, e.data.size());
        EXPECT_EQ(e.pdu.stubLength, e.data.size());
        EXPECT_EQ(e.pdu.fragLength, 24 + (e.data.size() + 15) / 16 * 16 + 8 + 16);
        EXPECT_TRUE(e.pdu.protectedPdu);
        EXPECT_EQ(e.pdu.securityStatus, 0);
    }

    // The reader hands the pipe's PDUs to the handler as they arrive, so
    // the final PDU is in the log once the answer behind it is taken.
    const CallResult closed = client.closeChannel();
    expectAnswer(closed, 24, 0);
    EXPECT_EQ(closed.out.context, client.channelContext());
    ASSERT_FALSE(pipe.events().empty());
    EXPECT_EQ(pipe.events().back().kind, PipeEvent::Kind::End);
    EXPECT_EQ(pipe.events().back().code, kChannelClosed);
    EXPECT_EQ(pipe.events().back().pdu.fragLength, 28 + 12 + 8 + 16);  // the result, padded and signed
    EXPECT_TRUE(host.waitAllClosed(std::chrono::seconds(10)));

    const CallResult ended = client.closeTunnel();
    expectAnswer(ended, 24, 0);
    EXPECT_EQ(ended.out.context, client.tunnelContext());
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(connectionGone(client));
    EXPECT_EQ(pipe.ends(), 1u);
}

// Requests of a running tunnel that cannot be read, or of no operation:
// each gets its fault, and the tunnel goes on.
TEST_F(TunnelRoad, UnknownAndTruncatedRequestsGetFaults) {
    TcpHost host({TcpHost::Mode::Echo});
    PipeLog pipe;
    TsgClient client(options());
    openChannel(client, host);
    const auto& tunnel = client.tunnelContext();
    const Bytes context(tunnel.begin(), tunnel.end());
    const Bytes shortContext(context.begin(), context.begin() + 12);
    struct Case {
        const char* what;
        std::uint16_t opnum;
        Bytes stub;
        std::uint32_t fault;
    };
    const Case cases[] = {
        {"opnum 0", 0, context, kOperationOutOfRange},
        {"opnum 5", 5, context, kOperationOutOfRange},
        {"opnum 10", 10, context, kOperationOutOfRange},
        {"AuthorizeTunnel without its packet", 2, context, E_PROXY_INTERNALERROR},
        {"MakeTunnelCall cut short", 3, shortContext, E_PROXY_INTERNALERROR},
        {"CreateChannel without its endpoint", 4, context, E_PROXY_INTERNALERROR},
        {"CloseChannel cut short", 6, shortContext, E_PROXY_INTERNALERROR},
        {"CloseTunnel cut short", 7, shortContext, E_PROXY_INTERNALERROR},
        {"SetupReceivePipe cut short", 8, shortContext, E_PROXY_INTERNALERROR},
        {"SendToServer without its buffers", 9, context, E_PROXY_INTERNALERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t id = client.sendRequest(c.opnum, c.stub);
        ASSERT_NE(id, 0u) << client.error();
        const auto answer = client.awaitAnswer(id);
        ASSERT_TRUE(answer.isFault()) << static_cast<int>(answer.kind);
        EXPECT_EQ(answer.faultStatus, c.fault);
    }
    // The channel still relays.
    ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u);
    const Bytes data = counting(100);
    expectAnswer(client.sendToServer(data), 4, 0);
    EXPECT_TRUE(eventually([&] { return pipe.data() == data; }));
}

// A second SetupReceivePipe while one runs is refused: the host's bytes
// reach the client once.
TEST_F(TunnelRoad, ASecondReceivePipeIsRefused) {
    TcpHost host({TcpHost::Mode::Echo});
    PipeLog pipe;
    TsgClient client(options());
    openChannel(client, host);
    ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u);
    const auto& channel = client.channelContext();
    const std::uint32_t second = client.sendRequest(8, Bytes(channel.begin(), channel.end()));
    const auto refused = client.awaitAnswer(second);
    ASSERT_TRUE(refused.isFault()) << static_cast<int>(refused.kind);
    EXPECT_EQ(refused.faultStatus, 23005u);
    const Bytes data = counting(2000);
    expectAnswer(client.sendToServer(data), 4, 0);
    ASSERT_TRUE(eventually([&] { return pipe.data().size() >= data.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pipe.data(), data);
}

// OUT channel recycling under load, in FreeRDP's order: the host streams
// while the client keeps sending, and the gateway replaces the OUT channel
// again and again. Every new channel begins with its HTTP 200 answer and
// carries nothing while OUT_R1/A10 is not on the old one (FreeRDP ends its
// session otherwise); after the answer come only answers, pipe data and
// acknowledgements; nothing is lost or reordered either way.
TEST_F(TunnelRoad, OutChannelRecyclingUnderLoadKeepsEachNewChannelsOrder) {
    constexpr std::uint64_t kStream = 6 * 1024 * 1024;
    constexpr std::uint32_t kThreshold = 128 * 1024;
    constexpr std::size_t kSend = 1500;
    struct RestoreRecycling {
        AppContextTsGateway& context;
        std::uint32_t threshold;
        std::chrono::milliseconds watchdog;
        // The settings change only while no virtual connection writes: the
        // gateway's side of the client's channels may still be closing.
        ~RestoreRecycling() {
            EXPECT_TRUE(eventually([this] { return context.virtualConnectionCount() == 0; }));
            context.setOutChannelRecycling(threshold, watchdog);
        }
    } restore{context, context.outChannelRecycleThreshold(), context.recycleWatchdogTime()};
    context.setOutChannelRecycling(kThreshold, std::chrono::seconds(20));
    TcpHost host({TcpHost::Mode::Source, kStream});
    PatternStream pipe;
    auto& streamed = pipe.streamed;
    auto& firstWrong = pipe.firstWrong;
    auto options = this->options();
    options.followOutRecycling = true;
    {
        TsgClient client(options);
        openChannel(client, host);
        ASSERT_NE(client.setupReceivePipe([&](const PipeEvent& e) {
            if (e.kind == PipeEvent::Kind::Data) pipe.take(e.data);
        }), 0u);
        const Bytes data = counting(kSend, 3);
        std::uint64_t sent = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (streamed.load() < kStream && std::chrono::steady_clock::now() < until && !client.closed()) {
            if (client.sendToServerAsync(data.data(), data.size())) sent += data.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(streamed.load(), kStream) << client.error();
        EXPECT_EQ(firstWrong.load(), PatternStream::kInOrder) << "the host's bytes out of order at " << firstWrong.load();
        EXPECT_TRUE(client.awaitAsyncAnswers(std::chrono::seconds(20)));
        EXPECT_EQ(client.stats().asyncFailed, 0u);
        EXPECT_TRUE(host.waitReceived(sent, std::chrono::seconds(20)));
        EXPECT_EQ(host.bytesReceived(), sent);

        const auto recyclings = client.outRecyclings();
        EXPECT_GE(recyclings.size(), 20u);
        for (std::size_t i = 0; i < recyclings.size(); ++i) {
            SCOPED_TRACE("recycling " + std::to_string(i + 1));
            const auto& r = recyclings[i];
            EXPECT_EQ(r.error, "");
            if (!r.switched) {
                EXPECT_EQ(i + 1, recyclings.size()) << "only the last one may still be under way";
                continue;
            }
            EXPECT_FALSE(r.newChannelEarly) << "bytes on the new channel before OUT_R1/A10 on the old one";
            EXPECT_EQ(r.firstLine, "HTTP/1.1 200 Success");
            for (const auto& [ptype, flags] : r.firstPdus) {
                if (ptype == rpcpdu::kPtypeResponse) continue;
                EXPECT_EQ(ptype, rts::kPtypeRts);
                EXPECT_TRUE(flags == rts::RTS_FLAG_OTHER_CMD || flags == rts::RTS_FLAG_RECYCLE_CHANNEL)
                    << "RTS flags " << flags << ": only acknowledgements and the next OUT_R1/A1";
            }
        }
    }
}

// The host streams 4 MB and the client only reads, acknowledging as
// FreeRDP does (once less than half its receive window is left, counting
// response PDUs only, not the bind_ack): whatever the window it announced,
// every byte arrives in order in PDUs that verify, at integrity and at
// privacy, and no PDU is larger than that window. With
// FreeRDP's 64 KiB the pipe's PDUs keep their size (4000 host bytes each).
TEST_F(TunnelRoad, TheHostsBytesFlowWhateverTheClientsWindow) {
    constexpr std::uint64_t kStream = 4 * 1024 * 1024;
    struct Case {
        std::uint32_t window;
        std::uint8_t level;
        std::uint32_t acknowledgeEvery = 0;  // FreeRDP's rule
    };
    // The largest windows acknowledged honestly every 32 KiB: the room they
    // leave is more than a signed 32-bit number holds.
    const Case cases[] = {{2048, TsgClient::kAuthLevelIntegrity},
                          {4096, TsgClient::kAuthLevelIntegrity},
                          {4096, TsgClient::kAuthLevelPrivacy},
                          {8192, TsgClient::kAuthLevelIntegrity},
                          {65536, TsgClient::kAuthLevelIntegrity},
                          {0x80000000u, TsgClient::kAuthLevelIntegrity, 32768},
                          {0xFFFFFFFFu, TsgClient::kAuthLevelIntegrity, 32768}};
    for (const auto& [window, level, acknowledgeEvery] : cases) {
        SCOPED_TRACE("client window " + std::to_string(window) + ", level " + std::to_string(level));
        TcpHost host({TcpHost::Mode::Source, kStream});
        PatternStream pipe;
        auto& streamed = pipe.streamed;
        auto& firstWrong = pipe.firstWrong;
        std::atomic<std::size_t> largestPdu{0}, largestData{0}, unverified{0};
        auto options = this->options();
        options.receiveWindow = window;
        options.authLevel = level;
        options.acknowledgeEvery = acknowledgeEvery;
        TsgClient client(options);
        openChannel(client, host);
        ASSERT_NE(client.setupReceivePipe([&](const PipeEvent& e) {
            if (e.kind != PipeEvent::Kind::Data) return;
            if (e.pdu.securityStatus != 0) ++unverified;
            largestPdu = std::max<std::size_t>(largestPdu.load(), e.pdu.fragLength);
            largestData = std::max(largestData.load(), e.data.size());
            pipe.take(e.data);
        }), 0u);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (streamed.load() < kStream && std::chrono::steady_clock::now() < until && !client.closed())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(streamed.load(), kStream) << "the pipe stalled";
        EXPECT_EQ(firstWrong.load(), PatternStream::kInOrder) << "the host's bytes out of order at " << firstWrong.load();
        EXPECT_EQ(unverified.load(), 0u);
        EXPECT_LE(largestPdu.load(), window);
        if (window == 65536) {
            EXPECT_EQ(largestData.load(), 4000u);
        }
        EXPECT_FALSE(client.closed());
    }
}

// Each way a tunnel ends while its pipe runs and the host keeps sending:
// the client sees one final PDU at most, the connection and the host
// connection go, and no thread stays behind.
TEST_F(TunnelRoad, EveryEndWithAPipeRunningLeavesNothing) {
    enum class End { HostCloses, ClientDrops, ServiceStops, CloseTunnel };
    struct Case {
        const char* what;
        End end;
        bool finalSeen;          // the client sees the final PDU
        std::uint32_t code;      // its result
    };
    const Case cases[] = {
        {"the host closes", End::HostCloses, true, kConnectionEnded},
        {"the client drops its channels", End::ClientDrops, false, 0},
        {"the service stops", End::ServiceStops, true, kConnectionEnded},
        {"CloseTunnel", End::CloseTunnel, true, kConnectionEnded},
    };
    // The gateway's threads that live as long as the process (the reaper of
    // connections closed on an I/O thread among them) run from the
    // context's start: the first case counts them as the others do.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t threadsBefore = threadCount();
        {
            TcpHost host({TcpHost::Mode::Source});  // sends without end
            PipeLog pipe;
            TsgClient client(options());
            openChannel(client, host);
            ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u);
            ASSERT_TRUE(eventually([&] { return pipe.data().size() > 100000; }));

            switch (c.end) {
                case End::HostCloses: host.closeAll(); break;
                case End::ClientDrops: client.close(); break;
                case End::ServiceStops:
                    context.abortAllTunnels();
                    context.closeAllVirtualConnections();
                    break;
                case End::CloseTunnel: {
                    const CallResult closed = client.closeTunnel();
                    expectAnswer(closed, 24, 0);
                    break;
                }
            }
            EXPECT_TRUE(connectionGone(client));
            EXPECT_TRUE(host.waitAllClosed(std::chrono::seconds(10)));
            if (c.end != End::ClientDrops) {
                EXPECT_TRUE(client.waitClosed());
                // Nothing comes after the final PDU.
                const auto events = pipe.events();
                const auto end = std::find_if(events.begin(), events.end(),
                                              [](const PipeEvent& e) { return e.kind == PipeEvent::Kind::End; });
                if (c.finalSeen) {
                    ASSERT_NE(end, events.end());
                    EXPECT_EQ(end->code, c.code);
                    EXPECT_EQ(end + 1, events.end());
                }
            }
            EXPECT_LE(pipe.ends(), 1u);
            // Host bytes arrive whole and in order up to the end.
            const Bytes data = pipe.data();
            for (std::size_t i = 0; i < data.size(); ++i)
                ASSERT_EQ(data[i], TcpHost::patternByte(i)) << "at " << i;
        }
        EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }))
            << threadCount() << " threads, " << threadsBefore << " before";
    }
}

// An administrator's disconnect, of the session or of the user, ends a
// tunnel that relays: the pipe's final PDU, the host sees its connection
// closed, the message request that waited is answered, every later call
// is refused and reaches nothing, and the connection count and the
// session list both let the tunnel go.
TEST_F(TunnelRoad, AnAdministratorsDisconnectEndsTheTunnel) {
    using namespace std::chrono_literals;
    enum class How { Session, User };
    for (const How how : {How::Session, How::User}) {
        SCOPED_TRACE(how == How::Session ? "disconnectSession" : "disconnectUser");
        TcpHost host({TcpHost::Mode::Echo});
        PipeLog pipe;
        TsgClient client(options());
        openChannel(client, host);
        ASSERT_TRUE(host.waitAccepted(1, 10s));
        ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u);
        const Bytes before = counting(100);
        expectAnswer(client.sendToServer(before), 4, 0);
        ASSERT_TRUE(host.waitReceived(before.size(), 10s));
        const CallResult waiting = client.makeTunnelCall(1, 200ms);
        ASSERT_EQ(waiting.answer.kind, testutil::Answer::Kind::TimedOut);
        EXPECT_EQ(context.getTotalConnections(), 1);

        if (how == How::Session)
            context.disconnectSession(cookieText(client.connectionCookie()));
        else
            context.disconnectUser(L"LAB\\alice");

        EXPECT_TRUE(host.waitAllClosed(10s));
        ASSERT_TRUE(eventually([&] { return pipe.ends() == 1; }));
        EXPECT_EQ(pipe.events().back().code, kConnectionEnded);
        const CallResult answeredLater = client.awaitCall(3, waiting.answer.callId);
        ASSERT_TRUE(answeredLater.decoded) << answeredLater.decodeError;
        EXPECT_EQ(answeredLater.out.result, E_PROXY_CONNECTIONABORTED);

        expectAnswer(client.sendToServer(counting(50, 9)), 4, E_PROXY_CONNECTIONABORTED);
        const CallResult channel = client.createChannel({L"127.0.0.1"}, host.port());
        ASSERT_TRUE(channel.decoded) << channel.decodeError;
        EXPECT_EQ(channel.out.result, E_PROXY_CONNECTIONABORTED);
        const auto& handle = client.channelContext();
        const auto pipeAgain = client.awaitAnswer(client.sendRequest(8, Bytes(handle.begin(), handle.end())));
        ASSERT_TRUE(pipeAgain.isFault()) << static_cast<int>(pipeAgain.kind);
        EXPECT_EQ(pipeAgain.faultStatus, E_PROXY_CONNECTIONABORTED);
        EXPECT_EQ(host.bytesReceived(), before.size());
        EXPECT_EQ(host.accepted(), 1u);

        EXPECT_EQ(context.getTotalConnections(), 0);
        EXPECT_EQ(context.getUserSessionCount(), 0u);
        EXPECT_EQ(context.getResourceSessionCount(), 0u);
        for (const SessionInfo& session : context.getSessionSnapshot()) EXPECT_EQ(session.tunnelState, 6);
        client.close();
        EXPECT_TRUE(connectionGone(client));
    }
}

// A client whose RPC runtime sends every request longer than its fragment
// size in fragments, each signed or sealed on its own: the relay carries
// 1 MiB each way in SendToServer calls of 8000 and 60000 bytes, at both
// levels and with fragments of 1024 and 4280 bytes, and the echo is what
// was sent.
TEST_F(TunnelRoad, FragmentedRequestsRelayAtBothLevels) {
    struct Case {
        std::uint8_t level;
        std::size_t fragmentSize, callSize;
    };
    std::vector<Case> cases;
    for (const std::uint8_t level : {TsgClient::kAuthLevelIntegrity, TsgClient::kAuthLevelPrivacy})
        for (const std::size_t fragmentSize : {1024, 4280})
            for (const std::size_t callSize : {8000, 60000}) cases.push_back({level, fragmentSize, callSize});
    const Bytes data = counting(1 << 20, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", fragments of " + std::to_string(c.fragmentSize) +
                     ", calls of " + std::to_string(c.callSize));
        TcpHost host({TcpHost::Mode::Echo});
        PipeLog pipe;
        auto o = options();
        o.authLevel = c.level;
        o.fragmentSize = c.fragmentSize;
        TsgClient client(o);
        openChannel(client, host);
        ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u) << client.error();
        for (std::size_t at = 0; at < data.size(); at += c.callSize) {
            const CallResult sent = client.sendToServer(data.data() + at, std::min(c.callSize, data.size() - at));
            ASSERT_EQ(sent.code(), 0u) << "at " << at << ": " << client.error();
            ASSERT_TRUE(sent.answer.verified());
        }
        ASSERT_TRUE(eventually([&] { return pipe.dataBytes() >= data.size(); }, 60s));
        EXPECT_TRUE(pipe.data() == data) << "the echo differs from what was sent";
        EXPECT_EQ(host.bytesReceived(), data.size());
        expectAnswer(client.closeTunnel(), 24, 0);
        EXPECT_TRUE(connectionGone(client));
    }
}

// A runtime that declares big-endian integers frames its requests with a
// big-endian frag_length (C706 14.1): a SendToServer in one PDU (3088
// bytes, as a big-endian client sent it) and one in fragments, at
// integrity level, is answered as its little-endian twin is, its bytes
// reach the host, and the request after it is read as a request.
TEST_F(TunnelRoad, BigEndianRequestsAreAnsweredLikeTheirLittleEndianTwins) {
    struct Case {
        const char* what;
        std::size_t fragmentSize, callSize;
    };
    const Case cases[] = {
        {"one PDU", 0, 3088 - 24 - 32 - 8 - 16},
        {"fragments of 1024", 1024, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpHost host({TcpHost::Mode::Echo});
        PipeLog pipe;
        auto o = options();
        o.authLevel = TsgClient::kAuthLevelIntegrity;
        o.fragmentSize = c.fragmentSize;
        TsgClient client(o);
        openChannel(client, host);
        ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u) << client.error();
        if (c.fragmentSize == 0) {
            ASSERT_EQ(client.requestWireLength(testutil::tsgwire::kSendToServerHeadLength + c.callSize), 3088u);
        }
        Bytes sent;
        for (const bool bigEndian : {false, true, true, false}) {
            SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
            client.setBigEndianRequests(bigEndian);
            const Bytes data = counting(c.callSize, static_cast<std::uint8_t>(sent.size()));
            const CallResult answer = client.sendToServer(data);
            ASSERT_TRUE(answer.answer.isResponse()) << static_cast<int>(answer.answer.kind) << " " << client.error();
            EXPECT_EQ(answer.code(), 0u);
            EXPECT_TRUE(answer.answer.verified());
            sent.insert(sent.end(), data.begin(), data.end());
        }
        ASSERT_TRUE(eventually([&] { return pipe.dataBytes() >= sent.size(); }, 20s));
        EXPECT_TRUE(pipe.data() == sent) << "the echo differs from what was sent";
        EXPECT_EQ(host.bytesReceived(), sent.size());
        expectAnswer(client.closeTunnel(), 24, 0);
        EXPECT_TRUE(connectionGone(client));
    }
}

// A listener on 127.0.0.2 at `port`: the kernel completes connects to it,
// which nobody accepts; pending() tells whether one came.
class LoopbackListener {
public:
    explicit LoopbackListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(0x7F000002);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("no listener on 127.0.0.2");
    }
    ~LoopbackListener() { ::close(fd_); }
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_;
};

// A disconnect while CreateChannel waits for a host that does not answer:
// the wait ends, the next name (which would answer) is never connected,
// nothing is registered and the answer is a refusal.
TEST_F(TunnelRoad, ADisconnectDuringCreateChannelConnectsNothing) {
    using namespace std::chrono_literals;
    testutil::SilentHost silent;
    LoopbackListener answering(silent.port());
    TsgClient client(options());
    ASSERT_TRUE(client.open()) << client.error();
    ASSERT_EQ(client.createTunnel().code(), 0u);
    ASSERT_EQ(client.authorizeTunnel().code(), 0u);
    CapturedLogger radu("RADU");
    CallResult channel;
    std::thread caller([&] { channel = client.createChannel({L"127.0.0.1", L"127.0.0.2"}, silent.port()); });
    ASSERT_TRUE(eventually([&] { return radu->contains("Entering CreateChannel"); }));
    std::this_thread::sleep_for(200ms);
    context.disconnectSession(cookieText(client.connectionCookie()));
    caller.join();
    ASSERT_TRUE(channel.decoded) << channel.decodeError << " " << static_cast<int>(channel.answer.kind);
    EXPECT_EQ(channel.out.result, E_PROXY_CONNECTIONABORTED);
    EXPECT_FALSE(answering.pending());
    EXPECT_EQ(context.getTotalConnections(), 0);
    EXPECT_EQ(context.getUserSessionCount(), 0u);
    EXPECT_EQ(context.getResourceSessionCount(), 0u);
    client.close();
    EXPECT_TRUE(connectionGone(client));
}

// One message request waits at a time: a second one is refused at once,
// and the first keeps its place until the cancel answers it.
TEST_F(TunnelRoad, ASecondMessageRequestIsRefusedAtOnce) {
    using namespace std::chrono_literals;
    constexpr std::uint32_t kOperationAborted = 995;
    TcpHost host({TcpHost::Mode::Echo});
    TsgClient client(options());
    openChannel(client, host);
    const CallResult first = client.makeTunnelCall(1, 200ms);
    ASSERT_EQ(first.answer.kind, testutil::Answer::Kind::TimedOut);
    const CallResult second = client.makeTunnelCall(1);
    ASSERT_TRUE(second.decoded) << static_cast<int>(second.answer.kind) << " " << second.decodeError;
    EXPECT_EQ(second.out.result, ERROR_ACCESS_DENIED_RESULT);
    EXPECT_EQ(client.makeTunnelCall(2).code(), 0u);
    const CallResult firstAnswer = client.awaitCall(3, first.answer.callId);
    ASSERT_TRUE(firstAnswer.decoded) << firstAnswer.decodeError;
    EXPECT_EQ(firstAnswer.out.result, kOperationAborted);
}

// A request whose verifier does not check, in one PDU or in a middle
// fragment, gets the fault of a failed packet security check (status 5):
// nothing of the call is dispatched (the host gets no byte), and the
// virtual connection ends.
TEST_F(TunnelRoad, ARequestThatFailsThePacketSecurityEndsTheConnection) {
    struct Case {
        const char* what;
        std::uint8_t level;
        std::size_t fragmentSize, tampered;
    };
    const Case cases[] = {
        {"one PDU, integrity", TsgClient::kAuthLevelIntegrity, 0, 0},
        {"a middle fragment, integrity", TsgClient::kAuthLevelIntegrity, 1024, 2},
        {"a middle fragment, privacy", TsgClient::kAuthLevelPrivacy, 1024, 2},
        {"the last fragment, privacy", TsgClient::kAuthLevelPrivacy, 4280, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpHost host({TcpHost::Mode::Sink});
        auto o = options();
        o.authLevel = c.level;
        o.fragmentSize = c.fragmentSize;
        TsgClient client(o);
        openChannel(client, host);
        client.tamperWithFragment(c.tampered);
        const CallResult sent = client.sendToServer(counting(5000));
        ASSERT_TRUE(sent.answer.isFault()) << static_cast<int>(sent.answer.kind);
        EXPECT_EQ(sent.answer.faultStatus, 5u);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(connectionGone(client));
        EXPECT_EQ(host.bytesReceived(), 0u) << "the refused call reached the host";
    }
}

// The gateway offers concurrent multiplexing in its bind_ack, so a runtime
// may issue a call while the fragments of another go out: a small
// SendToServer in one PDU between the first fragment of a 12 KB
// SendToServer and the rest. Both are answered at both levels; the small
// one, complete first, is dispatched first, so the host gets its bytes
// ahead of the large one's.
TEST_F(TunnelRoad, ACallBetweenTheFragmentsOfAnotherIsJoinedApart) {
    for (const std::uint8_t level : {TsgClient::kAuthLevelIntegrity, TsgClient::kAuthLevelPrivacy}) {
        SCOPED_TRACE("level " + std::to_string(level));
        TcpHost host({TcpHost::Mode::Sink});
        auto o = options();
        o.authLevel = level;
        o.fragmentSize = 4280;
        TsgClient client(o);
        openChannel(client, host);
        const Bytes large = counting(12000, 1), small = counting(500, 99);
        std::uint32_t smallCall = 0;
        client.betweenFragments(0, [&] { smallCall = client.sendToServerRequest(small.data(), small.size()); });
        const std::uint32_t largeCall = client.sendToServerRequest(large.data(), large.size());
        ASSERT_NE(largeCall, 0u) << client.error();
        ASSERT_NE(smallCall, 0u) << client.error();
        const auto sendToServer = static_cast<std::uint16_t>(tsproxy::Opnum::SendToServer);
        const CallResult smallAnswer = client.awaitCall(sendToServer, smallCall);
        const CallResult largeAnswer = client.awaitCall(sendToServer, largeCall);
        expectAnswer(smallAnswer, 4, 0);
        expectAnswer(largeAnswer, 4, 0);
        ASSERT_TRUE(host.waitReceived(small.size() + large.size(), 10s));
        Bytes expected = small;
        expected.insert(expected.end(), large.begin(), large.end());
        EXPECT_TRUE(host.received() == expected) << "the host's bytes are not the calls' in order of completion";
        expectAnswer(client.closeTunnel(), 24, 0);
        EXPECT_TRUE(connectionGone(client));
    }
}

// A client that never acknowledges, so that an answer waits for its
// receive window and the processing thread stops, then sends 64
// SendToServer calls of 200 KB in 4280-byte fragments regardless of the
// gateway's window: the gateway stops reading the IN channel within its
// bound (16 receive windows held and kept, and one PDU more), and every
// byte it read is counted, either held for a request (a whole call at all
// its fragments' bytes) or kept for joining.
TEST_F(TunnelRoad, AClientThatSendsFragmentsBeyondTheWindowIsStoppedWithinTheBound) {
    TcpHost host({TcpHost::Mode::Sink});
    auto o = options();
    o.receiveWindow = 8192;
    o.acknowledge = false;
    o.respectInWindow = false;
    o.fragmentSize = 4280;
    TsgClient client(o);
    openChannel(client, host);
    const auto connection = context.findVirtualConnection(client.connectionCookie());
    ASSERT_NE(connection, nullptr);
    RpcProxy& proxy = connection->rpcProxy;
    // Small calls until the client's window is used up and an answer waits.
    const Bytes little = counting(100, 2);
    bool waiting = false;
    std::size_t smallCalls = 0;
    for (; smallCalls < 1000 && !waiting; ++smallCalls) {
        const std::uint32_t id = client.sendToServerRequest(little.data(), little.size());
        ASSERT_NE(id, 0u) << client.error();
        bool answered = false;
        ASSERT_TRUE(eventually([&] {
            waiting = proxy.flowCounters().answersWaiting > 0;
            answered = !waiting && client.awaitAnswer(id, 0ms).isResponse();
            return waiting || answered;
        }));
    }
    ASSERT_TRUE(waiting);
    // The waiting answer's call was written to the host before it.
    ASSERT_TRUE(host.waitReceived(smallCalls * little.size(), 10s));
    const FlowCounters before = proxy.flowCounters();
    EXPECT_EQ(before.unansweredBytes, client.sendToServerWireLength(little.size())) << "the call whose answer waits";
    EXPECT_EQ(before.keptBytes, 0u);

    constexpr std::size_t kCalls = 64, kCallSize = 200 * 1000;
    const Bytes data = counting(kCallSize, 5);
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        for (std::size_t i = 0; i < kCalls; ++i) {
            if (!client.sendToServerAsync(data.data(), data.size())) return;
            ++sent;
        }
    });
    const bool paused = eventually([&] { return proxy.flowCounters().inChannelPaused; }, 30s);
    const FlowCounters after = proxy.flowCounters();
    const std::uint64_t hostBytes = host.bytesReceived();
    client.close();  // the connection ends: the waiting answer lets the processing thread go
    sender.join();

    const std::uint64_t read = after.totalBytesReceived - before.totalBytesReceived;
    EXPECT_TRUE(paused) << "the IN channel was read on: " << read << " bytes of " << sent.load() << " calls";
    const std::uint64_t bound = 16 * 65536 + 4280;
    EXPECT_LE(read, bound);
    EXPECT_GT(read, 15 * 65536) << "while an answer waits, the channel is read on up to the bound";
    EXPECT_LE(after.unansweredBytes + after.keptBytes, bound);
    // Byte for byte: nothing more was answered, so every byte read is held
    // (whole calls) or kept (the call whose fragments were coming).
    const std::size_t perCall = client.sendToServerWireLength(kCallSize);
    EXPECT_EQ(after.unansweredBytes - before.unansweredBytes, read / perCall * perCall)
        << "calls of " << perCall << " bytes";
    EXPECT_EQ(after.keptBytes, read % perCall);
    EXPECT_EQ(hostBytes, smallCalls * little.size()) << "a call behind the waiting answer was dispatched";
}

// A call sent as a first fragment, 40,000 fragments without a stub and a
// last fragment: what the gateway keeps of them counts against the joining
// bound as it counts against the receive window (their bytes as received),
// so the call is refused with the protocol error once the bound is passed
// and the connection ends; the channel is never left paused and unread.
TEST_F(TunnelRoad, EmptyMiddleFragmentsEndWithTheCallRefused) {
    using namespace std::chrono_literals;
    constexpr std::uint32_t kProtocolError = 0x1C01000B;
    TcpHost host({TcpHost::Mode::Sink});
    auto o = options();
    o.fragmentSize = 4280;
    TsgClient client(o);
    openChannel(client, host);
    client.emptyFragmentsAfter(0, 40000);
    const Bytes data = counting(8000);
    const std::uint32_t id = client.sendToServerRequest(data.data(), data.size());
    ASSERT_NE(id, 0u) << client.error();
    const testutil::Answer answer = client.awaitAnswer(id, 30s);
    ASSERT_TRUE(answer.isFault()) << "kind " << static_cast<int>(answer.kind);
    EXPECT_EQ(answer.faultStatus, kProtocolError);
    EXPECT_TRUE(client.waitClosed(30s)) << "the OUT channel was left open";
    EXPECT_TRUE(connectionGone(client));
    EXPECT_EQ(host.bytesReceived(), 0u) << "the refused call reached the host";
}

// The context's limit of a paused IN channel, and its host write limit,
// lowered for a test.
struct PauseLimit {
    AppContextTsGateway& context;
    std::chrono::milliseconds saved;
    PauseLimit(AppContextTsGateway& c, std::chrono::milliseconds limit) : context(c), saved(c.inChannelPauseLimit()) {
        context.setInChannelPauseLimit(limit);
    }
    ~PauseLimit() { context.setInChannelPauseLimit(saved); }
};
struct HostWriteLimit {
    AppContextTsGateway& context;
    std::chrono::milliseconds saved;
    HostWriteLimit(AppContextTsGateway& c, std::chrono::milliseconds limit)
        : context(c), saved(c.getHostDeadlines().write) {
        context.setHostWriteTimeout(limit);
    }
    ~HostWriteLimit() { context.setHostWriteTimeout(saved); }
};

// A client that announces a 2048-byte window, never reads its OUT channel
// and sends tiny SendToServer requests regardless of the gateway's window:
// each request held for its answer counts at the memory it takes (its
// record, buffers and queued work: at least kTinyRequestMemory bytes with
// the release build, measured), so the IN channel is paused once 16
// windows of memory are held, not 16 windows of request bytes. The paused
// channel is not left so: the connection ends within the pause limit.
TEST_F(TunnelRoad, TinyRequestsHoldTheBoundInMemoryAndAPausedChannelEnds) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t kTinyRequestMemory = 400;
    constexpr std::uint64_t kBound = 16 * 65536;
    PauseLimit limit(context, 2s);
    CapturedLogger proxyLog("RPCProxy");
    TcpHost host({TcpHost::Mode::Sink});
    auto o = options();
    o.receiveWindow = 2048;
    o.acknowledge = false;
    o.respectInWindow = false;
    TsgClient client(o);
    openChannel(client, host);
    const auto connection = context.findVirtualConnection(client.connectionCookie());
    ASSERT_NE(connection, nullptr);
    RpcProxy& proxy = connection->rpcProxy;
    const Bytes tiny = counting(4, 1);
    const std::size_t requestLength = client.sendToServerWireLength(tiny.size());
    ASSERT_LE(requestLength, 100u);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; i < 40000 && !stop.load(); ++i)
            if (!client.sendToServerAsync(tiny.data(), tiny.size())) return;
    });
    const bool paused = eventually([&] { return proxy.flowCounters().inChannelPaused; }, 60s);
    const FlowCounters held = proxy.flowCounters();
    const auto pausedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(paused) << "the IN channel was read on: " << held.totalBytesReceived << " bytes";
    const std::uint64_t requests = held.unansweredBytes / requestLength;
    EXPECT_GT(requests, 0u);
    EXPECT_LE(requests * kTinyRequestMemory, kBound + kTinyRequestMemory)
        << requests << " requests of " << requestLength << " bytes held";
    EXPECT_LE(held.unansweredMemory + held.keptBytes, kBound + 4096);
    EXPECT_GE(held.unansweredMemory, requests * kTinyRequestMemory);
    // Never read again, the connection ends at the pause limit.
    EXPECT_TRUE(client.waitClosed(20s)) << "the paused IN channel was left unread";
    EXPECT_LT(std::chrono::steady_clock::now() - pausedAt, 15s);
    stop = true;
    sender.join();
    EXPECT_TRUE(connectionGone(client));
    EXPECT_EQ(proxyLog->countStartingWith("The IN channel stayed paused for 2000 ms: the client sent beyond the "
                                          "receive window and takes no answer."),
              1u);
}

// A desktop host that takes what it is sent at 32 KB/s, its progress
// showing every few KB (testutil/receivesteps.h).
TcpHost::Options slowHost() {
    TcpHost::Options o;
    o.mode = TcpHost::Mode::Sink;
    o.keepReceived = 0;
    o.readRate = 32 * 1024;
    o.smallSteps = true;
    return o;
}

// A client that announces a receive window of 1 GiB and reads its OUT
// channel slowly but steadily (16 KB/s): the pipe's writes fill its socket,
// which then reports room only every few seconds, far beyond the write
// limit, while the client takes bytes all the while. It keeps its tunnel
// past several write limits. Once it stops reading, the tunnel ends at the
// write limit: the OUT channel's write fails, the virtual connection ends
// and the host's connection is closed.
TEST_F(TunnelRoad, ASlowReaderWithALargeWindowKeepsItsTunnelOneThatStopsLosesIt) {
    using namespace std::chrono_literals;
    HttpsConnectionLimits limits;
    limits.writeTimeout = 2s;
    ContextListener limited(context, limits);
    CapturedLogger connectionLog("HttpsCon");
    TcpHost host({TcpHost::Mode::Source});
    PipeLog pipe;
    auto o = options();
    o.port = limited.port();
    o.receiveWindow = 0x40000000;
    o.readRate = 16 * 1024;
    o.smallSteps = true;
    TsgClient client(o);
    openChannel(client, host);
    ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u) << client.error();

    std::size_t afterOneLimit = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!client.closed() && std::chrono::steady_clock::now() - start < 4 * limits.writeTimeout) {
        std::this_thread::sleep_for(100ms);
        if (afterOneLimit == 0 && std::chrono::steady_clock::now() - start >= limits.writeTimeout)
            afterOneLimit = pipe.dataBytes();
    }
    EXPECT_FALSE(client.closed()) << "a client that reads was given up";
    EXPECT_GT(pipe.dataBytes(), afterOneLimit + 32 * 1024) << "the pipe stopped while the client read";
    EXPECT_EQ(pipe.ends(), 0u);
    EXPECT_EQ(connectionLog->countStartingWith("Exception while writing."), 0u);

    const auto stopped = std::chrono::steady_clock::now();
    client.stopReading();
    EXPECT_TRUE(eventually([&] { return context.findVirtualConnection(client.connectionCookie()) == nullptr; }, 30s))
        << "a client that reads nothing kept its tunnel";
    const auto waited = std::chrono::steady_clock::now() - stopped;
    // The client last took bytes from TCP when it read its last TLS record
    // (16 KB, a second of its reading), up to a second before it stopped.
    EXPECT_GE(waited, limits.writeTimeout - 1200ms) << "given up before the client took nothing for the limit";
    EXPECT_LT(waited, 20s);
    EXPECT_EQ(connectionLog->countStartingWith("Exception while writing. Exception was : " +
                                               boost::system::error_code(boost::asio::error::timed_out).message()),
              1u);
    EXPECT_TRUE(host.waitAllClosed(10s)) << "the host's connection outlived the tunnel";
}

// A client that keeps to the gateway's receive window but sends calls
// longer than it (100 KB in 4000-byte fragments, each of which opens the
// window at once) to a host that takes them slowly but steadily: each call
// held for its answer is more than the window, so the IN channel pauses
// while the processing thread writes to the host, for longer than the
// pause limit; and each write waits for the host's socket to report room
// for longer than the host write limit. Neither ends the tunnel: the host
// takes bytes all the while, and the pause limit ends only a client that
// sent beyond its window, naming the true cause otherwise. Once the host
// takes its bytes at once, every call is answered.
TEST_F(TunnelRoad, CallsLongerThanTheWindowBehindASlowHostKeepTheTunnel) {
    using namespace std::chrono_literals;
    PauseLimit pause(context, 1500ms);
    HostWriteLimit hostWrite(context, 1200ms);
    CapturedLogger proxyLog("RPCProxy");
    CapturedLogger raduLog("RADU");
    TcpHost host(slowHost());
    auto o = options();
    o.fragmentSize = 4000;
    o.timeout = 120s;  // a sender waits for room in the window that long
    TsgClient client(o);
    openChannel(client, host);
    const auto connection = context.findVirtualConnection(client.connectionCookie());
    ASSERT_NE(connection, nullptr);
    RpcProxy& proxy = connection->rpcProxy;
    const Bytes call = counting(100 * 1000, 9);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        while (!stop.load() && client.sendToServerAsync(call.data(), call.size())) ++sent;
    });

    // The host's buffers fill; then the pause of a call outlasts the pause
    // limit, which says why and ends nothing.
    EXPECT_TRUE(proxyLog->waitForStart(log4cplus::WARN_LOG_LEVEL,
                                       "The IN channel stayed paused for 1500 ms: the client kept to the receive "
                                       "window; its calls wait for the desktop host, which takes their bytes "
                                       "slowly.",
                                       60s));
    // Two host write limits on, the host still takes bytes and the tunnel
    // goes on.
    const std::uint64_t taken = host.bytesReceived();
    std::this_thread::sleep_for(3s);
    EXPECT_GT(host.bytesReceived(), taken) << "the host took nothing";
    EXPECT_NE(context.findVirtualConnection(client.connectionCookie()), nullptr) << "the tunnel was ended";
    EXPECT_FALSE(client.closed());
    EXPECT_FALSE(raduLog->contains("Error sending data to TS")) << "a host that takes bytes was given up";
    EXPECT_EQ(proxyLog->countStartingWith("The IN channel stayed paused for 1500 ms: the client sent beyond"), 0u);
    EXPECT_TRUE(proxy.flowCounters().inChannelPaused || host.bytesReceived() > taken);

    // The host takes its bytes at once: every call is answered.
    stop = true;
    host.setReadRate(0);
    sender.join();
    EXPECT_TRUE(client.awaitAsyncAnswers(60s));
    const auto stats = client.stats();
    EXPECT_EQ(stats.asyncAnswered, sent.load());
    EXPECT_EQ(stats.asyncFailed, 0u);
    EXPECT_TRUE(host.waitReceived(sent.load() * call.size(), 30s));
    expectAnswer(client.closeTunnel(), 24, 0);
    EXPECT_TRUE(connectionGone(client));
}

// A peer that took the road's bytes at full speed (the sockets' buffers
// grew with it) and then stops reading: the client of a host that sends
// without pause, or the host of a client that sends without pause. While
// the road stands still, what the gateway's socket toward that peer holds
// in the kernel stays within the bound; the rest waits in the gateway's own
// bounded queues. Once the write limit ends the tunnel, the socket is
// released at once with all it held (no orphan that goes on sending it),
// and a host that reads nothing learns the end at once.
TEST_F(TunnelRoad, APeerThatStopsReadingHoldsLittleInTheKernelAndTheCutReleasesIt) {
    using namespace std::chrono_literals;
    HttpsConnectionLimits limits;
    limits.writeTimeout = 2s;
    ContextListener limited(context, limits);
    HostWriteLimit hostWrite(context, 1200ms);
    const struct {
        const char* what;
        bool hostStops;  // else the client stops
    } cases[] = {{"a client that stops reading", false}, {"a host that stops reading", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TcpHost host({c.hostStops ? TcpHost::Mode::Sink : TcpHost::Mode::Source, 0, false, 0});
        PipeLog pipe;
        auto o = options();
        o.port = limited.port();
        o.receiveWindow = 0x40000000;
        TsgClient client(o);
        openChannel(client, host);
        ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u) << client.error();
        // The gateway's sockets toward the peer that stops.
        const auto towardPeer = [&] {
            return c.hostStops ? tcpSocketsTo(host.port()) : tcpSocketsAt(limited.port());
        };
        std::atomic<bool> stop{false};
        std::thread sender;
        const Bytes call = counting(60 * 1000, 3);
        if (c.hostStops) {
            sender = std::thread([&] {
                while (!stop.load() && client.sendToServerAsync(call.data(), call.size())) {
                }
            });
        }
        // Half a second at full speed, then the peer reads no more.
        std::this_thread::sleep_for(500ms);
        if (c.hostStops)
            host.stopReading();
        else
            client.stopReading();
        std::uint64_t largest = 0;
        std::size_t looks = 0;
        const bool ended = eventually([&] {
            ++looks;
            largest = std::max(largest, largestSendQueue(towardPeer()));
            return context.findVirtualConnection(client.connectionCookie()) == nullptr;
        }, 40s);
        EXPECT_TRUE(ended) << "the tunnel outlived its write limit";
        EXPECT_LE(largest, kStalledPeerKernelBound) << "over " << looks << " looks";
        // Nothing of the gateway's is left holding bytes toward the peer.
        EXPECT_TRUE(eventually([&] { return largestSendQueue(towardPeer()) == 0; }, 5s))
            << "Send-Q left: " << largestSendQueue(towardPeer());
        if (c.hostStops) {
            EXPECT_TRUE(host.waitAllClosed(5s)) << "the host was not told";
        }
        stop = true;
        client.close();
        if (sender.joinable()) sender.join();
    }
}

// ---- the gateway's own end never waits for a client --------------------------------

// Lowers the OUT channel recycling threshold for a test and restores it
// once every virtual connection is gone.
struct LowRecyclingThreshold {
    AppContextTsGateway& context;
    std::uint32_t threshold;
    std::chrono::milliseconds watchdog;
    LowRecyclingThreshold(AppContextTsGateway& c, std::uint32_t low, std::chrono::milliseconds wait)
        : context(c), threshold(c.outChannelRecycleThreshold()), watchdog(c.recycleWatchdogTime()) {
        context.setOutChannelRecycling(low, wait);
    }
    ~LowRecyclingThreshold() {
        EXPECT_TRUE(eventually([this] { return context.virtualConnectionCount() == 0; }, std::chrono::seconds(60)));
        context.setOutChannelRecycling(threshold, watchdog);
    }
};

constexpr std::uint32_t kLowThreshold = 64 * 1024;
// Longer than any bound below: a wait for the watchdog shows as a failure.
constexpr std::chrono::seconds kLongWatchdog{30};
// What the gateway's own end may take at most here (it waits for no peer;
// the bound only leaves room for a loaded machine).
constexpr std::chrono::seconds kEndBound{5};

// A tunnel whose host streams without end and whose client relays until
// the gateway asks for a new OUT channel, which it never opens.
struct StuckInRecycling {
    TcpHost host{{TcpHost::Mode::Source}};
    PipeLog pipe;
    std::unique_ptr<TsgClient> client;
};

bool waitForRecyclingRequest(TsgClient& client) {
    for (;;) {
        const auto pdu = client.nextPdu(std::chrono::seconds(10));
        if (pdu.kind == testutil::Answer::Kind::Rts) return true;
        if (pdu.kind == testutil::Answer::Kind::TimedOut || pdu.kind == testutil::Answer::Kind::Closed) return false;
    }
}

template <typename Body>
std::chrono::milliseconds timed(Body body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class GatewayEnd : public TunnelRoad {
protected:
    void startStuck(StuckInRecycling& t) {
        t.client = std::make_unique<TsgClient>(options());
        openChannel(*t.client, t.host);
        ASSERT_NE(t.client->setupReceivePipe(t.pipe.handler()), 0u);
        ASSERT_TRUE(waitForRecyclingRequest(*t.client)) << "the gateway never asked for a new OUT channel";
    }
};

// The administrator's disconnect of a tunnel whose recycling waits for the
// client fails that recycling at once: the call returns without waiting
// for the watchdog, the host connection closes and the virtual connection
// ends.
TEST_F(GatewayEnd, ADisconnectDuringARecyclingTheClientIgnoresReturnsAtOnce) {
    LowRecyclingThreshold low(context, kLowThreshold, kLongWatchdog);
    StuckInRecycling t;
    startStuck(t);
    if (HasFatalFailure()) return;
    const auto took = timed([&] { context.disconnectSession(cookieText(t.client->connectionCookie())); });
    EXPECT_LT(took, kEndBound) << "the disconnect waited for the client";
    EXPECT_TRUE(t.host.waitAllClosed(kEndBound));
    EXPECT_TRUE(t.client->waitClosed(kEndBound)) << "the virtual connection stays";
    EXPECT_TRUE(connectionGone(*t.client));
    EXPECT_EQ(context.getTotalConnections(), 0);
    EXPECT_EQ(t.pipe.ends(), 0u) << "nothing follows OUT_R1/A1 on the old channel";
}

// The stop with three tunnels stuck in a recycling and one ordinary tunnel:
// it ends within the bound, and the ordinary tunnel's pipe gets its final
// PDU.
TEST_F(GatewayEnd, AStopWithTunnelsStuckInARecyclingEndsAtOnce) {
    LowRecyclingThreshold low(context, kLowThreshold, kLongWatchdog);
    StuckInRecycling stuck[3];
    for (auto& t : stuck) {
        startStuck(t);
        if (HasFatalFailure()) return;
    }
    TcpHost host({TcpHost::Mode::Echo});
    PipeLog pipe;
    TsgClient ordinary(options());
    openChannel(ordinary, host);
    ASSERT_NE(ordinary.setupReceivePipe(pipe.handler()), 0u);
    expectAnswer(ordinary.sendToServer(counting(100)), 4, 0);
    ASSERT_TRUE(eventually([&] { return pipe.dataBytes() == 100; }));

    const auto took = timed([&] {
        context.abortAllTunnels();
        context.closeAllVirtualConnections();
    });
    EXPECT_LT(took, kEndBound) << "the stop waited for the clients";
    ASSERT_TRUE(eventually([&] { return pipe.ends() == 1; }));
    EXPECT_EQ(pipe.events().back().kind, PipeEvent::Kind::End);
    EXPECT_EQ(pipe.events().back().code, kConnectionEnded);
    for (auto& t : stuck) {
        EXPECT_TRUE(t.client->waitClosed(kEndBound));
        EXPECT_TRUE(t.host.waitAllClosed(kEndBound));
    }
}

// Whether the pipe's call got its answer: the final PDU or a fault.
bool pipeAnswered(const PipeLog& pipe) {
    for (const auto& e : pipe.events())
        if (e.kind == PipeEvent::Kind::End || e.kind == PipeEvent::Kind::Fault) return true;
    return false;
}

// Holds SetupReceivePipe calls at one step until released, and notes
// every step the connection's calls reach. The state is shared with the
// hook, which a thread may still be leaving when the seam is gone.
class SetupSeam {
public:
    using Step = TSGateWayPacker::PipeSetupStep;
    SetupSeam(Step step, const testutil::tsgwire::Cookie& cookie) : state_(std::make_shared<State>()) {
        TSGateWayPacker::setPipeSetupSeam(
            [state = state_, step, cookie](Step at, const std::array<std::uint8_t, 16>& c) {
                if (c != cookie) return;
                std::unique_lock<std::mutex> lock(state->mutex);
                state->seen.push_back(at);
                if (at != step) return;
                state->reached = true;
                state->changed.notify_all();
                state->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state->released; });
            });
    }
    ~SetupSeam() {
        release();
        TSGateWayPacker::setPipeSetupSeam(nullptr);
    }
    bool waitReached() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return state_->reached; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    bool saw(Step step) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return std::find(state_->seen.begin(), state_->seen.end(), step) != state_->seen.end();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false, released = false;
        std::vector<Step> seen;
    };
    std::shared_ptr<State> state_;
};

// A disconnect or the stop at each step of SetupReceivePipe: the call is
// always answered, by the pipe's final PDU (1236) or a fault, once.
TEST_F(GatewayEnd, AnEndAtEachStepOfSetupReceivePipeAnswersTheCall) {
    using Step = TSGateWayPacker::PipeSetupStep;
    const std::pair<Step, const char*> steps[] = {
        {Step::Arrived, "arrived"},
        {Step::Decoded, "decoded"},
        {Step::StateMoved, "state moved"},
        {Step::EarlierReceiverJoined, "earlier receiver joined"},
        {Step::PipeOpen, "pipe open"},
        {Step::ReceiverStarted, "receiver started"},
    };
    for (const bool stop : {false, true}) {
        for (const auto& [step, name] : steps) {
            SCOPED_TRACE(std::string(stop ? "the stop" : "a disconnect") + " at " + name);
            TcpHost host({TcpHost::Mode::Echo});
            PipeLog pipe;
            TsgClient client(options());
            openChannel(client, host);
            {
                SetupSeam seam(step, client.connectionCookie());
                ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u);
                ASSERT_TRUE(seam.waitReached());
                if (!stop) {
                    context.disconnectSession(cookieText(client.connectionCookie()));
                    seam.release();
                } else {
                    context.abortAllTunnels();
                    // The close joins the processing thread, which the seam
                    // may hold: it is let go once the channels are closed.
                    std::thread closer([&] { context.closeAllVirtualConnections(); });
                    client.waitClosed(std::chrono::seconds(2));
                    seam.release();
                    closer.join();
                }
            }
            EXPECT_TRUE(eventually([&] { return pipeAnswered(pipe); }, std::chrono::seconds(5)))
                << "the SetupReceivePipe call was left unanswered";
            EXPECT_LE(pipe.ends(), 1u);
            for (const auto& e : pipe.events())
                if (e.kind == PipeEvent::Kind::End) EXPECT_EQ(e.code, kConnectionEnded);
            EXPECT_TRUE(host.waitAllClosed(std::chrono::seconds(10)));
            client.close();
            EXPECT_TRUE(connectionGone(client));
        }
    }
}

// The stop meets a SetupReceivePipe call on the processing thread as its
// pipe opens: the call is answered by the pipe's final PDU, and no
// receiving thread starts once the stop began (it would read the host for
// a connection whose threads were joined already).
TEST_F(GatewayEnd, NoReceivingThreadStartsOnceTheStopBegan) {
    using Step = TSGateWayPacker::PipeSetupStep;
    TcpHost host({TcpHost::Mode::Echo});
    PipeLog pipe;
    TsgClient client(options());
    openChannel(client, host);
    {
        SetupSeam seam(Step::PipeOpen, client.connectionCookie());
        ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u);
        ASSERT_TRUE(seam.waitReached());
        // The close joins the processing thread, which the seam holds: it is
        // let go once the channels are closed.
        std::thread closer([&] { context.closeAllVirtualConnections(); });
        EXPECT_TRUE(client.waitClosed(std::chrono::seconds(5)));
        seam.release();
        closer.join();
        EXPECT_FALSE(seam.saw(Step::ReceiverStarted)) << "a receiving thread started after the stop began";
    }
    EXPECT_TRUE(eventually([&] { return pipeAnswered(pipe); }, std::chrono::seconds(5)));
    EXPECT_TRUE(host.waitAllClosed(std::chrono::seconds(10)));
    client.close();
    EXPECT_TRUE(connectionGone(client));
}

// A SetupReceivePipe read on the IN channel's thread while the gateway
// ends the tunnel. A disconnect leaves the channels open: the call is
// taken in and answered with a fault. The stop closes the channels: a
// call read after the close began is not taken in (never run, never half
// answered); it does not count as taken in and left unanswered.
TEST_F(GatewayEnd, ACallReadAsTheGatewayEndsIsAnsweredOrNotTakenIn) {
    using Step = TSGateWayPacker::PipeSetupStep;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "the stop" : "a disconnect");
        TcpHost host({TcpHost::Mode::Echo});
        PipeLog pipe;
        TsgClient client(options());
        openChannel(client, host);
        SetupSeam seam(Step::Read, client.connectionCookie());
        ASSERT_NE(client.setupReceivePipe(pipe.handler()), 0u);
        ASSERT_TRUE(seam.waitReached());
        if (!stop) {
            context.disconnectSession(cookieText(client.connectionCookie()));
            seam.release();
            EXPECT_TRUE(eventually([&] { return pipeAnswered(pipe); }, std::chrono::seconds(5)));
            EXPECT_TRUE(seam.saw(Step::Arrived));
        } else {
            // The virtual connection lives while the IN channel's thread
            // handles the call: once it is gone, the call went as far as
            // it goes.
            const std::weak_ptr<VirtualConnection> connection =
                context.findVirtualConnection(client.connectionCookie());
            context.abortAllTunnels();
            std::thread closer([&] { context.closeAllVirtualConnections(); });
            EXPECT_TRUE(client.waitClosed(std::chrono::seconds(5)));
            seam.release();
            closer.join();
            ASSERT_TRUE(eventually([&] { return connection.expired(); }));
            EXPECT_FALSE(seam.saw(Step::Arrived)) << "a call read after the close began was taken in";
            EXPECT_FALSE(seam.saw(Step::Decoded));
            EXPECT_FALSE(pipeAnswered(pipe));
        }
        EXPECT_LE(pipe.ends(), 1u);
        EXPECT_TRUE(host.waitAllClosed(std::chrono::seconds(10)));
        client.close();
        EXPECT_TRUE(connectionGone(client));
    }
}

// The stop while many tunnels set up their receive pipes: every
// SetupReceivePipe the gateway took in is answered before its connection
// closes.
TEST_F(GatewayEnd, AStopDuringABurstOfPipeSetUpsLeavesNoneUnanswered) {
    constexpr std::size_t kTunnels = 16;
    TcpHost host({TcpHost::Mode::Echo});
    std::vector<std::unique_ptr<PipeLog>> pipes;
    std::vector<std::unique_ptr<TsgClient>> clients;
    for (std::size_t i = 0; i < kTunnels; ++i) {
        pipes.push_back(std::make_unique<PipeLog>());
        clients.push_back(std::make_unique<TsgClient>(options()));
        openChannel(*clients.back(), host);
        if (HasFatalFailure()) return;
    }
    // Shared with the hook, which an I/O thread may still be leaving.
    struct Arrivals {
        std::mutex mutex;
        std::vector<std::array<std::uint8_t, 16>> cookies;
    };
    const auto arrivals = std::make_shared<Arrivals>();
    auto& mutex = arrivals->mutex;
    auto& arrived = arrivals->cookies;
    struct ClearSeam {
        ~ClearSeam() { TSGateWayPacker::setPipeSetupSeam(nullptr); }
    } clear;
    TSGateWayPacker::setPipeSetupSeam(
        [arrivals](TSGateWayPacker::PipeSetupStep step, const std::array<std::uint8_t, 16>& c) {
            if (step == TSGateWayPacker::PipeSetupStep::Decoded) {
                // A loaded machine: each call takes a while on its way.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return;
            }
            if (step != TSGateWayPacker::PipeSetupStep::Arrived) return;
            std::lock_guard<std::mutex> lock(arrivals->mutex);
            arrivals->cookies.push_back(c);
        });
    std::vector<std::thread> burst;
    for (std::size_t i = 0; i < kTunnels; ++i)
        burst.emplace_back([&, i] { clients[i]->setupReceivePipe(pipes[i]->handler()); });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived.size() >= kTunnels / 2;
    }));
    context.abortAllTunnels();
    context.closeAllVirtualConnections();
    for (auto& thread : burst) thread.join();
    TSGateWayPacker::setPipeSetupSeam(nullptr);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < kTunnels; ++i) {
        const auto& cookie = clients[i]->connectionCookie();
        bool wasTaken = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& c : arrived) wasTaken = wasTaken || std::equal(c.begin(), c.end(), cookie.begin());
        }
        if (!wasTaken) continue;
        ++taken;
        EXPECT_TRUE(eventually([&] { return pipeAnswered(*pipes[i]); }, std::chrono::seconds(5)))
            << "tunnel " << i << ": its SetupReceivePipe was taken in and left unanswered";
    }
    EXPECT_GE(taken, kTunnels / 2);
}

}  // namespace
}  // namespace kwq::testing
