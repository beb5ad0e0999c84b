// Requests in several fragments through the engine of a virtual connection:
// joined and dispatched once, or refused with the protocol error fault and
// the connection's end; a request longer than the receive window.
#include <gtest/gtest.h>

#include "rpc/rpcproxyfixture.h"

namespace kwq::testing {
namespace {

constexpr std::uint32_t kOperationOutOfRange = 0x1C010002;  // nca_s_op_rng_error: dispatched, no such operation
constexpr std::uint32_t kProtocolError = 0x1C01000B;        // nca_s_proto_error
constexpr std::uint16_t kNoOperation = 77;

struct Piece {
    std::uint8_t flags;
    std::uint32_t callId = 5;
    std::uint16_t opnum = kNoOperation;
    std::size_t stubLength = 4000;
};

// A request fragment with `flags`, alloc_hint the stub length.
Bytes fragment(const Piece& p) {
    Bytes pdu = requestPdu(p.callId, p.opnum, p.stubLength);
    pdu[3] = p.flags;
    return pdu;
}

constexpr std::uint8_t kFirst = rpcpdu::PFC_FIRST_FRAG, kLast = rpcpdu::PFC_LAST_FRAG, kMiddle = 0;

struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::uint32_t faultCall;    // the call id the fault names
    std::uint32_t faultStatus;  // op_rng: the joined request was dispatched; proto: refused
};

TEST_F(ProxyTest, FragmentSequencesAndTheirAnswers) {
    const std::size_t overTheBound = rpcpdu::kMaxJoinedStub / 4000 + 1;
    std::vector<Piece> tooLong{{kFirst}};
    for (std::size_t i = 0; i < overTheBound; ++i) tooLong.push_back({kMiddle});
    // Over the bound with calls that are each within it.
    std::vector<Piece> tooLongTogether;
    for (std::uint32_t call = 5; call < 7; ++call) {
        tooLongTogether.push_back({kFirst, call});
        for (std::size_t i = 0; i < overTheBound / 2; ++i) tooLongTogether.push_back({kMiddle, call});
    }
    std::vector<Piece> tooMany;
    for (std::uint32_t i = 0; i <= rpcpdu::kMaxOpenCalls; ++i) tooMany.push_back({kFirst, 10 + i});
    const auto lastCall = static_cast<std::uint32_t>(10 + rpcpdu::kMaxOpenCalls);
    const Case cases[] = {
        {"in order", {{kFirst}, {kMiddle}, {kMiddle}, {kLast, 5, kNoOperation, 10}}, 5, kOperationOutOfRange},
        {"missing first", {{kMiddle}, {kLast}}, 5, kProtocolError},
        {"interleaved with another call, still open", {{kFirst}, {kFirst, 6}, {kLast, 5, kNoOperation, 10}}, 5,
         kOperationOutOfRange},
        {"a call id reused while its call is open", {{kFirst}, {kFirst}}, 5, kProtocolError},
        {"more calls open than the bound", tooMany, lastCall, kProtocolError},
        {"over the bound with several calls", tooLongTogether, 6, kProtocolError},
        {"another opnum in the middle", {{kFirst}, {kMiddle, 5, 76}}, 5, kProtocolError},
        {"over the bound", tooLong, 5, kProtocolError},
        {"a fragment of a call that is not open", {{kFirst}, {kMiddle, 6}, {kLast}}, 6, kProtocolError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int closes = registry.closes.load();
        for (const auto& piece : c.pieces) in->send(fragment(piece));
        Bytes fault = out->readPdu();
        while (fault.size() > 2 && fault[2] == rts::kPtypeRts) fault = out->readPdu();  // the gateway's acknowledgements
        ASSERT_EQ(fault.size(), 32u);
        EXPECT_EQ(fault[2], rpcpdu::kPtypeFault);
        EXPECT_EQ(u32LE(fault, 12), c.faultCall);
        EXPECT_EQ(u32LE(fault, 24), c.faultStatus);
        if (c.faultStatus == kProtocolError) {
            EXPECT_TRUE(eventually([&] { return registry.closes.load() > closes; }))
                << "the virtual connection was not closed";
        } else {
            expectNothingWritten(*in, *out);  // dispatched once, and read on
            EXPECT_EQ(registry.closes.load(), closes);
        }
        // A fresh virtual connection for the next case.
        proxy->onChannelClosed();
        proxy.reset();
        start();
    }
}

// A request several times the gateway's receive window: every fragment
// counts in the IN channel's flow control and opens the window again as it
// is taken, so the client is acknowledged while it sends, and the request
// is dispatched once it is whole.
TEST_F(ProxyTest, ARequestLongerThanTheReceiveWindowArrives) {
    const std::size_t fragments = 50;  // 200,000 stub bytes, the window is 65536
    std::thread sender([&] {
        for (std::size_t i = 0; i < fragments; ++i)
            in->send(fragment({static_cast<std::uint8_t>(i == 0 ? kFirst : i + 1 == fragments ? kLast : kMiddle)}));
    });
    std::uint32_t acknowledged = 0;
    Bytes next = out->readPdu();
    while (next.size() == 56 && next[2] == rts::kPtypeRts) {
        acknowledged = u32LE(next, 32);  // BytesReceived of the gateway's FlowControlAck
        next = out->readPdu();
    }
    sender.join();
    ASSERT_EQ(next.size(), 32u);
    EXPECT_EQ(u32LE(next, 12), 5u);
    EXPECT_EQ(u32LE(next, 24), kOperationOutOfRange);
    EXPECT_GT(acknowledged, 65536u / 2) << "the fragments were not acknowledged while they came";
    EXPECT_EQ(proxy->flowCounters().totalBytesReceived, fragments * 4024u);
}

}  // namespace
}  // namespace kwq::testing
