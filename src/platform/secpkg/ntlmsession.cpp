/*
 * Derives the NTLMv2 proof, session-base and MIC values with HMAC-MD5, and signs, verifies, seals
 * and unseals SSPI buffer lists for an established context. Each direction keeps its own signing
 * MAC, RC4 key stream and sequence counter: protect works on the sending side and unprotect on the
 * receiving side. A successful call uses up key-stream bytes and advances the counter, so the
 * peers must process messages in the same order. protect takes the checksum before sealing and
 * unprotect unseals before checking; the mechListMIC helpers reuse these paths and then put the
 * state back.
 */
#include "platform/secpkg/ntlmsession.h"

#include <cstring>

#include "common/bytes.h"
#include "common/textconv.h"
#include "platform/accounts/textcase.h"
#include "platform/secpkg/ntlmmessages.h"

namespace kwq::platform::ntlm {
namespace {

using ntcrypto::ConstSpan;

// Four bytes of version 1, then the 8-byte checksum, then the 4-byte sequence number.
constexpr std::size_t kSignatureSize = 16;

ConstSpan magic(const char* text) {
    // The trailing NUL is part of the MD5 input (MS-NLMP 3.4.5.2).
    return ConstSpan(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text) + 1);
}

// Attribute bits such as the read-only flags are masked off so the type compares directly.
std::uint32_t bufferType(const SecBuffer& b) { return b.BufferType & ~SECBUFFER_ATTRMASK; }
bool isReadOnly(const SecBuffer& b) { return b.BufferType & (SECBUFFER_READONLY | SECBUFFER_READONLY_WITH_CHECKSUM); }
std::uint8_t* bytesOf(const SecBuffer& b) { return static_cast<std::uint8_t*>(b.pvBuffer); }

// The signature buffer, or null when there is none or it is too small.
SecBuffer* tokenBuffer(SecBufferDesc* message) {
    // Only the first SECBUFFER_TOKEN is looked at; if it is short or null the result is null even
    // when a later token buffer would fit.
    for (std::uint32_t i = 0; i < message->cBuffers; ++i) {
        SecBuffer& b = message->pBuffers[i];
        if (bufferType(b) == SECBUFFER_TOKEN) return (b.cbBuffer >= kSignatureSize && b.pvBuffer) ? &b : nullptr;
    }
    return nullptr;
}

bool dataBuffersValid(const SecBufferDesc* message) {
    for (std::uint32_t i = 0; i < message->cBuffers; ++i) {
        const SecBuffer& b = message->pBuffers[i];
        // A zero-length data buffer may have a null pointer; a non-empty one may not.
        if (bufferType(b) == SECBUFFER_DATA && b.cbBuffer != 0 && b.pvBuffer == nullptr) return false;
    }
    return true;
}

void sealDataBuffers(ntcrypto::Rc4& rc4, SecBufferDesc* message) {
    for (std::uint32_t i = 0; i < message->cBuffers; ++i) {
        SecBuffer& b = message->pBuffers[i];
        // Read-only data buffers stay plaintext and take no key-stream bytes, although checksum
        // still covers them.
        if (bufferType(b) == SECBUFFER_DATA && !isReadOnly(b)) rc4.apply(bytesOf(b), b.cbBuffer);
    }
}

}  // namespace

Digest16 ntowfv2(const Digest16& ntHash, const std::wstring& user, const std::wstring& domain) {
    // Only the user name is uppercased; the domain is appended as given, and the whole string is
    // then encoded.
    const auto text = toUtf16le(upperCase(user) + domain);
    return ntcrypto::hmacMd5(ntHash, {text});
}

Digest16 ntProofStr(const Digest16& responseKeyNt, const std::array<std::uint8_t, 8>& serverChallenge,
                    ConstSpan temp) {
    return ntcrypto::hmacMd5(responseKeyNt, {serverChallenge, temp});
}

Digest16 sessionBaseKey(const Digest16& responseKeyNt, const Digest16& ntProof) {
    return ntcrypto::hmacMd5(responseKeyNt, {ntProof});
}

Digest16 computeMic(const Digest16& exportedSessionKey, ConstSpan negotiate, ConstSpan challenge,
                    ConstSpan authenticate) {
    ntcrypto::HmacMd5 mac(exportedSessionKey);
    mac.update(negotiate);
    mac.update(challenge);
    // A message shorter than 88 bytes has no room for a MIC field and is hashed whole. Otherwise
    // bytes 72 to 87 are hashed as zeros: a 100-byte message gives 72 bytes, 16 zeros, then the
    // last 12 bytes.
    if (authenticate.size < kMicOffset + kMicSize) {
        mac.update(authenticate);
    } else {
        static const std::uint8_t zeros[kMicSize] = {};
        mac.update(ConstSpan(authenticate.data, kMicOffset));
        mac.update(ConstSpan(zeros, kMicSize));
        mac.update(ConstSpan(authenticate.data + kMicOffset + kMicSize, authenticate.size - kMicOffset - kMicSize));
    }
    return mac.final();
}

