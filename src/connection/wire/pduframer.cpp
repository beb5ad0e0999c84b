/*
 * Frames one PDU at a time: feed collects the 16-byte common header in the framer's own array,
 * checks its integer format and frag_length, asks the target for a buffer, copies the header in
 * and fills the rest straight into that buffer. filled_, fragLength_, body_ and done_ carry the
 * state between calls, and a call after an ending status starts over through reset.
 */
#include "connection/wire/pduframer.h"

#include <algorithm>
#include <cstring>

namespace kwq {

IntegerFormat integerFormatOf(const std::uint8_t* header) {
    switch (header[4] >> 4) {
        case 0: return IntegerFormat::BigEndian;
        case 1: return IntegerFormat::LittleEndian;
        default: return IntegerFormat::Reserved;
    }
}

std::uint16_t fragLengthOf(const std::uint8_t* header) {
    if (integerFormatOf(header) == IntegerFormat::BigEndian)
        return static_cast<std::uint16_t>((header[8] << 8) | header[9]);
    return static_cast<std::uint16_t>(header[8] | (header[9] << 8));
}

void PduFramer::reset() {
    body_ = nullptr;
    filled_ = 0;
    fragLength_ = 0;
    done_ = false;
}

PduFramer::Result PduFramer::feed(const std::uint8_t* data, std::size_t size, PduTarget& target) {
    if (done_) reset();
    Result result;
    if (filled_ < kPduHeaderLength) {
        const std::size_t n = std::min(size, kPduHeaderLength - filled_);
        if (n > 0) std::memcpy(header_.data() + filled_, data, n);
        filled_ += n;
        result.consumed = n;
        if (filled_ < kPduHeaderLength) return result;
        if (integerFormatOf(header_.data()) == IntegerFormat::Reserved) {
            done_ = true;
            result.status = Status::BadRepresentation;
            return result;
        }
        const std::uint16_t fragLength = fragLengthOf(header_.data());
        if (fragLength < kPduHeaderLength) {
            fragLength_ = fragLength;
            done_ = true;
            result.status = Status::BadLength;
            return result;
        }
        std::uint8_t* body = nullptr;
        try {
            body = target.reserve(fragLength);
        } catch (...) {
            // Undoes this call's header bytes, so a retry with the same data takes them again and
            // asks the target once more.
            filled_ -= n;  // as before the call
            throw;
        }
        std::memcpy(body, header_.data(), kPduHeaderLength);
        body_ = body;
        fragLength_ = fragLength;
    }
    // Example: fragLength 100, a 40-byte chunk of which 16 went to the header gives min(24, 84) =
    // 24 body bytes, filled_ 40.
    const std::size_t n = std::min(size - result.consumed, static_cast<std::size_t>(fragLength_) - filled_);
    if (n > 0) std::memcpy(body_ + filled_, data + result.consumed, n);
    filled_ += n;
    result.consumed += n;
    if (filled_ == fragLength_) {
        done_ = true;
        result.status = Status::Complete;
    }
    return result;
}

}  // namespace kwq
