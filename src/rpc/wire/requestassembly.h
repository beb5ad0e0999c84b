// The fragments of requests joined into whole requests (C706 12.6.4.9,
// MS-RPCE 3.3.1.5.2): a client's RPC runtime splits a request larger than
// its fragment size into request PDUs of one call id, the first with
// PFC_FIRST_FRAG, the last with PFC_LAST_FRAG, each with the whole request
// header. Each fragment passes the packet security on its own before it
// comes here (its stub is plain then); the stubs of the call are joined and
// the whole request goes on once.
//
// The gateway's bind_ack offers concurrent multiplexing, so the fragments
// of several calls may interleave: they are joined per call id. Bounded:
// at most `maxCalls` calls are open at once, and the fragments of all open
// calls together, as received (headers, trailers and verifiers with their
// stubs, as the receive window counts them), are at most `maxStub` bytes;
// the buffers of all open calls together never reserve more stub than
// that, whatever alloc_hint says (it is only a hint: a first fragment
// reserves at most what is left of the bound, and room reserved and not
// used is given back when another call needs it). A
// fragment that breaks a rule is refused: every open call is dropped with
// it, and nothing of them is kept (the connection ends).
//
// A request in one PDU (both flags) is not looked at beyond its call id:
// it goes on as it stands at once, between the fragments of other calls
// too, so that whatever is wrong with it is found and answered where single
// requests are decoded. A call id may not be taken again while its call is
// open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kwq::rpcpdu {

// The fragments of all open calls together (as received) may not exceed
// this, nor may more calls than this be open at once: see the README.
constexpr std::size_t kMaxJoinedStub = 256 * 1024;
constexpr std::size_t kMaxOpenCalls = 4;

class RequestAssembly {
public:
    enum class Step {
        Whole,    // a request in one PDU: it goes on unchanged
        Pending,  // a fragment taken; more of the call is to come
        Joined,   // the last fragment: joined() holds the whole request
        Refused,  // a fragment against the rules: refusal() says which
    };
    enum class Refusal {
        None,
        Unreadable,       // a fragment whose request header or lengths cannot be read
        NoFirstFragment,  // a middle or last fragment of a call that is not open
        CallIdInUse,      // a first fragment (or a whole request) with the call id of an open call
        OtherOperation,   // another opnum or presentation context than the first fragment's
        TooManyCalls,     // a first fragment while the most calls are open
        TooLong,          // the fragments kept would exceed the bound
    };

    explicit RequestAssembly(std::size_t maxStub = kMaxJoinedStub, std::size_t maxCalls = kMaxOpenCalls)
        : maxStub_(maxStub), maxCalls_(maxCalls) {}

    // One request PDU of `length` bytes (frag_length checked), its packet
    // security already done.
    Step add(const std::uint8_t* pdu, std::size_t length);
    Refusal refusal() const { return refusal_; }
    // After Joined: the whole request as one request PDU, the first
    // fragment's header (an object UUID kept) with both flags, no auth
    // trailer (auth_length 0), alloc_hint the joined stub's length in the
    // client's byte order and frag_length the PDU's length, or 0 when that
    // does not fit 16 bits. Kept until the next add() or takeJoined().
    const std::vector<std::uint8_t>& joined() const { return joined_; }
    std::vector<std::uint8_t> takeJoined();
    // After Joined: the bytes all fragments of the joined call took as
    // received (the lengths given to add()).
    std::size_t joinedLength() const { return joinedLength_; }
    // Whether a call is being joined, and how many.
    bool open() const { return !calls_.empty(); }
    std::size_t openCalls() const { return calls_.size(); }
    // Of the open calls: the bytes of their fragments as received, and
    // the memory their buffers take.
    std::size_t keptLength() const;
    std::size_t capacity() const;
    // Drops every open call (the buffers' memory is let go).
    void clear();

private:
    struct Call {
        std::uint32_t callId = 0;
        std::uint16_t opnum = 0;
        std::uint16_t contextId = 0;
        std::size_t headerLength = 0;  // of the joined PDU: 24, or 40 with an object UUID
        bool bigEndian = false;        // the first fragment's integer representation
        std::size_t received = 0;      // the fragments' lengths
        std::vector<std::uint8_t> bytes;
    };
    Step refuse(Refusal refusal);
    Call* find(std::uint32_t callId);
    // The other calls' buffers shrink to what they hold.
    void releaseSlack(const Call* except);
    // Of the bound, what no open call's buffer has room for yet.
    std::size_t unreserved() const;

    std::size_t maxStub_;
    std::size_t maxCalls_;
    Refusal refusal_ = Refusal::None;
    std::vector<Call> calls_;
    std::vector<std::uint8_t> joined_;
    std::size_t joinedLength_ = 0;
};

const char* refusalText(RequestAssembly::Refusal refusal);

}  // namespace kwq::rpcpdu
