// Channel recycling over real channels: a started virtual connection whose
// client replaces its IN channel (IN_R1/A1 on a new channel, IN_R1/A5 on the
// old one), recycling requests that must not touch the owner's connection
// (another account, an unknown virtual connection, a channel that is not the
// current one, an OUT channel the gateway did not ask for), a client that
// ignores the gateway's OUT_R1/A1, and a close while a recycling runs.
#include <future>

#include "registry/channelfixture.h"
#include "rpc/rpcproxyfixture.h"

namespace kwq::testing {
namespace {

// ---- what the client sends ------------------------------------------------------------

std::vector<std::uint8_t> inR1A1(const Cookie& vc, const Cookie& predecessor, const Cookie& successor) {
    return rtsPdu(4, [&](ByteWriter& w) {
        w.writeU32LE(rts::Version);
        w.writeU32LE(1);
        cookieCommand(w, rts::Cookie, vc);
        cookieCommand(w, rts::Cookie, predecessor);
        cookieCommand(w, rts::Cookie, successor);
    }, rts::RTS_FLAG_RECYCLE_CHANNEL);
}

std::vector<std::uint8_t> outR1A3(const Cookie& vc, const Cookie& predecessor, const Cookie& successor,
                                  std::uint32_t receiveWindow = 65536) {
    return rtsPdu(5, [&](ByteWriter& w) {
        w.writeU32LE(rts::Version);
        w.writeU32LE(1);
        cookieCommand(w, rts::Cookie, vc);
        cookieCommand(w, rts::Cookie, predecessor);
        cookieCommand(w, rts::Cookie, successor);
        w.writeU32LE(rts::ReceiveWindowSize);
        w.writeU32LE(receiveWindow);
    }, rts::RTS_FLAG_RECYCLE_CHANNEL);
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string readPdu(TlsClient& client, std::chrono::milliseconds limit = 10s) {
    boost::system::error_code ec;
    std::string pdu = client.read(10, ec, limit);
    if (pdu.size() < 10) return pdu;
    const std::size_t length = static_cast<std::uint8_t>(pdu[8]) | static_cast<std::uint8_t>(pdu[9]) << 8;
    return length > 10 ? pdu + client.read(length - 10, ec, limit) : pdu;
}

// The client's channel ends within a bound; what came before the end.
std::string readToEnd(TlsClient& client, bool& ended) {
    boost::system::error_code ec;
    const auto rest = client.readToEnd(ec, 5s);
    ended = ec != boost::asio::error::timed_out;
    return rest;
}

// Cookies name a connection to whoever reads the log: no line above DEBUG
// may carry one.
void expectNoCookieAboveDebug(testutil::LineCollector& log, const std::vector<Cookie>& cookies) {
    for (const auto& line : log.entries()) {
        if (line.level <= log4cplus::DEBUG_LOG_LEVEL) continue;
        for (const auto& c : cookies)
            EXPECT_EQ(line.message.find(toUtf8(cookieText(c))), std::string::npos) << line.message;
    }
}

const Cookie kSuccessor = makeCookie(0x30);
constexpr std::size_t kAnswerStub = 2000;
constexpr std::uint32_t kThreshold = 1000;

class ChannelRecycling : public ChannelStart {
protected:
    void SetUp() override {
        ChannelStart::SetUp();
        threshold_ = context.outChannelRecycleThreshold();
        watchdog_ = context.recycleWatchdogTime();
    }
    void TearDown() override {
        if (vc) context.closeVirtualConnection(cookie);  // a writer still waiting gives up
        if (writer.valid()) writer.wait();
        vc.reset();
        // The client channels go while the server that holds their
        // connections still runs.
        in.reset();
        out.reset();
        ChannelStart::TearDown();
        context.setOutChannelRecycling(threshold_, watchdog_);
    }

    // Both channels of the owner, the OUT channel's start read.
    void startConnection() {
        in = open("RPC_IN_DATA", kAlice, connB1(cookie));
        out = open("RPC_OUT_DATA", kAlice, connA1(cookie));
        const std::string start = kOutChannelAnswer + text(rts::connA3()) + text(rts::connC2(rts::kReceiveWindowSize));
        ASSERT_EQ(out->client.read(start.size()), start);
        ASSERT_TRUE(eventually([&] {
            vc = context.findVirtualConnection(cookie);
            return vc && vc->started();
        }));
    }

    // A writer (as the processing thread would be) whose answer takes the
    // OUT channel past the threshold; the client reads the answer and
    // OUT_R1/A1. The future tells whether the writer came back without the
    // recycling failing.
    void crossTheThreshold() {
        writer = std::async(std::launch::async, [proxy = &vc->rpcProxy] {
            try {
                proxy->writeResponsePacket(responseRecord(7, kAnswerStub));
                return true;
            } catch (const RpcProxy::OutChannelRecycleException&) {
                return false;
            }
        });
        ASSERT_EQ(readPdu(out->client).size(), 24 + kAnswerStub);
        ASSERT_EQ(readPdu(out->client), text(rts::outR1A1()));
    }

    // Nothing reaches the owner's OUT channel for a moment.
    void expectOutChannelQuiet() {
        boost::system::error_code ec;
        EXPECT_EQ(out->client.read(1, ec, 200ms), "");
    }

    // The owner's bind on the IN channel is answered on the OUT channel.
    void expectBindAnswered(std::unique_ptr<Channel>& inChannel, std::uint32_t callId) {
        inChannel->client.write(text(bindPdu(rpcpdu::kPtypeBind, callId, {{rpcpdu::kTsProxySyntax, {rpcpdu::kNdr20Syntax}}})));
        const auto answer = readPdu(out->client);
        ASSERT_GE(answer.size(), 16u);
        EXPECT_EQ(static_cast<std::uint8_t>(answer[2]), rpcpdu::kPtypeBindAck);
    }

    const Cookie cookie = makeCookie(0x81);
    std::unique_ptr<Channel> in, out;
    std::shared_ptr<VirtualConnection> vc;
    std::future<bool> writer;

private:
    std::uint32_t threshold_ = 0;
    std::chrono::milliseconds watchdog_{0};
};

TEST_F(ChannelRecycling, TheClientReplacesItsInChannelAndGoesOn) {
    startConnection();
    expectBindAnswered(in, 2);

    auto successor = open("RPC_IN_DATA", kAlice, inR1A1(cookie, kInChannelCookie, kSuccessor));
    EXPECT_EQ(readPdu(out->client), text(rts::inR1A4()));
    syncServer();
    EXPECT_EQ(vc->rpcProxy.inChannelState(), ChannelState::Recycling);
    EXPECT_EQ(vc->inChannel(), in->connection) << "the old IN channel is read until IN_R1/A5";

    in->client.write(text(inR1A5(kSuccessor)));
    bool ended = false;
    EXPECT_EQ(readToEnd(in->client, ended), "");
    EXPECT_TRUE(ended) << "the gateway closes the old IN channel";
    expectBindAnswered(successor, 3);
    EXPECT_EQ(vc->rpcProxy.inChannelConnection(), successor->connection);
    EXPECT_EQ(vc->rpcProxy.inChannelState(), ChannelState::Started);
    EXPECT_EQ(context.findVirtualConnection(cookie), vc) << "the old channel's end ended the connection";
    EXPECT_EQ(context.pendingConnectorCount(), 0u);

    // The new channel can be replaced in turn; it names itself as the predecessor.
    auto third = open("RPC_IN_DATA", kAlice, inR1A1(cookie, kSuccessor, makeCookie(0x31)));
    EXPECT_EQ(readPdu(out->client), text(rts::inR1A4()));
    successor->client.write(text(inR1A5(makeCookie(0x31))));
    expectBindAnswered(third, 4);
}

// A stray request gets the 503 and leaves the owner's connection as it was:
// its channels, their states, nothing written on its OUT channel, and it
// still works afterwards.
TEST_F(ChannelRecycling, StrayRecyclingRequestsAreRefusedAndChangeNothing) {
    CapturedLogger connectorLog("RpcCon"), proxyLog("RPCProxy");
    context.setOutChannelRecycling(kThreshold, 30s);
    startConnection();
    struct Stray {
        const char* what;
        const char* method;
        const User* user;
        std::vector<std::uint8_t> pdu;
    };
    const Cookie unknown = makeCookie(0x99), otherChannel = makeCookie(0x77);
    auto refuseAll = [&](const std::vector<Stray>& strays, ChannelState outState) {
        for (const auto& stray : strays) {
            SCOPED_TRACE(stray.what);
            auto channel = open(stray.method, *stray.user, stray.pdu);
            EXPECT_EQ(channel->client.read(kRpcError.size()), kRpcError);
            syncServer();
            EXPECT_EQ(context.findVirtualConnection(cookie), vc);
            EXPECT_EQ(vc->rpcProxy.inChannelConnection(), in->connection);
            EXPECT_EQ(vc->rpcProxy.outChannelConnection(), out->connection);
            EXPECT_EQ(vc->rpcProxy.inChannelState(), ChannelState::Started);
            EXPECT_EQ(vc->rpcProxy.outChannelState(), outState);
            expectOutChannelQuiet();
            EXPECT_TRUE(eventually([&] { return context.pendingConnectorCount() == 0; }));
        }
    };
    refuseAll({{"IN_R1/A1 of another account", "RPC_IN_DATA", &kBob, inR1A1(cookie, kInChannelCookie, kSuccessor)},
               {"IN_R1/A1 for an unknown virtual connection", "RPC_IN_DATA", &kAlice,
                inR1A1(unknown, kInChannelCookie, kSuccessor)},
               {"IN_R1/A1 naming a channel that is not the current one", "RPC_IN_DATA", &kAlice,
                inR1A1(cookie, otherChannel, kSuccessor)},
               {"OUT_R1/A3 without OUT_R1/A1", "RPC_OUT_DATA", &kAlice,
                outR1A3(cookie, kOutChannelCookie, kSuccessor)}},
              ChannelState::Started);
    expectBindAnswered(in, 2);

    crossTheThreshold();
    refuseAll({{"OUT_R1/A3 of another account", "RPC_OUT_DATA", &kBob, outR1A3(cookie, kOutChannelCookie, kSuccessor)},
               {"OUT_R1/A3 for an unknown virtual connection", "RPC_OUT_DATA", &kAlice,
                outR1A3(unknown, kOutChannelCookie, kSuccessor)},
               {"OUT_R1/A3 naming a channel that is not the current one", "RPC_OUT_DATA", &kAlice,
                outR1A3(cookie, otherChannel, kSuccessor)},
               {"OUT_R1/A3 with a receive window smaller than the gateway serves", "RPC_OUT_DATA", &kAlice,
                outR1A3(cookie, kOutChannelCookie, kSuccessor, 2047)},
               {"IN_R1/A1 of another account during the OUT recycling", "RPC_IN_DATA", &kBob,
                inR1A1(cookie, kInChannelCookie, kSuccessor)}},
              ChannelState::Recycling);
    EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout) << "the writer waits for the owner's new channel";

    // The owner's own new OUT channel still completes the recycling.
    auto successor = open("RPC_OUT_DATA", kAlice, outR1A3(cookie, kOutChannelCookie, kSuccessor));
    EXPECT_EQ(readPdu(out->client), text(rts::outR1A6()));
    successor->client.write(text(outR2C1()));
    in->client.write(text(outR1A7(kSuccessor)));
    EXPECT_EQ(readPdu(out->client), text(rts::outR1A10()));
    EXPECT_EQ(successor->client.read(kOutChannelAnswer.size()), kOutChannelAnswer);
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(vc->rpcProxy.outChannelConnection(), successor->connection);
    EXPECT_EQ(vc->rpcProxy.outChannelState(), ChannelState::Started);

    const std::vector<Cookie> cookies{cookie, unknown, otherChannel, kSuccessor, kInChannelCookie, kOutChannelCookie};
    expectNoCookieAboveDebug(*connectorLog, cookies);
    expectNoCookieAboveDebug(*proxyLog, cookies);
    EXPECT_TRUE(connectorLog->contains("channel recycling refused"));
    EXPECT_TRUE(connectorLog->hasLevelled(
        "ERROR OUT channel refused: the client's receive window of 2047 bytes is smaller than the 2048 bytes the "
        "gateway serves"));
}

TEST_F(ChannelRecycling, AClientThatIgnoresOutR1A1IsEndedByTheWatchdogWithoutAFinalAnswer) {
    context.setOutChannelRecycling(kThreshold, 300ms);
    startConnection();
    crossTheThreshold();
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(writer.get()) << "the writer learns that the recycling failed";
    bool ended = false;
    EXPECT_EQ(readToEnd(out->client, ended), "") << "nothing may follow OUT_R1/A1";
    EXPECT_TRUE(ended);
    EXPECT_EQ(readToEnd(in->client, ended), "");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) == nullptr; }));
    EXPECT_TRUE(vc->rpcProxy.recycleFailed.load());
}

