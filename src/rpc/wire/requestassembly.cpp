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

void storeU16(std::uint8_t* at, std::uint16_t v, bool littleEndian) {
    at[littleEndian ? 0 : 1] = static_cast<std::uint8_t>(v);
    at[littleEndian ? 1 : 0] = static_cast<std::uint8_t>(v >> 8);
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
        case R::CallIdInUse: return "a new request with the call id of a request being joined";
        case R::OtherOperation: return "a fragment with another operation or context than its call's first";
        case R::TooManyCalls: return "more requests being joined at once than the gateway joins";
        case R::TooLong: return "requests longer than the gateway joins";
    }
    return "?";
}

void RequestAssembly::clear() {
    std::vector<Call>().swap(calls_);
    std::vector<std::uint8_t>().swap(joined_);
}

std::vector<std::uint8_t> RequestAssembly::takeJoined() {
    std::vector<std::uint8_t> joined;
    joined.swap(joined_);
    return joined;
}

std::size_t RequestAssembly::keptLength() const {
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.received;
    return n;
}

std::size_t RequestAssembly::capacity() const {
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.bytes.capacity();
    return n;
}

std::size_t RequestAssembly::unreserved() const {
    std::size_t reserved = 0;
    for (const auto& call : calls_) reserved += call.bytes.capacity() - call.headerLength;
    return maxStub_ - std::min(reserved, maxStub_);
}

void RequestAssembly::releaseSlack(const Call* except) {
    for (auto& call : calls_)
        if (&call != except && call.bytes.capacity() > call.bytes.size())
            std::vector<std::uint8_t>(call.bytes.begin(), call.bytes.end()).swap(call.bytes);
}

RequestAssembly::Call* RequestAssembly::find(std::uint32_t callId) {
    for (auto& call : calls_)
        if (call.callId == callId) return &call;
    return nullptr;
}

RequestAssembly::Step RequestAssembly::refuse(Refusal refusal) {
    clear();
    refusal_ = refusal;
    return Step::Refused;
}

RequestAssembly::Step RequestAssembly::add(const std::uint8_t* pdu, std::size_t length) {
    refusal_ = Refusal::None;
    std::vector<std::uint8_t>().swap(joined_);
    joinedLength_ = 0;
    Header header;
    if (readHeader(pdu, length, header) != PduError::None) return refuse(Refusal::Unreadable);
    const bool first = (header.pfcFlags & PFC_FIRST_FRAG) != 0;
    const bool last = (header.pfcFlags & PFC_LAST_FRAG) != 0;
    Call* call = find(header.callId);
    if (first && call != nullptr) return refuse(Refusal::CallIdInUse);
    if (first && last) return Step::Whole;
    if (!first && call == nullptr) return refuse(Refusal::NoFirstFragment);

    Request request;
    if (readRequest(pdu, length, request) != PduError::None) return refuse(Refusal::Unreadable);
    // The fragments count as received, headers, trailers and all: a
    // fragment without a stub is bytes the gateway received and keeps
    // counted until its call ends, as the receive window counts them.
    if (length > maxStub_ - std::min(keptLength(), maxStub_)) return refuse(Refusal::TooLong);
    if (first) {
        if (calls_.size() >= maxCalls_) return refuse(Refusal::TooManyCalls);
        // The first fragment's header (and object UUID) heads the joined
        // request; alloc_hint reserves at most what no other call has
        // reserved of the bound.
        const std::size_t room = unreserved();
        calls_.emplace_back();
        call = &calls_.back();
        call->callId = header.callId;
        call->opnum = request.opnum;
        call->contextId = request.contextId;
        call->headerLength = kRequestHeaderLength + (request.object ? kObjectLength : 0);
        call->bigEndian = header.bigEndian;
        call->bytes.reserve(call->headerLength + std::min<std::size_t>(request.allocHint, room));
        call->bytes.assign(pdu, pdu + call->headerLength);
    } else if (request.opnum != call->opnum || request.contextId != call->contextId) {
        return refuse(Refusal::OtherOperation);
    }
    // A buffer that must grow doubles, within what is not reserved; when
    // what is left does not hold its stub, the other calls give back what
    // they reserved and do not use. The joined stubs are never longer than
    // the fragments kept, so the buffers of all calls together never
    // reserve more than the bound, whatever alloc_hint said.
    const std::size_t need = call->bytes.size() + request.stubLength;
    if (need > call->bytes.capacity()) {
        const std::size_t capacity = call->bytes.capacity();
        if (need - capacity > unreserved()) releaseSlack(call);
        if (need - capacity > unreserved()) return refuse(Refusal::TooLong);
        call->bytes.reserve(std::max(need, std::min(2 * capacity, capacity + unreserved())));
    }
    call->bytes.insert(call->bytes.end(), pdu + request.stubOffset, pdu + request.stubOffset + request.stubLength);
    call->received += length;
    if (!last) return Step::Pending;

    joined_.swap(call->bytes);
    joinedLength_ = call->received;
    const std::size_t headerLength = call->headerLength;
    const bool bigEndian = call->bigEndian;
    calls_.erase(calls_.begin() + (call - calls_.data()));
    std::uint8_t* head = joined_.data();
    head[kFlagsOffset] = static_cast<std::uint8_t>(head[kFlagsOffset] | PFC_FIRST_FRAG | PFC_LAST_FRAG);
    const std::size_t total = joined_.size();
    // In the byte order of the header they go into (the first fragment's).
    storeU16(head + kFragLengthOffset, total <= 0xFFFF ? static_cast<std::uint16_t>(total) : 0, !bigEndian);
    storeU16(head + kAuthLengthOffset, 0, !bigEndian);
    storeU32(head + kAllocHintOffset, static_cast<std::uint32_t>(total - headerLength), !bigEndian);
    return Step::Joined;
}

}  // namespace kwq::rpcpdu