SessionKeys deriveSessionKeys(const Digest16& key, std::uint32_t flags) {
    SessionKeys k;
    k.clientSigning = ntcrypto::md5({key, magic("session key to client-to-server signing key magic constant")});
    k.serverSigning = ntcrypto::md5({key, magic("session key to server-to-client signing key magic constant")});
    // NEGOTIATE_128 wins when both strength flags are set. Only the sealing keys are shortened;
    // the signing keys always use all 16 bytes.
    std::size_t sealLen = 5;  // 40-bit
    if (flags & NTLMSSP_NEGOTIATE_128) sealLen = 16;
    else if (flags & NTLMSSP_NEGOTIATE_56) sealLen = 7;
    const ConstSpan sealKey(key.data(), sealLen);
    k.clientSealing = ntcrypto::md5({sealKey, magic("session key to client-to-server sealing key magic constant")});
    k.serverSealing = ntcrypto::md5({sealKey, magic("session key to server-to-client sealing key magic constant")});
    return k;
}

NtlmSession::NtlmSession(Role role, const Digest16& exportedSessionKey, std::uint32_t negotiatedFlags)
    : NtlmSession(deriveSessionKeys(exportedSessionKey, negotiatedFlags), role == Role::Server, negotiatedFlags) {}

// A server sends with the server-to-client keys and receives with the client-to-server keys; a
// client does the reverse.
NtlmSession::NtlmSession(const SessionKeys& k, bool server, std::uint32_t negotiatedFlags)
    : flags_(negotiatedFlags),
      send_(server ? k.serverSigning : k.clientSigning, server ? k.serverSealing : k.clientSealing),
      receive_(server ? k.clientSigning : k.serverSigning, server ? k.clientSealing : k.serverSealing) {}

// HMAC_MD5(SigningKey, SeqNum ‖ every data buffer)[0..7] (MS-NLMP 3.4.4.2).
std::array<std::uint8_t, 8> NtlmSession::checksum(Direction& d, SecBufferDesc* message) {
    ntcrypto::HmacMd5 mac(d.signing);
    ByteWriter seq;
    // The counter goes in as 4 little-endian bytes ahead of every data buffer, read-only ones
    // included, in buffer order.
    seq.writeU32LE(d.sequence);
    mac.update(seq.bytes());
    for (std::uint32_t i = 0; i < message->cBuffers; ++i) {
        const SecBuffer& b = message->pBuffers[i];
        if (bufferType(b) == SECBUFFER_DATA) mac.update(ConstSpan(bytesOf(b), b.cbBuffer));
    }
    const auto full = mac.final();
    std::array<std::uint8_t, 8> sum{};
    // Only the first 8 of the 16 HMAC bytes are kept.
    std::memcpy(sum.data(), full.data(), sum.size());
    return sum;
}

SECURITY_STATUS NtlmSession::protect(SecBufferDesc* message, bool seal) {
    SecBuffer* token = message ? tokenBuffer(message) : nullptr;
    // Nothing is changed on this path: no key stream is used and no counter is advanced.
    if (token == nullptr || !dataBuffersValid(message)) return SEC_E_INVALID_TOKEN;
    // Checksum over the plaintext first, then the data, then the checksum,
    // all from the one running key stream (MS-NLMP 3.4.3); the checksum is
    // sealed whenever keys were exchanged, also when only signing.
    auto sum = checksum(send_, message);
    if (seal) sealDataBuffers(send_.sealing, message);
    // This runs after the data is sealed, so the checksum is encrypted with the key-stream bytes
    // that follow the data.
    if (flags_ & NTLMSSP_NEGOTIATE_KEY_EXCH) send_.sealing.apply(sum.data(), sum.size());

    ByteWriter sig(kSignatureSize);
    sig.writeU32LE(1);
    sig.writeBytes(sum.data(), sum.size());
    sig.writeU32LE(send_.sequence);
    std::memcpy(token->pvBuffer, sig.bytes().data(), kSignatureSize);
    // The token buffer is cut to exactly 16 bytes even when the caller supplied more.
    token->cbBuffer = kSignatureSize;
    for (std::uint32_t i = 0; i < message->cBuffers; ++i)
        if (bufferType(message->pBuffers[i]) == SECBUFFER_PADDING) message->pBuffers[i].cbBuffer = 0;
    ++send_.sequence;
    return SEC_E_OK;
}

