// NDR transfer syntax 2.0 (C706 chapter 14) as the TsProxy interface uses
// it: 32-bit wire pointers, unique pointers, conformant and
// conformant-varying arrays, non-encapsulated unions. A reader and a writer
// each work on one RPC stub: alignment counts from the stub's first byte,
// whatever parameters come before the type being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace kwq::tsproxy {

using Bytes = std::vector<std::uint8_t>;

// The outcome of decoding or encoding: success, or the reason in plain text
// (the dispatcher logs it and answers the call with a fault).
class [[nodiscard]] WireStatus {
public:
    WireStatus() = default;
    static WireStatus failure(std::string text) {
        WireStatus s;
        s.failed_ = true;
        s.error_ = std::move(text);
        return s;
    }
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    bool failed_ = false;
    std::string error_;
};

// Referent id of the first non-null pointer a stub carries; every further
// one gets the next multiple of 4 in the order the pointers are written, as
// a MIDL-compiled stub numbers them. FreeRDP reads a CreateTunnel answer's
// consent message only when its referents are numbered this way.
constexpr std::uint32_t kFirstReferentId = 0x00020000;

// The referents of the pointers in one flat part (a struct with the structs
// embedded in it), read or written once that flat part is complete, in the
// order of their pointers; each referent comes with its own referents before
// the next one starts (the order of MIDL-compiled stubs).
class Deferred {
public:
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void run() {
        for (auto& step : steps_) step();
        steps_.clear();
    }

private:
    std::vector<std::function<void()>> steps_;
};

// Reads one stub. Integers follow the sender's data representation. The
// first failure (too few bytes, a count out of its range, a bad array or
// string header, an unknown union arm) marks the reader failed for good:
// every later read yields zero and reads nothing, so a count read after a
// failure sizes nothing; the caller checks ok() at the end.
class NdrReader {
public:
    NdrReader(const std::uint8_t* stub, std::size_t size, bool littleEndian = true)
        : in_(stub, size), littleEndian_(littleEndian) {}

    bool ok() const { return !failed_; }
    const std::string& error() const { return error_; }
    // Marks the reader failed; the first reason is kept.
    void fail(std::string text);

    void align(std::size_t n);
    // Integers, each aligned to its size first.
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    // n bytes as they stand (no alignment, no byte order).
    void raw(void* out, std::size_t n);

    // A unique pointer: true when a referent follows (a non-zero referent id).
    bool pointer();
    // A 32-bit (or 16-bit) count or size with an IDL range 0..max.
    std::uint32_t count(std::uint32_t max, const char* field);
    std::uint16_t count16(std::uint16_t max, const char* field);
    // A null array pointer is valid NDR, but not with a size that says the
    // array has elements.
    void checkAbsentArray(bool present, std::uint32_t size, const char* field);
    // The MaxCount of a conformant array, which must equal its size field.
    void conformance(std::uint32_t size, const char* field);
    // Fails unless `n` elements of at least `elementSize` bytes each can
    // still follow (checked before anything is sized by n).
    bool fits(std::uint64_t n, std::size_t elementSize, const char* field);

    // The referent of a [size_is(size)] byte array.
    Bytes byteArray(std::uint32_t size, const char* field);
    // The referent of a [string] wide string (a conformant varying array):
    // MaxCount (equal to `size` for [string, size_is(size)]), Offset 0,
    // ActualCount (at most MaxCount), then the units, the last of them the
    // terminating zero. The text ends at its first zero unit, as a C reader
    // of the string would see it.
    std::wstring string(const char* field, std::optional<std::uint32_t> size = std::nullopt);

private:
    bool need(std::size_t n);

    ByteReader in_;
    bool littleEndian_;
    bool failed_ = false;
    std::string error_;
};

// Writes one stub, little-endian. Values that the IDL does not allow (a
// count beyond its range, a text longer than its field) fail the writer;
// the caller checks ok() at the end.
class NdrWriter {
public:
    explicit NdrWriter(std::uint32_t firstReferentId = kFirstReferentId) : nextReferent_(firstReferentId) {}

    bool ok() const { return !failed_; }
    const std::string& error() const { return error_; }
    void fail(std::string text);

    std::size_t size() const { return out_.size(); }
    const Bytes& bytes() const { return out_.bytes(); }

    void align(std::size_t n) { out_.align(n); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void raw(const void* data, std::size_t n) { out_.writeBytes(data, n); }

    // A unique pointer: the next referent id, or 0 for a null pointer.
    void pointer(bool present);
    // A 32-bit (or 16-bit) count or size checked against its IDL range 0..max.
    void count(std::size_t value, std::uint32_t max, const char* field);
    void count16(std::size_t value, std::uint16_t max, const char* field);
    // As NdrReader::checkAbsentArray: a null array must have size 0.
    void checkAbsentArray(bool present, std::uint32_t size, const char* field);
    // The referent of a [size_is()] byte array.
    void byteArray(const Bytes& data);
    // The referent of a [string] wide string: MaxCount (`size` for
    // [string, size_is(size)], else the units with the terminating zero),
    // Offset 0, ActualCount, the UTF-16 units and the terminating zero.
    void string(const std::wstring& text, const char* field, std::optional<std::uint32_t> size = std::nullopt);

private:
    ByteWriter out_;
    std::uint32_t nextReferent_;
    bool failed_ = false;
    std::string error_;
};

// The referent of a pointer (or of a [ref] parameter): the type's alignment,
// its flat part (`readFlat` / `writeFlat` of the type), then the referents
// of the pointers in that flat part.
template <typename T>
void readReferent(NdrReader& r, std::size_t alignment, T& value) {
    if (!r.ok()) return;
    Deferred deferred;
    r.align(alignment);
    readFlat(r, value, deferred);
    deferred.run();
}

template <typename T>
void writeReferent(NdrWriter& w, std::size_t alignment, const T& value) {
    Deferred deferred;
    w.align(alignment);
    writeFlat(w, value, deferred);
    deferred.run();
}

}  // namespace kwq::tsproxy
