/*
 * Wraps OpenSSL 3 for the NT primitives. algorithms() fetches MD4 and RC4 from a private library
 * context and MD5 and HMAC from the default one, and every function below takes them from there.
 * HmacMd5 and Rc4 each hide one OpenSSL context behind a pimpl that frees it, and their copy
 * constructors duplicate that context so a copy resumes the same state. OpenSSL failures surface
 * through fail() as std::runtime_error.
 */
#include "platform/accounts/ntcrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

#include "common/textconv.h"

namespace kwq::platform::ntcrypto {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("NT crypto: ") + what); }

// The algorithms, fetched once. MD4 and RC4 come from a library context that
// has the legacy and the default provider loaded; MD5 and HMAC from the
// process's default context.
struct Algorithms {
    OSSL_LIB_CTX* legacyCtx = nullptr;
    EVP_MD* md4 = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_MAC* hmac = nullptr;
};

const Algorithms& algorithms() {
    static Algorithms algs;
    static std::once_flag once;
    // Concurrent first callers wait for one initialisation; if the lambda throws, call_once leaves
    // the flag unset and the next call runs it again.
    std::call_once(once, [] {
        algs.legacyCtx = OSSL_LIB_CTX_new();
        if (algs.legacyCtx == nullptr) fail("cannot create a library context");
        if (OSSL_PROVIDER_load(algs.legacyCtx, "legacy") == nullptr) fail("cannot load the legacy provider");
        if (OSSL_PROVIDER_load(algs.legacyCtx, "default") == nullptr) fail("cannot load the default provider");
        algs.md4 = EVP_MD_fetch(algs.legacyCtx, "MD4", nullptr);
        algs.rc4 = EVP_CIPHER_fetch(algs.legacyCtx, "RC4", nullptr);
        algs.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        algs.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    });
    // Checked on every call, so a fetch that returned null makes each later use throw rather than
    // pass OpenSSL a null algorithm.
    if (!algs.md4 || !algs.rc4 || !algs.md5 || !algs.hmac) fail("an algorithm is not available");
    return algs;
}

// Parts are hashed in order as one message: md5({a, b}) equals MD5 over a followed by b.
Digest16 digest(const EVP_MD* md, std::initializer_list<ConstSpan> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) fail("digest init");
    // Empty parts are skipped, so a null pointer with size zero never reaches OpenSSL.
    for (const auto& p : parts)
        if (p.size && EVP_DigestUpdate(ctx.get(), p.data, p.size) != 1) fail("digest update");
    Digest16 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) fail("digest final");
    return out;
}

}  // namespace

Digest16 md4(ConstSpan data) { return digest(algorithms().md4, {data}); }
Digest16 md5(std::initializer_list<ConstSpan> parts) { return digest(algorithms().md5, parts); }

struct HmacMd5::Impl {
    EVP_MAC_CTX* ctx = nullptr;
    ~Impl() { EVP_MAC_CTX_free(ctx); }
};

HmacMd5::HmacMd5(ConstSpan key) : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MAC_CTX_new(algorithms().hmac);
    if (impl_->ctx == nullptr) fail("HMAC context");
    // The parameter API takes a non-const char*, hence the array; length 0 lets OpenSSL measure
    // the string itself.
    char digestName[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // OpenSSL reads a null key pointer as no key given, so an empty key is passed as a valid
    // pointer with length zero.
    static const std::uint8_t emptyKey[1] = {0};
    if (EVP_MAC_init(impl_->ctx, key.size ? key.data : emptyKey, key.size, params) != 1) fail("HMAC init");
}

HmacMd5::~HmacMd5() = default;

HmacMd5::HmacMd5(const HmacMd5& other) : impl_(std::make_unique<Impl>()) {
    // The duplicate carries the key and all data fed so far.
    impl_->ctx = EVP_MAC_CTX_dup(other.impl_->ctx);
    if (impl_->ctx == nullptr) fail("HMAC copy");
}

