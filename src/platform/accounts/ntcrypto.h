// The hash and cipher primitives of NT authentication (MS-NLMP 3.3, 3.4):
// MD4, MD5, HMAC-MD5 and RC4, from OpenSSL 3. MD5 and HMAC-MD5 come from the
// default provider; MD4 and RC4 exist only in the legacy provider, which is
// loaded into a library context of its own so that the TLS code of the
// program keeps the default configuration untouched.
//
// A failure of OpenSSL itself (provider missing, allocation failure) throws
// std::runtime_error; no function here fails on its input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kwq::platform::ntcrypto {

using Bytes = std::vector<std::uint8_t>;
using Digest16 = std::array<std::uint8_t, 16>;

// A piece of input given by pointer and length (no copy).
struct ConstSpan {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ConstSpan() = default;
    ConstSpan(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    ConstSpan(const Bytes& b) : data(b.data()), size(b.size()) {}  // NOLINT: implicit on purpose
    template <std::size_t N>
    ConstSpan(const std::array<std::uint8_t, N>& a) : data(a.data()), size(N) {}  // NOLINT
};

Digest16 md4(ConstSpan data);
Digest16 md5(std::initializer_list<ConstSpan> parts);
Digest16 hmacMd5(ConstSpan key, std::initializer_list<ConstSpan> parts);

// Incremental HMAC-MD5, for checksums over a list of buffers. A copy goes
// on from the state of the original: a keyed instance copied for each
// message spares the key set-up and the digest look-up per message.
class HmacMd5 {
public:
    explicit HmacMd5(ConstSpan key);
    ~HmacMd5();
    HmacMd5(const HmacMd5& other);
    HmacMd5& operator=(const HmacMd5&) = delete;
    void update(ConstSpan data);
    Digest16 final();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An RC4 key stream that runs on across calls (the "handle" of MS-NLMP
// 3.4.5.3). Copyable, so that a caller can save and restore its state.
class Rc4 {
public:
    Rc4();
    explicit Rc4(ConstSpan key);
    ~Rc4();
    Rc4(const Rc4& other);
    Rc4& operator=(const Rc4& other);
    Rc4(Rc4&&) noexcept;
    Rc4& operator=(Rc4&&) noexcept;
    bool valid() const { return impl_ != nullptr; }
    // Applies the next data.size bytes of the key stream in place.
    void apply(std::uint8_t* data, std::size_t size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One-shot RC4 with a fresh schedule (RC4K of MS-NLMP).
Bytes rc4Once(ConstSpan key, ConstSpan data);

// Cryptographically strong random bytes.
void randomBytes(std::uint8_t* out, std::size_t size);

// Comparison in constant time for equal lengths.
bool equalConstantTime(ConstSpan a, ConstSpan b);

// NT hash of a password: MD4 over its UTF-16LE form (MS-NLMP 3.3.1 NTOWFv1).
Digest16 ntHash(const std::wstring& password);

}  // namespace kwq::platform::ntcrypto
