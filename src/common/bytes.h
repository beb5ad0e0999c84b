// Bounds-checked reading and writing of wire formats. Every read returns
// whether it succeeded; a failed read leaves the reader where it was, and a
// message whose read fails is discarded by its codec. Bounds are tested
// without adding offset and length, so no peer value can overflow them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kwq {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit ByteReader(const std::vector<std::uint8_t>& data) : data_(data.data()), size_(data.size()) {}

    std::size_t size() const { return size_; }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return size_ - pos_; }
    const std::uint8_t* data() const { return data_; }
    const std::uint8_t* current() const { return data_ + pos_; }

    bool canRead(std::size_t n) const { return n <= size_ - pos_; }
    bool seek(std::size_t pos) {
        if (pos > size_) return false;
        pos_ = pos;
        return true;
    }
    bool skip(std::size_t n) {
        if (!canRead(n)) return false;
        pos_ += n;
        return true;
    }
    // Moves to the next multiple of `alignment` (counted from the start).
    bool align(std::size_t alignment) {
        const std::size_t pad = (alignment - pos_ % alignment) % alignment;
        return skip(pad);
    }

    bool readU8(std::uint8_t& v) { return readLE(v); }
    bool readU16LE(std::uint16_t& v) { return readLE(v); }
    bool readU32LE(std::uint32_t& v) { return readLE(v); }
    bool readU64LE(std::uint64_t& v) { return readLE(v); }
    bool readU16BE(std::uint16_t& v) { return readBE(v); }
    bool readU32BE(std::uint32_t& v) { return readBE(v); }
    bool readU16(std::uint16_t& v, bool littleEndian) { return littleEndian ? readLE(v) : readBE(v); }
    bool readU32(std::uint32_t& v, bool littleEndian) { return littleEndian ? readLE(v) : readBE(v); }

    bool readBytes(void* out, std::size_t n) {
        if (!canRead(n)) return false;
        if (n) std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool readBytes(std::vector<std::uint8_t>& out, std::size_t n) {
        if (!canRead(n)) return false;
        out.assign(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return true;
    }
    // A view of n bytes at the current position, consumed.
    bool readSpan(const std::uint8_t*& out, std::size_t n) {
        if (!canRead(n)) return false;
        out = data_ + pos_;
        pos_ += n;
        return true;
    }
    // A reader over [offset, offset + length) of the whole buffer (a payload
    // given by offset and length); the position of this reader is unchanged.
    bool sub(std::size_t offset, std::size_t length, ByteReader& out) const {
        if (offset > size_ || length > size_ - offset) return false;
        out = ByteReader(data_ + offset, length);
        return true;
    }

private:
    template <typename T>
    bool readLE(T& v) {
        if (!canRead(sizeof(T))) return false;
        T r = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(static_cast<T>(data_[pos_ + i]) << (8 * i));
        v = r;
        pos_ += sizeof(T);
        return true;
    }
    template <typename T>
    bool readBE(T& v) {
        if (!canRead(sizeof(T))) return false;
        T r = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) r = static_cast<T>((r << 8) | data_[pos_ + i]);
        v = r;
        pos_ += sizeof(T);
        return true;
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
};

class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { buf_.reserve(reserve); }

    std::size_t size() const { return buf_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return buf_; }
    std::vector<std::uint8_t> take() { return std::move(buf_); }

    void writeU8(std::uint8_t v) { buf_.push_back(v); }
    void writeU16LE(std::uint16_t v) { writeLE(v); }
    void writeU32LE(std::uint32_t v) { writeLE(v); }
    void writeU64LE(std::uint64_t v) { writeLE(v); }
    void writeU16BE(std::uint16_t v) { writeBE(v); }
    void writeU32BE(std::uint32_t v) { writeBE(v); }
    void writeBytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        buf_.insert(buf_.end(), p, p + n);
    }
    void writeBytes(const std::vector<std::uint8_t>& data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
    void writeZeros(std::size_t n) { buf_.insert(buf_.end(), n, 0); }
    // Pads with zeros to the next multiple of `alignment` (counted from the start).
    void align(std::size_t alignment) { writeZeros((alignment - buf_.size() % alignment) % alignment); }

    // Overwrites bytes already written (lengths known only at the end).
    void patchU16LE(std::size_t pos, std::uint16_t v) {
        buf_.at(pos + 1);
        buf_[pos] = static_cast<std::uint8_t>(v);
        buf_[pos + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void patchU32LE(std::size_t pos, std::uint32_t v) {
        buf_.at(pos + 3);
        for (int i = 0; i < 4; ++i) buf_[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

private:
    template <typename T>
    void writeLE(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    template <typename T>
    void writeBE(T v) {
        for (std::size_t i = sizeof(T); i-- > 0;) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    std::vector<std::uint8_t> buf_;
};

}  // namespace kwq
