// Framing of connection-oriented RPC PDUs (C706 12.6.1) out of a byte
// stream: the 16-byte common header, whose frag_length counts the whole PDU,
// then the rest of the PDU. Bytes may arrive split anywhere; the framer
// takes them in as they come and tells how far it got. No I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kwq {

constexpr std::size_t kPduHeaderLength = 16;

// The integer format of a common header's data representation (C706
// 14.1, the high four bits of byte 4): 0 big-endian, 1 little-endian, the
// rest reserved. `header` must hold at least 5 bytes.
enum class IntegerFormat { BigEndian, LittleEndian, Reserved };
IntegerFormat integerFormatOf(const std::uint8_t* header);

// frag_length of a common header: bytes 8 and 9 in the byte order its data
// representation declares (little-endian for a reserved format). `header`
// must hold at least 10 bytes.
std::uint16_t fragLengthOf(const std::uint8_t* header);

// Where a framed PDU goes. Asked once per PDU, when its header is complete,
// for a buffer of at least `fragLength` bytes; the framer copies the header
// and then the rest of the PDU into it. May throw (a failed growth); the
// framer then stays where it was.
class PduTarget {
public:
    virtual std::uint8_t* reserve(std::uint16_t fragLength) = 0;

protected:
    ~PduTarget() = default;
};

class PduFramer {
public:
    enum class Status {
        NeedMore,  // every byte given was taken; the PDU is not complete yet
        Complete,  // the PDU is complete in the target; `consumed` bytes were taken
        BadLength, // the header claims a frag_length below 16: no PDU can be framed
        BadRepresentation,  // the header declares a reserved integer format: its length cannot be read
    };
    struct Result {
        Status status = Status::NeedMore;
        std::size_t consumed = 0;
    };

    // Takes bytes of the current PDU from [data, data + size), never more
    // than the PDU still needs. After Complete, BadLength or
    // BadRepresentation the framer starts a new PDU with the next call.
    Result feed(const std::uint8_t* data, std::size_t size, PduTarget& target);

    // Drops a partly framed PDU.
    void reset();

    // The header is complete (so a failure from here on is in the body).
    bool headerComplete() const { return filled_ >= kPduHeaderLength; }
    // frag_length of the PDU being framed (also the one refused with
    // BadLength); 0 until its header is complete.
    std::uint16_t fragLength() const { return fragLength_; }

private:
    std::array<std::uint8_t, kPduHeaderLength> header_{};
    std::uint8_t* body_ = nullptr;  // the target's buffer once the header is complete
    std::size_t filled_ = 0;        // bytes of the current PDU taken so far
    std::uint16_t fragLength_ = 0;
    bool done_ = false;             // the last call ended a PDU (or failed)
};

}  // namespace kwq