void HmacMd5::update(ConstSpan data) {
    if (data.size && EVP_MAC_update(impl_->ctx, data.data, data.size) != 1) fail("HMAC update");
}

Digest16 HmacMd5::final() {
    Digest16 out{};
    std::size_t len = 0;
    if (EVP_MAC_final(impl_->ctx, out.data(), &len, out.size()) != 1 || len != out.size()) fail("HMAC final");
    return out;
}

Digest16 hmacMd5(ConstSpan key, std::initializer_list<ConstSpan> parts) {
    HmacMd5 mac(key);
    for (const auto& p : parts) mac.update(p);
    return mac.final();
}

struct Rc4::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
    Impl() : ctx(EVP_CIPHER_CTX_new()) {
        if (ctx == nullptr) fail("RC4 context");
    }
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

Rc4::Rc4() = default;

Rc4::Rc4(ConstSpan key) : impl_(std::make_unique<Impl>()) {
    const auto* cipher = algorithms().rc4;
    // RC4 keys vary in length: the cipher is selected first without a key so that its key length
    // can be set, and only then is the key loaded.
    if (EVP_EncryptInit_ex2(impl_->ctx, cipher, nullptr, nullptr, nullptr) != 1) fail("RC4 init");
    if (EVP_CIPHER_CTX_set_key_length(impl_->ctx, static_cast<int>(key.size)) != 1) fail("RC4 key length");
    if (EVP_EncryptInit_ex2(impl_->ctx, nullptr, key.data, nullptr, nullptr) != 1) fail("RC4 key");
}

Rc4::~Rc4() = default;

Rc4::Rc4(const Rc4& other) {
    if (other.impl_) {
        impl_ = std::make_unique<Impl>();
        if (EVP_CIPHER_CTX_copy(impl_->ctx, other.impl_->ctx) != 1) fail("RC4 copy");
    }
}

Rc4& Rc4::operator=(const Rc4& other) {
    if (this != &other) {
        // Copying into a temporary first means a failed copy throws before this object changes.
        Rc4 copy(other);
        impl_ = std::move(copy.impl_);
    }
    return *this;
}

Rc4::Rc4(Rc4&&) noexcept = default;
Rc4& Rc4::operator=(Rc4&&) noexcept = default;

void Rc4::apply(std::uint8_t* data, std::size_t size) {
    if (!impl_) fail("RC4 used without a key");
    while (size > 0) {
        // EVP_EncryptUpdate takes an int length, so data goes in pieces of at most 2^30 bytes;
        // 3·2^30+5 bytes take four calls, and the key stream runs on across them.
        const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
        int outLen = 0;
        if (EVP_EncryptUpdate(impl_->ctx, data, &outLen, data, chunk) != 1 || outLen != chunk) fail("RC4 update");
        data += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

Bytes rc4Once(ConstSpan key, ConstSpan data) {
    // Works on a copy; since RC4 is its own inverse, the same call also decrypts.
    Bytes out(data.data, data.data + data.size);
    Rc4 rc4(key);
    rc4.apply(out.data(), out.size());
    return out;
}

void randomBytes(std::uint8_t* out, std::size_t size) {
    if (size && RAND_bytes(out, static_cast<int>(size)) != 1) fail("no random bytes");
}

bool equalConstantTime(ConstSpan a, ConstSpan b) {
    // Unequal lengths return at once, so only the contents are compared in constant time; two
    // empty spans are equal without touching memory.
    if (a.size != b.size) return false;
    return a.size == 0 || CRYPTO_memcmp(a.data, b.data, a.size) == 0;
}

Digest16 ntHash(const std::wstring& password) {
    auto utf16 = toUtf16le(password);
    const auto h = md4(utf16);
    // Only the UTF-16LE copy is wiped, not the caller's string; "ab" hashes the four bytes 61 00
    // 62 00.
    OPENSSL_cleanse(utf16.data(), utf16.size());
    return h;
}

}  // namespace kwq::platform::ntcrypto
