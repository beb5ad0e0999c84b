// NTLMv2 computations (MS-NLMP 3.3.2) and the session security of an
// established context with extended session security (MS-NLMP 3.4): signing
// and sealing keys, the RC4 handles and sequence counters of both
// directions, the MIC. Used by the acceptor and by the test client; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/accounts/ntcrypto.h"
#include "platform/secpkg/sspi.h"

namespace kwq::platform::ntlm {

using ntcrypto::Digest16;

// NTOWFv2 = HMAC_MD5(NT hash, UTF-16LE(Uppercase(user) ‖ domain)).
Digest16 ntowfv2(const Digest16& ntHash, const std::wstring& user, const std::wstring& domain);
// NTProofStr = HMAC_MD5(ResponseKeyNT, ServerChallenge ‖ temp).
Digest16 ntProofStr(const Digest16& responseKeyNt, const std::array<std::uint8_t, 8>& serverChallenge,
                    ntcrypto::ConstSpan temp);
// SessionBaseKey = HMAC_MD5(ResponseKeyNT, NTProofStr); KeyExchangeKey is the same for NTLMv2.
Digest16 sessionBaseKey(const Digest16& responseKeyNt, const Digest16& ntProof);
// MIC = HMAC_MD5(ExportedSessionKey, NEGOTIATE ‖ CHALLENGE ‖ AUTHENTICATE with
// the MIC bytes zeroed); the AUTHENTICATE is passed as received.
Digest16 computeMic(const Digest16& exportedSessionKey, ntcrypto::ConstSpan negotiate, ntcrypto::ConstSpan challenge,
                    ntcrypto::ConstSpan authenticate);

struct SessionKeys {
    Digest16 clientSigning, serverSigning, clientSealing, serverSealing;
};
// SIGNKEY and SEALKEY of MS-NLMP 3.4.5.2 and 3.4.5.3 (128, 56 or 40-bit).
SessionKeys deriveSessionKeys(const Digest16& exportedSessionKey, std::uint32_t negotiatedFlags);

class NtlmSession {
public:
    enum class Role { Client, Server };
    NtlmSession(Role role, const Digest16& exportedSessionKey, std::uint32_t negotiatedFlags);

    std::uint32_t flags() const { return flags_; }

    // The SSPI operations over a buffer list (see sspi.h for the rules).
    SECURITY_STATUS makeSignature(SecBufferDesc* message);
    SECURITY_STATUS verifySignature(SecBufferDesc* message);
    SECURITY_STATUS encrypt(SecBufferDesc* message);
    SECURITY_STATUS decrypt(SecBufferDesc* message);

    // The SPNEGO mechListMIC (GSS_GetMIC over the DER mechTypes list): made
    // with the sending and checked with the receiving direction. The RC4
    // state and the counter are put back afterwards, so the first message of
    // the context sees them fresh (MS-SPNG 3.2.5.1).
    std::array<std::uint8_t, 16> makeMechListMic(ntcrypto::ConstSpan data);
    bool verifyMechListMic(ntcrypto::ConstSpan data, ntcrypto::ConstSpan mic);

private:
    NtlmSession(const SessionKeys& keys, bool server, std::uint32_t negotiatedFlags);

    struct Direction {
        Direction(const Digest16& signingKey, const Digest16& sealingKey)
            : signing(signingKey), sealing(sealingKey) {}
        ntcrypto::HmacMd5 signing;  // keyed with SIGNKEY, copied for each message
        ntcrypto::Rc4 sealing;      // one key stream across all messages of this direction
        std::uint32_t sequence = 0;
    };
    SECURITY_STATUS protect(SecBufferDesc* message, bool seal);
    SECURITY_STATUS unprotect(SecBufferDesc* message, bool seal);
    std::array<std::uint8_t, 8> checksum(Direction& d, SecBufferDesc* message);

    std::uint32_t flags_;
    Direction send_;
    Direction receive_;
};

}  // namespace kwq::platform::ntlm
