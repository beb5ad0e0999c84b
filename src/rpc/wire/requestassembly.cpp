#include "rpc/wire/requestassembly.h"

#include <algorithm>

#include "rpc/wire/rpcpdu.h"

namespace kwq::rpcpdu {

namespace {

constexpr std::size_t kFlagsOffset = 3;
constexpr std::size_t kFragLengthOffset = 8;
constexpr std::size_t kAuthLengthOffset = 10;
constexpr std::size_t kAllocHintOffset = 16;
constexpr std::size_t kObjectLength = 16;

void storeU16LE(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void storeU32(std::uint8_t* at, std::uint32_t v, bool littleEndian) {
    for (int i = 0; i < 4; ++i) at[littleEndian ? i : 3 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

const char* refusalText(RequestAssembly::Refusal refusal) {
    using R = RequestAssembly::Refusal;
    switch (refusal) {
        case R::None: return "none";
        case R::Unreadable: return "a request fragment that cannot be read";
        case R::NoFirstFragment: return "a request fragment without a first fragment";
        case R::FirstWhileOpen: return "a new request while the fragments of another are being joined";
        case R::OtherCall: return "a fragment of another call while the fragments of one are being joined";
        case R::OtherOperation: return "a fragment with another operation or context than its call's first";
        case R::TooLong: return "a request longer than the gateway joins";
    }
    return "?";
}

void RequestAssembly::clear() {
    open_ = false;
    std::vector<std::uint8_t>().swap(joined_);
}

RequestAssembly::Step RequestAssembly::refuse(Refusal refusal) {
    clear();
    refusal_ = refusal;
    return Step::Refused;
}

RequestAssembly::Step RequestAssembly::add(const std::uint8_t* pdu, std::size_t length) {
    refusal_ = Refusal::None;
    Header header;
    if (readHeader(pdu, length, header) != PduError::None) return refuse(Refusal::Unreadable);
    const bool first = (header.pfcFlags & PFC_FIRST_FRAG) != 0;
    const bool last = (header.pfcFlags & PFC_LAST_FRAG) != 0;
    if (first && last && !open_) return Step::Whole;
    if (first && open_) return refuse(Refusal::FirstWhileOpen);
    if (!first && !open_) return refuse(Refusal::NoFirstFragment);

    Request request;
    if (readRequest(pdu, length, request) != PduError::None) return refuse(Refusal::Unreadable);
    if (first) {
        // The first fragment's header (and object UUID) heads the joined
        // request; alloc_hint reserves at most the bound.
        open_ = true;
        callId_ = header.callId;
        opnum_ = request.opnum;
        contextId_ = request.contextId;
        headerLength_ = kRequestHeaderLength + (request.object ? kObjectLength : 0);
        joined_.clear();
        joined_.reserve(headerLength_ + std::min<std::size_t>(request.allocHint, maxStub_));
        joined_.assign(pdu, pdu + headerLength_);
    } else if (header.callId != callId_) {
        return refuse(Refusal::OtherCall);
    } else if (request.opnum != opnum_ || request.contextId != contextId_) {
        return refuse(Refusal::OtherOperation);
    }
    if (request.stubLength > maxStub_ - (joined_.size() - headerLength_)) return refuse(Refusal::TooLong);
    joined_.insert(joined_.end(), pdu + request.stubOffset, pdu + request.stubOffset + request.stubLength);
    if (!last) return Step::Pending;

    open_ = false;
    std::uint8_t* head = joined_.data();
    head[kFlagsOffset] = static_cast<std::uint8_t>(head[kFlagsOffset] | PFC_FIRST_FRAG | PFC_LAST_FRAG);
    const std::size_t total = joined_.size();
    storeU16LE(head + kFragLengthOffset, total <= 0xFFFF ? static_cast<std::uint16_t>(total) : 0);
    storeU16LE(head + kAuthLengthOffset, 0);
    storeU32(head + kAllocHintOffset, static_cast<std::uint32_t>(total - headerLength_), !header.bigEndian);
    return Step::Joined;
}

}  // namespace kwq::rpcpdu
