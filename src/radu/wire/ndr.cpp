/*
 * Reads and writes the primitive NDR items: aligned integers, pointers, range-checked counts,
 * conformant byte arrays and conformant varying wide strings. The reader honours its byte-order
 * flag and checks every size against the bytes left. After its first failure it reads nothing more
 * and returns zeros and empty values. The writer always writes little-endian, numbers each
 * non-null pointer with a fresh referent id, and records its first failure while it goes on
 * writing.
 */
#include "radu/wire/ndr.h"

#include "common/textconv.h"

namespace kwq::tsproxy {
namespace {

std::string field(const char* name) { return std::string(name) + ": "; }

std::string outOfRange(const char* name, std::size_t value, std::uint32_t max) {
    return field(name) + std::to_string(value) + " is outside its range 0.." + std::to_string(max);
}

std::string absentArray(const char* name, std::uint32_t size) {
    return field(name) + "null pointer for an array of " + std::to_string(size);
}

}  // namespace

// ---- NdrReader ------------------------------------------------------------

void NdrReader::fail(std::string text) {
    // Only the first error is kept; failures that follow from it do not overwrite its message.
    if (failed_) return;
    failed_ = true;
    error_ = std::move(text);
}

bool NdrReader::need(std::size_t n) {
    // Once the reader has failed, every later read is skipped and returns 0, so callers can read
    // on and check ok() afterwards.
    if (failed_) return false;
    if (in_.canRead(n)) return true;
    fail("stub ends at byte " + std::to_string(in_.size()) + " where " + std::to_string(n) +
         " more bytes are needed at byte " + std::to_string(in_.position()));
    return false;
}

void NdrReader::align(std::size_t n) {
    // Pads up to the next multiple of n: at position 5 with n = 4, the pad is (4 - 1) % 4 = 3; at
    // position 8 it is 0.
    const std::size_t pad = (n - in_.position() % n) % n;
    if (need(pad)) in_.skip(pad);
}

std::uint16_t NdrReader::u16() {
    std::uint16_t v = 0;
    align(2);
    if (need(2)) in_.readU16(v, littleEndian_);
    return v;
}

std::uint32_t NdrReader::u32() {
    std::uint32_t v = 0;
    align(4);
    if (need(4)) in_.readU32(v, littleEndian_);
    return v;
}

std::uint64_t NdrReader::u64() {
    align(8);
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    if (littleEndian_) {
        in_.readU64LE(v);
    } else {
        // In big-endian order the high half comes first on the wire.
        std::uint32_t high = 0, low = 0;
        in_.readU32BE(high);
        in_.readU32BE(low);
        v = (static_cast<std::uint64_t>(high) << 32) | low;
    }
    return v;
}

void NdrReader::raw(void* out, std::size_t n) {
    if (need(n)) in_.readBytes(out, n);
}

bool NdrReader::pointer() { return u32() != 0; }

std::uint32_t NdrReader::count(std::uint32_t max, const char* name) {
    const std::uint32_t v = u32();
    // A value out of range fails the reader and gives 0, so nothing is sized from it.
    if (v <= max) return v;
    fail(outOfRange(name, v, max));
    return 0;
}

std::uint16_t NdrReader::count16(std::uint16_t max, const char* name) {
    const std::uint16_t v = u16();
    if (v <= max) return v;
    fail(outOfRange(name, v, max));
    return 0;
}

void NdrReader::checkAbsentArray(bool present, std::uint32_t size, const char* name) {
    if (!present && size != 0) fail(absentArray(name, size));
}

void NdrReader::conformance(std::uint32_t size, const char* name) {
    const std::uint32_t maxCount = u32();
    // MaxCount is compared only when it was actually read.
    if (ok() && maxCount != size)
        fail(field(name) + "MaxCount " + std::to_string(maxCount) + " differs from its size " + std::to_string(size));
}

bool NdrReader::fits(std::uint64_t n, std::size_t elementSize, const char* name) {
    if (failed_) return false;
    // Dividing the remaining bytes avoids overflowing a product. For example, with 7 bytes left
    // and 2-byte elements, 3 elements fit and 4 fail.
    if (n <= in_.remaining() / elementSize) return true;
    fail(field(name) + std::to_string(n) + " elements of " + std::to_string(elementSize) +
         " bytes do not fit in the " + std::to_string(in_.remaining()) + " bytes left");
    return false;
}

Bytes NdrReader::byteArray(std::uint32_t size, const char* name) {
    Bytes out;
    conformance(size, name);
    if (fits(size, 1, name)) in_.readBytes(out, size);
    return out;
}

std::wstring NdrReader::string(const char* name, std::optional<std::uint32_t> size) {
    const std::uint32_t maxCount = u32();
    const std::uint32_t offset = u32();
    const std::uint32_t actualCount = u32();
    // The header was incomplete; the reader has failed already.
    if (!ok()) return {};
    if (size && maxCount != *size) {
        fail(field(name) + "MaxCount " + std::to_string(maxCount) + " differs from its size " + std::to_string(*size));
    } else if (offset != 0) {
        fail(field(name) + "Offset " + std::to_string(offset) + " is not 0");
    } else if (actualCount > maxCount) {
        fail(field(name) + "ActualCount " + std::to_string(actualCount) + " exceeds MaxCount " +
             std::to_string(maxCount));
    } else if (actualCount == 0) {
        fail(field(name) + "string without its terminating zero");
    }
    // After any failure above, fits returns false, so an empty string never reaches units.back().
    if (!fits(actualCount, 2, name)) return {};
    std::u16string units(actualCount, u'\0');
    for (auto& unit : units) unit = static_cast<char16_t>(u16());
    if (units.back() != 0) {
        fail(field(name) + "string without its terminating zero");
        return {};
    }
    // The text ends at the first zero, so anything after an embedded zero is dropped.
    units.resize(units.find(u'\0'));
    return fromUtf16(units);
}

// ---- NdrWriter ------------------------------------------------------------

void NdrWriter::fail(std::string text) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(text);
}