SECURITY_STATUS NtlmSession::unprotect(SecBufferDesc* message, bool seal) {
    SecBuffer* token = message ? tokenBuffer(message) : nullptr;
    if (token == nullptr || !dataBuffersValid(message)) return SEC_E_INVALID_TOKEN;
    // The token is at least 16 bytes (tokenBuffer checked), so all three reads stay in range.
    ByteReader sig(bytesOf(*token), kSignatureSize);
    std::uint32_t version = 0, sequence = 0;
    std::array<std::uint8_t, 8> received{};
    sig.readU32LE(version);
    sig.readBytes(received.data(), received.size());
    sig.readU32LE(sequence);

    // Keep what a failed check must put back: the key stream and the
    // ciphertext.
    const ntcrypto::Rc4 savedStream = receive_.sealing;
    std::vector<Bytes> savedData;
    if (seal) {
        for (std::uint32_t i = 0; i < message->cBuffers; ++i) {
            const SecBuffer& b = message->pBuffers[i];
            // Only buffers that get unsealed are saved, in buffer order, which is the order the
            // restore loop below walks.
            if (bufferType(b) == SECBUFFER_DATA && !isReadOnly(b))
                savedData.emplace_back(bytesOf(b), bytesOf(b) + b.cbBuffer);
        }
        sealDataBuffers(receive_.sealing, message);
    }
    // The expected checksum uses the counter this side expects, not the one in the token, so a
    // wrong sequence number also makes the checksums differ.
    auto expected = checksum(receive_, message);
    if (flags_ & NTLMSSP_NEGOTIATE_KEY_EXCH) receive_.sealing.apply(expected.data(), expected.size());
    const bool sumOk = ntcrypto::equalConstantTime(expected, received);
    // The counter advances only when version, checksum and sequence all match.
    if (version == 1 && sumOk && sequence == receive_.sequence) {
        ++receive_.sequence;
        return SEC_E_OK;
    }
    // Rewinding the key stream lets a rejected message leave later messages decryptable.
    receive_.sealing = savedStream;
    if (seal) {
        std::size_t k = 0;
        for (std::uint32_t i = 0; i < message->cBuffers; ++i) {
            const SecBuffer& b = message->pBuffers[i];
            if (bufferType(b) == SECBUFFER_DATA && !isReadOnly(b)) {
                // An empty saved buffer is skipped so that memcpy is never handed a null source.
                if (!savedData[k].empty()) std::memcpy(b.pvBuffer, savedData[k].data(), savedData[k].size());
                ++k;
            }
        }
    }
    // Example: if 3 is expected and the token says 5 with version 1, the result is
    // SEC_E_OUT_OF_SEQUENCE; a bad version or checksum with the right sequence gives
    // SEC_E_MESSAGE_ALTERED.
    return (version == 1 && sequence != receive_.sequence) ? SEC_E_OUT_OF_SEQUENCE : SEC_E_MESSAGE_ALTERED;
}

SECURITY_STATUS NtlmSession::makeSignature(SecBufferDesc* message) { return protect(message, false); }
SECURITY_STATUS NtlmSession::verifySignature(SecBufferDesc* message) { return unprotect(message, false); }
SECURITY_STATUS NtlmSession::encrypt(SecBufferDesc* message) { return protect(message, true); }
SECURITY_STATUS NtlmSession::decrypt(SecBufferDesc* message) { return unprotect(message, true); }

std::array<std::uint8_t, 16> NtlmSession::makeMechListMic(ConstSpan data) {
    const ntcrypto::Rc4 savedStream = send_.sealing;
    const auto savedSequence = send_.sequence;
    std::array<std::uint8_t, 16> mic{};
    SecBuffer buffers[2];
    // Marking the data read-only keeps protect from writing into the caller's const bytes.
    buffers[0] = {static_cast<std::uint32_t>(data.size), SECBUFFER_DATA | SECBUFFER_READONLY,
                  const_cast<std::uint8_t*>(data.data)};
    buffers[1] = {static_cast<std::uint32_t>(mic.size()), SECBUFFER_TOKEN, mic.data()};
    SecBufferDesc desc{2, buffers};
    protect(&desc, false);
    // Restoring the stream and the counter makes the MIC leave no trace on the sending direction.
    send_.sealing = savedStream;
    send_.sequence = savedSequence;
    return mic;
}

bool NtlmSession::verifyMechListMic(ConstSpan data, ConstSpan mic) {
    // Anything other than 16 bytes fails before the receiving state is touched.
    if (mic.size != kSignatureSize) return false;
    std::array<std::uint8_t, 16> copy{};
    // The token buffer needs a mutable pointer, so the MIC is checked from a local copy.
    std::memcpy(copy.data(), mic.data, copy.size());
    const ntcrypto::Rc4 savedStream = receive_.sealing;
    const auto savedSequence = receive_.sequence;
    SecBuffer buffers[2];
    buffers[0] = {static_cast<std::uint32_t>(data.size), SECBUFFER_DATA | SECBUFFER_READONLY,
                  const_cast<std::uint8_t*>(data.data)};
    buffers[1] = {static_cast<std::uint32_t>(copy.size()), SECBUFFER_TOKEN, copy.data()};
    SecBufferDesc desc{2, buffers};
    const bool ok = unprotect(&desc, false) == SEC_E_OK;
    // The state is put back whether the check passed or failed.
    receive_.sealing = savedStream;
    receive_.sequence = savedSequence;
    return ok;
}

}  // namespace kwq::platform::ntlm