// The client's IN channel goes, or the connection is closed through the
// context, after the client opened its new OUT channel and before the
// switch: every channel ends at once and the writer comes back.
TEST_F(ChannelRecycling, ACloseDuringARecyclingEndsItAtOnceAndLeavesNoChannelOpen) {
    context.setOutChannelRecycling(kThreshold, 30s);
    for (const bool byTheClient : {true, false}) {
        SCOPED_TRACE(byTheClient ? "the client's IN channel closes" : "the connection is closed");
        startConnection();
        crossTheThreshold();
        auto successor = open("RPC_OUT_DATA", kAlice, outR1A3(cookie, kOutChannelCookie, kSuccessor));
        EXPECT_EQ(readPdu(out->client), text(rts::outR1A6()));
        syncServer();

        if (byTheClient)
            in->client.stream().lowest_layer().close();
        else
            context.closeVirtualConnection(cookie);
        ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the writer hangs";
        writer.get();
        bool ended = false;
        for (auto* channel : {out.get(), successor.get()}) {
            readToEnd(channel->client, ended);
            EXPECT_TRUE(ended);
            EXPECT_TRUE(channel->connection->isClosing());
        }
        // The IN channel is closed after the OUT channels, which the client
        // may already have seen end.
        EXPECT_TRUE(eventually([&] { return in->connection->isClosing(); }));
        EXPECT_TRUE(eventually([&] { return context.findVirtualConnection(cookie) == nullptr; }));
        EXPECT_TRUE(eventually([&] { return context.pendingConnectorCount() == 0; }));
        vc.reset();
    }
}

}  // namespace
}  // namespace kwq::testing