void NdrWriter::u16(std::uint16_t v) {
    align(2);
    out_.writeU16LE(v);
}

void NdrWriter::u32(std::uint32_t v) {
    align(4);
    out_.writeU32LE(v);
}

void NdrWriter::u64(std::uint64_t v) {
    align(8);
    out_.writeU64LE(v);
}

void NdrWriter::pointer(bool present) {
    if (!present) {
        u32(0);
        return;
    }
    // Each non-null pointer gets its own referent id, 4 more than the one before.
    u32(nextReferent_);
    nextReferent_ += 4;
}

void NdrWriter::count(std::size_t value, std::uint32_t max, const char* name) {
    // The failure is recorded, and the value is written anyway, so the layout keeps its shape.
    if (value > max) fail(outOfRange(name, value, max));
    u32(static_cast<std::uint32_t>(value));
}

void NdrWriter::count16(std::size_t value, std::uint16_t max, const char* name) {
    if (value > max) fail(outOfRange(name, value, max));
    u16(static_cast<std::uint16_t>(value));
}

void NdrWriter::checkAbsentArray(bool present, std::uint32_t size, const char* name) {
    if (!present && size != 0) fail(absentArray(name, size));
}

void NdrWriter::byteArray(const Bytes& data) {
    // MaxCount is the array's size, which is what the reader's conformance check expects.
    u32(static_cast<std::uint32_t>(data.size()));
    raw(data.data(), data.size());
}

void NdrWriter::string(const std::wstring& text, const char* name, std::optional<std::uint32_t> size) {
    std::u16string units = toUtf16(text);
    units.push_back(u'\0');
    const std::size_t actualCount = units.size();
    // Without a given size, MaxCount equals ActualCount. For example, "ab" with size 3 writes 3, 0
    // and 3, then 6 bytes of units.
    const std::size_t maxCount = size ? *size : actualCount;
    if (actualCount > maxCount) {
        fail(field(name) + "a text of " + std::to_string(actualCount) + " units with its zero exceeds its size " +
             std::to_string(maxCount));
    }
    u32(static_cast<std::uint32_t>(maxCount));
    u32(0);
    u32(static_cast<std::uint32_t>(actualCount));
    // The three u32s leave the position even, so the 2-byte units need no extra alignment.
    for (char16_t unit : units) out_.writeU16LE(unit);
}

}  // namespace kwq::tsproxy
