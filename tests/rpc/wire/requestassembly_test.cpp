#include "rpc/wire/requestassembly.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "common/bytes.h"
#include "rpc/wire/rpcpdu.h"

namespace kwq {
namespace {

using namespace rpcpdu;
using Bytes = std::vector<std::uint8_t>;
using Step = RequestAssembly::Step;
using Refusal = RequestAssembly::Refusal;

constexpr std::uint8_t kFirst = PFC_FIRST_FRAG;
constexpr std::uint8_t kLast = PFC_LAST_FRAG;
constexpr std::uint8_t kMiddle = 0;
constexpr std::uint8_t kWhole = PFC_FIRST_FRAG | PFC_LAST_FRAG;

// One request fragment as a client's runtime sends it: the request header,
// `stubLength` bytes of `fill`, and with `signed_` the stub padded to 4, a
// sec_trailer (level connect, as the packet security leaves it) and a
// 16-byte verifier.
struct Fragment {
    std::uint8_t flags = kWhole;
    std::uint32_t callId = 5;
    std::uint16_t opnum = 9;
    std::size_t stubLength = 100;
    std::uint8_t fill = 0x11;
    std::uint16_t contextId = 0;
    std::uint32_t allocHint = 0;
    bool signed_ = false;
    bool bigEndian = false;
};

Bytes fragment(const Fragment& f) {
    ByteWriter w;
    const std::uint8_t head[8] = {5, 0, kPtypeRequest, f.flags, static_cast<std::uint8_t>(f.bigEndian ? 0 : 0x10),
                                  0, 0, 0};
    w.writeBytes(head, sizeof head);
    // The header's integers in the declared byte order.
    w.writeU16LE(0);
    f.bigEndian ? w.writeU16BE(f.signed_ ? 16 : 0) : w.writeU16LE(f.signed_ ? 16 : 0);
    f.bigEndian ? w.writeU32BE(f.callId) : w.writeU32LE(f.callId);
    if (f.bigEndian) {
        w.writeU32BE(f.allocHint);
        w.writeU16LE(f.contextId);
        w.writeU16BE(f.opnum);
    } else {
        w.writeU32LE(f.allocHint);
        w.writeU16LE(f.contextId);
        w.writeU16LE(f.opnum);
    }
    w.writeBytes(Bytes(f.stubLength, f.fill));
    if (f.signed_) {
        const std::size_t pad = (4 - f.stubLength % 4) % 4;
        w.writeZeros(pad);
        const std::uint8_t trailer[8] = {10, 2, static_cast<std::uint8_t>(pad), 0, 0, 0, 0, 0};
        w.writeBytes(trailer, sizeof trailer);
        w.writeBytes(Bytes(16, 0xEE));
    }
    const auto fragLength = static_cast<std::uint16_t>(w.size());
    w.patchU16LE(8, f.bigEndian ? static_cast<std::uint16_t>(fragLength >> 8 | fragLength << 8) : fragLength);
    return w.take();
}

std::uint32_t u32LE(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct Case {
    const char* name;
    std::vector<Fragment> fragments;
    std::vector<Step> steps;  // one per fragment
    Refusal refusal;          // after the last fragment
};

// `count` first fragments of calls 10, 11, ...
std::vector<Fragment> firsts(std::size_t count) {
    std::vector<Fragment> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({kFirst, static_cast<std::uint32_t>(10 + i)});
    return out;
}

template <typename... Parts>
std::vector<Fragment> join(const Parts&... parts) {
    std::vector<Fragment> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

std::vector<Step> steps(std::size_t count, Step step) { return std::vector<Step>(count, step); }

template <typename... Parts>
std::vector<Step> then(const Parts&... parts) {
    std::vector<Step> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

// Interleavings of calls with a bound of 1000 bytes of fragments (as
// received: 24 bytes of header each and the stub here) and kMaxOpenCalls
// calls: each fragment's answer, and every joined request is its own
// call's stubs in order under its own header.
TEST(RequestAssembly, FragmentSequences) {
    // Fragments without a stub count as what they are on the wire: 41 of
    // them after the first are 1008 bytes.
    const std::vector<Fragment> empties = join(std::vector<Fragment>{{kFirst, 5, 9, 0}},
                                               std::vector<Fragment>(41, Fragment{kMiddle, 5, 9, 0}));
    const Case cases[] = {
        {"one whole request", {{kWhole}}, {Step::Whole}, Refusal::None},
        {"first, middle, last", {{kFirst}, {kMiddle}, {kLast}}, {Step::Pending, Step::Pending, Step::Joined}, Refusal::None},
        {"two calls one after the other",
         {{kFirst}, {kLast}, {kFirst, 6}, {kLast, 6}, {kWhole, 7}},
         {Step::Pending, Step::Joined, Step::Pending, Step::Joined, Step::Whole},
         Refusal::None},
        {"two calls open, their fragments interleaved",
         {{kFirst, 5, 9, 100, 0x01}, {kFirst, 6, 9, 100, 0x02}, {kMiddle, 5, 9, 100, 0x03}, {kLast, 6, 9, 100, 0x04},
          {kLast, 5, 9, 100, 0x05}},
         {Step::Pending, Step::Pending, Step::Pending, Step::Joined, Step::Joined},
         Refusal::None},
        {"two calls of other operations open at once",
         {{kFirst, 5, 9}, {kFirst, 6, 4}, {kLast, 6, 4}, {kLast, 5, 9}},
         {Step::Pending, Step::Pending, Step::Joined, Step::Joined},
         Refusal::None},
        {"a whole request between the fragments of another goes on at once",
         {{kFirst}, {kWhole, 6, 4}, {kLast}},
         {Step::Pending, Step::Whole, Step::Joined},
         Refusal::None},
        {"as many calls open as the bound, then each joined",
         join(firsts(kMaxOpenCalls), std::vector<Fragment>{{kLast, 10}, {kFirst, 20}, {kLast, 13}}),
         then(steps(kMaxOpenCalls, Step::Pending), std::vector<Step>{Step::Joined, Step::Pending, Step::Joined}),
         Refusal::None},
        {"one call more than the bound",
         firsts(kMaxOpenCalls + 1),
         then(steps(kMaxOpenCalls, Step::Pending), std::vector<Step>{Step::Refused}),
         Refusal::TooManyCalls},
        {"over the byte bound with all open calls together",
         {{kFirst, 5, 9, 376}, {kFirst, 6, 9, 376}, {kMiddle, 5, 9, 176}, {kLast, 6, 9, 8}},
         {Step::Pending, Step::Pending, Step::Pending, Step::Refused},
         Refusal::TooLong},
        {"the byte bound exactly, and room again once a call is joined",
         {{kFirst, 5, 9, 376}, {kFirst, 6, 9, 376}, {kLast, 5, 9, 176}, {kMiddle, 6, 9, 376}, {kLast, 6, 9, 176}},
         {Step::Pending, Step::Pending, Step::Joined, Step::Pending, Step::Joined},
         Refusal::None},
        {"fragments without a stub count at their length", empties,
         then(steps(41, Step::Pending), std::vector<Step>{Step::Refused}), Refusal::TooLong},
        {"over the bound in one call", {{kFirst, 5, 9, 600}, {kMiddle, 5, 9, 600}}, {Step::Pending, Step::Refused},
         Refusal::TooLong},
        {"a call id reused by a first fragment while its call is open", {{kFirst}, {kFirst}},
         {Step::Pending, Step::Refused}, Refusal::CallIdInUse},
        {"a call id reused by a whole request while its call is open",
         {{kFirst, 6}, {kFirst}, {kWhole}},
         {Step::Pending, Step::Pending, Step::Refused},
         Refusal::CallIdInUse},
        {"a call id taken again once its call is joined",
         {{kFirst}, {kLast}, {kWhole}, {kFirst}, {kLast}},
         {Step::Pending, Step::Joined, Step::Whole, Step::Pending, Step::Joined},
         Refusal::None},
        {"a middle fragment without a first", {{kMiddle}}, {Step::Refused}, Refusal::NoFirstFragment},
        {"a last fragment without a first", {{kLast}}, {Step::Refused}, Refusal::NoFirstFragment},
        {"a fragment of a call that is not open while another is", {{kFirst}, {kMiddle, 6}},
         {Step::Pending, Step::Refused}, Refusal::NoFirstFragment},
        {"another opnum in the middle", {{kFirst}, {kMiddle, 5, 4}}, {Step::Pending, Step::Refused},
         Refusal::OtherOperation},
        {"another context in the middle",
         {{kFirst}, {kMiddle, 5, 9, 100, 0x11, 1}},
         {Step::Pending, Step::Refused},
         Refusal::OtherOperation},
        {"after a refusal a new call starts afresh",
         {{kFirst, 6}, {kMiddle}, {kFirst, 8}, {kLast, 8}, {kLast, 6}},
         {Step::Pending, Step::Refused, Step::Pending, Step::Joined, Step::Refused},
         Refusal::NoFirstFragment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestAssembly assembly(1000);
        ASSERT_EQ(c.fragments.size(), c.steps.size());
        std::map<std::uint32_t, Bytes> stubs;            // of each open call, as the model joins them
        std::map<std::uint32_t, std::size_t> received;  // the fragments' lengths
        for (std::size_t i = 0; i < c.fragments.size(); ++i) {
            const Fragment& f = c.fragments[i];
            const Bytes pdu = fragment(f);
            const Step step = assembly.add(pdu.data(), pdu.size());
            EXPECT_EQ(step, c.steps[i]) << "fragment " << i;
            if (step == Step::Refused) {
                stubs.clear();
                received.clear();
            } else if (step == Step::Pending || step == Step::Joined) {
                stubs[f.callId].insert(stubs[f.callId].end(), f.stubLength, f.fill);
                received[f.callId] += pdu.size();
            }
            if (step == Step::Joined) {
                const Bytes& joined = assembly.joined();
                ASSERT_GE(joined.size(), 24u);
                EXPECT_EQ(u32LE(joined, 12), f.callId) << "fragment " << i;
                EXPECT_EQ(joined[22] | joined[23] << 8, f.opnum);
                EXPECT_EQ(Bytes(joined.begin() + 24, joined.end()), stubs[f.callId]) << "fragment " << i;
                EXPECT_EQ(assembly.joinedLength(), received[f.callId]);
                stubs.erase(f.callId);
                received.erase(f.callId);
            }
            EXPECT_EQ(assembly.openCalls(), stubs.size()) << "fragment " << i;
            std::size_t kept = 0;
            for (const auto& [id, n] : received) kept += n;
            EXPECT_EQ(assembly.keptLength(), kept) << "fragment " << i;
        }
        EXPECT_EQ(assembly.refusal(), c.refusal);
        if (c.refusal != Refusal::None) EXPECT_FALSE(assembly.open()) << "nothing of a refused call is kept";
    }
}

// The stubs are joined behind the first fragment's header, without the
// padding, trailers and verifiers of the fragments.
TEST(RequestAssembly, JoinsThePlainStubsUnderOneHeader) {
    RequestAssembly assembly;
    const Fragment parts[] = {{kFirst, 7, 9, 4033, 0x01, 0, 9000, true},
                              {kMiddle, 7, 9, 4030, 0x02, 0, 4967, true},
                              {kLast, 7, 9, 937, 0x03, 0, 937, true}};
    Bytes expected;
    for (const auto& part : parts) {
        const Bytes pdu = fragment(part);
        const Step step = assembly.add(pdu.data(), pdu.size());
        EXPECT_EQ(step, part.flags == kLast ? Step::Joined : Step::Pending);
        expected.insert(expected.end(), part.stubLength, part.fill);
    }
    const Bytes& joined = assembly.joined();
    ASSERT_EQ(joined.size(), 24 + expected.size());
    EXPECT_EQ(joined[2], kPtypeRequest);
    EXPECT_EQ(joined[3], kWhole);
    EXPECT_EQ(joined[8] | joined[9] << 8, static_cast<int>(joined.size())) << "frag_length";
    EXPECT_EQ(joined[10] | joined[11] << 8, 0) << "auth_length";
    EXPECT_EQ(u32LE(joined, 12), 7u);
    EXPECT_EQ(u32LE(joined, 16), expected.size()) << "alloc_hint";
    EXPECT_EQ(joined[22] | joined[23] << 8, 9);
    EXPECT_EQ(Bytes(joined.begin() + 24, joined.end()), expected);
    Request request;
    EXPECT_EQ(readRequest(joined.data(), joined.size(), request), PduError::None);
}

// Over 64 KiB the joined request's frag_length cannot say its length: 0;
// a big-endian client's alloc_hint stays in its byte order.
TEST(RequestAssembly, ALongBigEndianRequest) {
    RequestAssembly assembly;
    for (int i = 0; i < 20; ++i) {
        Fragment part{i == 0 ? kFirst : i == 19 ? kLast : kMiddle, 3, 9, 4000, static_cast<std::uint8_t>(i)};
        part.bigEndian = true;
        const Bytes pdu = fragment(part);
        ASSERT_NE(assembly.add(pdu.data(), pdu.size()), Step::Refused) << i;
    }
    const Bytes& joined = assembly.joined();
    ASSERT_EQ(joined.size(), 24u + 80000);
    EXPECT_EQ(joined[8] | joined[9] << 8, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(joined[16] << 24 | joined[17] << 16 | joined[18] << 8 | joined[19]), 80000u);
    EXPECT_EQ(joined[22] << 8 | joined[23], 9) << "the opnum as the client wrote it";
}

// The joined request is in the first fragment's byte order, its alloc_hint
// too, whatever the representation of the last fragment.
TEST(RequestAssembly, TheJoinedHeaderKeepsTheFirstFragmentsByteOrder) {
    for (const bool firstBigEndian : {false, true}) {
        SCOPED_TRACE(firstBigEndian ? "big-endian first" : "little-endian first");
        RequestAssembly assembly;
        Fragment first{kFirst, 5, 9, 100}, last{kLast, 5, 9, 60};
        first.bigEndian = firstBigEndian;
        last.bigEndian = !firstBigEndian;
        const Bytes a = fragment(first), b = fragment(last);
        EXPECT_EQ(assembly.add(a.data(), a.size()), Step::Pending);
        ASSERT_EQ(assembly.add(b.data(), b.size()), Step::Joined);
        const Bytes& joined = assembly.joined();
        EXPECT_EQ(joined[4], a[4]) << "the data representation";
        Request request;
        ASSERT_EQ(readRequest(joined.data(), joined.size(), request), PduError::None);
        EXPECT_EQ(request.header.fragLength, 24 + 160);
        EXPECT_EQ(request.header.callId, 5u);
        EXPECT_EQ(request.allocHint, 160u);
        EXPECT_EQ(request.opnum, 9);
    }
}

// alloc_hint is a hint: a first fragment that announces 4 GiB makes no
// buffer larger than the bound.
TEST(RequestAssembly, AllocHintNeverAllocatesBeyondTheBound) {
    RequestAssembly assembly;
    Fragment first{kFirst};
    first.allocHint = 0xFFFFFFFF;
    const Bytes pdu = fragment(first);
    EXPECT_EQ(assembly.add(pdu.data(), pdu.size()), Step::Pending);
    EXPECT_LE(assembly.capacity(), 24 + kMaxJoinedStub);
    // A second call's alloc_hint reserves no more than what is left of the
    // bound its calls share.
    Fragment second{kFirst, 6, 9, 1000};
    second.allocHint = 0xFFFFFFFF;
    const Bytes more = fragment(second);
    EXPECT_EQ(assembly.add(more.data(), more.size()), Step::Pending);
    EXPECT_LE(assembly.capacity(), 2 * 24 + kMaxJoinedStub + 1000);
    // The bound holds exactly: fragments of the bound join, one byte more
    // does not.
    RequestAssembly bounded(248);
    const Bytes a = fragment({kFirst, 5, 9, 100}), b = fragment({kLast, 5, 9, 100}), c = fragment({kLast, 5, 9, 101});
    EXPECT_EQ(bounded.add(a.data(), a.size()), Step::Pending);
    EXPECT_EQ(bounded.add(b.data(), b.size()), Step::Joined);
    EXPECT_EQ(bounded.add(a.data(), a.size()), Step::Pending);
    EXPECT_EQ(bounded.add(c.data(), c.size()), Step::Refused);
    EXPECT_EQ(bounded.refusal(), Refusal::TooLong);
}

// Four calls that each announce 4 GiB, then fill the bound together in
// fragments taken in turn: the buffers of all of them never hold more than
// the bound (the first call's reservation leaves the others only what is
// left, and room a call reserved and did not use is given back when
// another needs it), and each call is joined whole.
TEST(RequestAssembly, FourCallsWithAHugeAllocHintReserveNoMoreThanTheBound) {
    RequestAssembly assembly;
    const std::size_t headers = kMaxOpenCalls * kRequestHeaderLength;
    std::vector<std::size_t> stubs(kMaxOpenCalls, 1000);
    std::size_t kept = 0;
    for (std::uint32_t call = 0; call < kMaxOpenCalls; ++call) {
        Fragment first{kFirst, 10 + call, 9, 1000, static_cast<std::uint8_t>(call)};
        first.allocHint = 0xFFFFFFFF;
        const Bytes pdu = fragment(first);
        ASSERT_EQ(assembly.add(pdu.data(), pdu.size()), Step::Pending);
        kept += pdu.size();
        EXPECT_LE(assembly.capacity(), kMaxJoinedStub + headers);
    }
    for (std::uint32_t call = 0;; call = (call + 1) % kMaxOpenCalls) {
        const Bytes pdu = fragment({kMiddle, 10 + call, 9, 4000, static_cast<std::uint8_t>(call)});
        if (kept + pdu.size() + kRequestHeaderLength > kMaxJoinedStub) break;  // room for a last fragment
        ASSERT_EQ(assembly.add(pdu.data(), pdu.size()), Step::Pending);
        kept += pdu.size();
        stubs[call] += 4000;
        ASSERT_LE(assembly.capacity(), kMaxJoinedStub + headers) << "with " << kept << " bytes kept";
    }
    EXPECT_GT(kept, kMaxJoinedStub - 4100 - kRequestHeaderLength);
    for (std::uint32_t call = 0; call < kMaxOpenCalls; ++call) {
        const Bytes last = fragment({kLast, 10 + call, 9, 0});
        ASSERT_EQ(assembly.add(last.data(), last.size()), Step::Joined);
        const Bytes& joined = assembly.joined();
        ASSERT_EQ(joined.size(), kRequestHeaderLength + stubs[call]);
        EXPECT_EQ(Bytes(joined.begin() + kRequestHeaderLength, joined.end()),
                  Bytes(stubs[call], static_cast<std::uint8_t>(call)));
    }
}

TEST(RequestAssembly, AnUnreadableFragmentIsRefused) {
    RequestAssembly assembly;
    const Bytes first = fragment({kFirst});
    EXPECT_EQ(assembly.add(first.data(), first.size()), Step::Pending);
    Bytes broken = fragment({kLast});
    broken[8] = static_cast<std::uint8_t>(broken[8] + 1);  // frag_length not the bytes received
    EXPECT_EQ(assembly.add(broken.data(), broken.size()), Step::Refused);
    EXPECT_EQ(assembly.refusal(), Refusal::Unreadable);
    EXPECT_FALSE(assembly.open());
    // A whole request is not looked at: the decoder of single requests answers it.
    Bytes whole = fragment({kWhole});
    whole[10] = 0xFF;  // an auth_length beyond the PDU
    EXPECT_EQ(assembly.add(whole.data(), whole.size()), Step::Whole);
}

}  // namespace
}  // namespace kwq
