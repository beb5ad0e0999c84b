// The fragments of one request joined into one (C706 12.6.4.9, MS-RPCE
// 3.3.1.5.2): a client's RPC runtime splits a request larger than its
// fragment size into request PDUs of one call id, the first with
// PFC_FIRST_FRAG, the last with PFC_LAST_FRAG, each with the whole request
// header. Each fragment passes the packet security on its own before it
// comes here (its stub is plain then); the stubs of the call are joined and
// the whole request goes on once.
//
// Bounded: one call at a time is joined (RPC runtimes do not interleave the
// fragments of two calls on one connection), and its joined stub is at most
// `maxStub` bytes; alloc_hint is only a hint and never makes the buffer
// larger than that. A fragment that breaks a rule is refused: the call
// being joined is dropped with it, and nothing of either is kept.
//
// A request in one PDU (both flags) while no call is open is not looked at:
// it goes on as it stands, so that whatever is wrong with it is found and
// answered where single requests are decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kwq::rpcpdu {

// The joined stub of one request may not exceed this: see the README.
constexpr std::size_t kMaxJoinedStub = 256 * 1024;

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
        NoFirstFragment,  // a middle or last fragment while no call is open
        FirstWhileOpen,   // a first fragment (or a whole request) while a call is open
        OtherCall,        // a fragment of another call id while a call is open
        OtherOperation,   // another opnum or presentation context than the first fragment's
        TooLong,          // the joined stub would exceed the bound
    };

    explicit RequestAssembly(std::size_t maxStub = kMaxJoinedStub) : maxStub_(maxStub) {}

    // One request PDU of `length` bytes (frag_length checked), its packet
    // security already done.
    Step add(const std::uint8_t* pdu, std::size_t length);
    Refusal refusal() const { return refusal_; }
    // After Joined: the whole request as one request PDU, the first
    // fragment's header (an object UUID kept) with both flags, no auth
    // trailer (auth_length 0), alloc_hint the joined stub's length in the
    // client's byte order and frag_length the PDU's length, or 0 when that
    // does not fit 16 bits.
    const std::vector<std::uint8_t>& joined() const { return joined_; }
    // Whether a call is being joined.
    bool open() const { return open_; }
    // Drops the call being joined (the buffer's memory is let go).
    void clear();

private:
    Step refuse(Refusal refusal);

    std::size_t maxStub_;
    bool open_ = false;
    Refusal refusal_ = Refusal::None;
    std::uint32_t callId_ = 0;
    std::uint16_t opnum_ = 0;
    std::uint16_t contextId_ = 0;
    std::size_t headerLength_ = 0;  // of the joined PDU: 24, or 40 with an object UUID
    std::vector<std::uint8_t> joined_;
};

const char* refusalText(RequestAssembly::Refusal refusal);

}  // namespace kwq::rpcpdu
