// A client that repeats a PDU the gateway only logs (an unknown RTS PDU, a
// keep-alive, a PDU of a type nobody answers) cannot make the gateway write
// a line per PDU: each such line is written the first time, then at most
// once a second per connection with the count of those left out.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "rpc/rpcproxyfixture.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

using rpcpdu::kNdr20Syntax;
using rpcpdu::kTsProxySyntax;

constexpr std::uint32_t kPingTrafficSentNotify = 14;  // MS-RPCH 2.2.3.5.14

struct Flood {
    const char* name;
    Bytes pdu;
    log4cplus::LogLevel level;
    const char* line;  // the line each PDU wrote before
};

std::vector<Flood> floods() {
    return {
        {"bare RTS header", clientRts(rts::RTS_FLAG_NONE, 0, [](ByteWriter&) {}), log4cplus::FATAL_LOG_LEVEL,
         "Unkown packet received"},
        {"PingTrafficSentNotify",
         clientRts(rts::RTS_FLAG_PING, 1,
                   [](ByteWriter& w) {
                       w.writeU32LE(kPingTrafficSentNotify);
                       w.writeU32LE(4096);
                   }),
         log4cplus::FATAL_LOG_LEVEL, "Unkown packet received"},
        {"acknowledgement for nobody",
         clientRts(rts::RTS_FLAG_OTHER_CMD, 2,
                   [](ByteWriter& w) {
                       w.writeU32LE(rts::Destination);
                       w.writeU32LE(rts::FDClient);
                       w.writeZeros(28);
                   }),
         log4cplus::FATAL_LOG_LEVEL, "received strange pdu"},
        {"keep-alive",
         clientRts(rts::RTS_FLAG_OTHER_CMD, 1,
                   [](ByteWriter& w) {
                       w.writeU32LE(rts::ClientKeepalive);
                       w.writeU32LE(300000);
                   }),
         log4cplus::TRACE_LOG_LEVEL, "Client Keep Alive Packet with interval 300000 received."},
        {"ping", clientRts(rts::RTS_FLAG_PING, 0, [](ByteWriter&) {}), log4cplus::TRACE_LOG_LEVEL,
         "Ping PDU received."},
        {"response from the client", clientPdu(rpcpdu::kPtypeResponse, 0x03, 6, Bytes(8, 0)),
         log4cplus::FATAL_LOG_LEVEL, "First command is from type : 0"},
    };
}

class PeerLinesTest : public ProxyTest, public ::testing::WithParamInterface<std::size_t> {
protected:
    // Everything sent before is handled once the answer to a bind is back:
    // the IN channel and the processing thread take PDUs in order.
    void sync() {
        in->send(bindPdu(rpcpdu::kPtypeBind, 900, {{kTsProxySyntax, {kNdr20Syntax}}}));
        for (int i = 0; i < 100; ++i) {
            const Bytes pdu = out->readPdu();
            ASSERT_GE(pdu.size(), 16u) << "no bind_ack";
            if (pdu[2] == rpcpdu::kPtypeBindAck) return;
        }
        FAIL() << "no bind_ack";
    }
};

TEST_P(PeerLinesTest, AFloodWritesAFewLinesASecondWithTheCountLeftOut) {
    const Flood flood = floods().at(GetParam());
    SCOPED_TRACE(flood.name);
    testutil::CapturedLogger capture("RPCProxy");
    constexpr std::size_t kFlood = 2000;
    Bytes burst;
    for (std::size_t i = 0; i < kFlood; ++i) burst.insert(burst.end(), flood.pdu.begin(), flood.pdu.end());
    const auto begin = std::chrono::steady_clock::now();
    in->send(burst);
    sync();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    // A second later the next one is written, with the count left out.
    std::this_thread::sleep_for(1100ms);
    in->send(flood.pdu);
    sync();

    const std::regex heldBack(std::string("^") + std::regex_replace(flood.line, std::regex(R"([.()])"), R"(\$&)") +
                              R"( \((\d+) more since the last such line\)$)");
    std::size_t lines = 0, leftOut = 0;
    std::string last;
    for (const auto& line : capture->entries()) {
        std::smatch m;
        if (line.message == flood.line) {
            EXPECT_EQ(line.level, flood.level);
            ++lines;
        } else if (std::regex_match(line.message, m, heldBack)) {
            EXPECT_EQ(line.level, flood.level);
            ++lines;
            leftOut += std::stoul(m[1]);
        } else {
            continue;
        }
        last = line.message;
    }
    EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 2) << "lines for " << kFlood + 1 << " PDUs";
    EXPECT_EQ(lines + leftOut, kFlood + 1) << "every PDU is written or counted";
    EXPECT_NE(last, flood.line) << "the last line carries the count left out";
}

INSTANTIATE_TEST_SUITE_P(Floods, PeerLinesTest, ::testing::Range<std::size_t>(0, 6),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = floods().at(info.param).name;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace kwq::testing
