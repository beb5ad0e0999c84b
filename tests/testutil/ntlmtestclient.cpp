/*
 * NtlmTestClient plays the client side of an NTLM logon for tests, either bare or wrapped in
 * SPNEGO. firstToken builds NEGOTIATE, nextToken answers the server's CHALLENGE with AUTHENTICATE,
 * and finish judges the server's last token; they must be called in that order. With SPNEGO and
 * Kerberos listed first, nextToken takes one extra round to send NEGOTIATE. The raw NEGOTIATE,
 * CHALLENGE and AUTHENTICATE bytes and the DER mechanism list are kept for the MIC and the
 * mechListMIC. The session that signs these exists only after an NTLMv2 answer.
 */
#include "testutil/ntlmtestclient.h"

#include <cstring>

#include "common/textconv.h"
#include "platform/accounts/ntcrypto.h"
#include "platform/secpkg/ntlmacceptor.h"
#include "platform/secpkg/spnego.h"

namespace kwq::platform::testing {

using namespace ntlm;

namespace {
const spnego::Bytes kOidKerberos = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
}

NtlmTestClient::NtlmTestClient(Options options) : options_(std::move(options)) {}

// negotiate_ is set here for every mode, since the MIC in authenticate covers it. With SPNEGO,
// buildNegTokenInit also fills mechTypesDer_, which the mechListMIC later signs.
Bytes NtlmTestClient::firstToken() {
    negotiate_ = buildNegotiate(options_.negotiateFlags);
    if (!options_.spnego) {
        sentNegotiate_ = true;
        return negotiate_;
    }
    std::vector<spnego::Bytes> mechs;
    if (options_.spnegoKerberosFirst) mechs.push_back(kOidKerberos);
    mechs.push_back(spnego::kOidNtlm);
    // NTLM's NEGOTIATE rides along only when NTLM is the first choice.
    std::optional<Bytes> mechToken;
    // With Kerberos first, NEGOTIATE is held back and sentNegotiate_ stays false, so that
    // nextToken sends it once the server picks NTLM.
    if (!options_.spnegoKerberosFirst) {
        mechToken = negotiate_;
        sentNegotiate_ = true;
    }
    return spnego::buildNegTokenInit(mechs, mechToken, &mechTypesDer_);
}

std::optional<Bytes> NtlmTestClient::nextToken(const Bytes& serverToken) {
    // Bare NTLM: the server's token is the CHALLENGE itself. Under SPNEGO, any state other than
    // AcceptIncomplete ends the exchange with nullopt.
    if (!options_.spnego) return authenticate(serverToken);
    spnego::NegTokenResp in;
    if (!spnego::parseNegTokenResp(serverToken.data(), serverToken.size(), in)) return std::nullopt;
    if (in.negState != spnego::NegState::AcceptIncomplete) return std::nullopt;
    spnego::NegTokenResp out;
    // This is the extra round after a Kerberos-first offer. The server must have chosen NTLM, and
    // the reply carries only the NEGOTIATE that was held back.
    if (!sentNegotiate_) {
        if (in.supportedMech != spnego::kOidNtlm) return std::nullopt;
        sentNegotiate_ = true;
        out.responseToken = negotiate_;
        return spnego::buildNegTokenResp(out);
    }
    if (!in.responseToken) return std::nullopt;
    auto auth = authenticate(*in.responseToken);
    if (!auth) return std::nullopt;
    out.responseToken = std::move(*auth);
    if (options_.sendMechListMic) {
        // Signs the mechanism list with the session that authenticate just set up.
        const auto mic = session_->makeMechListMic(mechTypesDer_);
        out.mechListMic = Bytes(mic.begin(), mic.end());
        sentMechListMic_ = true;
    }
    return spnego::buildNegTokenResp(out);
}

bool NtlmTestClient::finish(const Bytes& serverToken) {
    // Bare NTLM succeeds only on an empty final token after an NTLMv2 answer, because only that
    // answer creates session_.
    if (!options_.spnego) return serverToken.empty() && session_.has_value();
    spnego::NegTokenResp in;
    if (!session_ || !spnego::parseNegTokenResp(serverToken.data(), serverToken.size(), in)) return false;
    if (in.negState != spnego::NegState::AcceptCompleted) return false;
    // The server's mechListMIC is required and checked only when this client sent one.
    if (!sentMechListMic_) return true;
    return in.mechListMic && session_->verifyMechListMic(mechTypesDer_, *in.mechListMic);
}

std::optional<Bytes> NtlmTestClient::authenticate(const Bytes& challengeBytes) {
    ChallengeMessage challenge;
    if (!parseChallenge(challengeBytes.data(), challengeBytes.size(), challenge)) return std::nullopt;
    // Keeps the raw CHALLENGE bytes, because the MIC covers them.
    challenge_ = challengeBytes;
    AvList serverAvs;
    if (!parseAvList(ByteReader(challenge.targetInfo), serverAvs)) return std::nullopt;

    const std::uint32_t flags = challenge.flags;
    // The server's UNICODE flag decides how the user, domain and workstation names are encoded:
    // UTF-16LE, or else narrowed single bytes.
    const bool unicode = flags & NTLMSSP_NEGOTIATE_UNICODE;
    auto encode = [unicode](const std::wstring& text) {
        if (unicode) return toUtf16le(text);
        const std::string oem = narrow16(text);
        return Bytes(oem.begin(), oem.end());
    };

    AuthenticateMessage auth;
    // The flags echo the server's CHALLENGE flags, not those sent in NEGOTIATE.
    auth.flags = flags;
    auth.version = {6, 1, 0xb1, 0x1d, 0, 0, 0, 0x0f};
    auth.workstation = encode(options_.workstation);

    std::array<std::uint8_t, 8> cc{};
    // A fixed client challenge or session key from the options makes the output repeatable;
    // without one, random bytes are used.
    if (options_.clientChallenge) cc = *options_.clientChallenge;
    else ntcrypto::randomBytes(cc.data(), cc.size());
    std::array<std::uint8_t, 16> randomKey{};
    if (options_.randomSessionKey) randomKey = *options_.randomSessionKey;
    else ntcrypto::randomBytes(randomKey.data(), randomKey.size());

    const auto ntHash = ntcrypto::ntHash(options_.password);
    const bool withMic = options_.sendMic && options_.response == Response::NtlmV2;
    Digest16 exportedKey{};

    switch (options_.response) {
    case Response::Anonymous:
        // Anonymous sends a single zero LM byte with no user or domain.
        auth.lmResponse = {0};
        auth.flags |= NTLMSSP_NEGOTIATE_ANONYMOUS;
        break;
    case Response::LmOnly:
        auth.user = encode(options_.user);
        auth.domain = encode(options_.domain);
        // LmOnly and NtlmV1 send fixed filler bytes, not computed responses, and create no
        // session.
        auth.lmResponse.assign(24, 0x11);
        break;
    case Response::NtlmV1:
        auth.user = encode(options_.user);
        auth.domain = encode(options_.domain);
        auth.lmResponse.assign(24, 0);
        auth.ntResponse.assign(24, 0x22);
        break;
    case Response::NtlmV2: {
        auth.user = encode(options_.user);
        auth.domain = encode(options_.domain);
        // The client's copy of the AV list: the server's pairs, then the MIC
        // flag, empty channel bindings and the target name (as FreeRDP does).
        AvList avs = serverAvs;
        std::uint64_t timestamp = fileTimeNow();
        // Takes the server's timestamp when it is exactly 8 bytes; otherwise the current file time
        // is used.
        if (const AvPair* ts = findAv(serverAvs, MsvAvTimestamp); ts && ts->value.size() == 8)
            ByteReader(ts->value).readU64LE(timestamp);
        if (withMic) {
            ByteWriter f;
            f.writeU32LE(MSV_AV_FLAG_MIC_PRESENT);
            avs.push_back({MsvAvFlags, f.bytes()});
        }
        avs.push_back({MsvAvChannelBindings, Bytes(16, 0)});
        avs.push_back({MsvAvTargetName, toUtf16le(L"HTTP/gateway")});
        // Blob layout: bytes 1 and 1, six zeros, the 8-byte timestamp, the 8-byte client
        // challenge, four zeros, the AV list, then four zeros. The NT response is the 16-byte
        // proof followed by this blob.
        ByteWriter temp;
        temp.writeU8(1);
        temp.writeU8(1);
        temp.writeZeros(6);
        temp.writeU64LE(timestamp);
        temp.writeBytes(cc.data(), cc.size());
        temp.writeZeros(4);
        temp.writeBytes(writeAvList(avs));
        temp.writeZeros(4);

        const auto responseKey = ntowfv2(ntHash, options_.user, options_.domain);
        const auto proof = ntProofStr(responseKey, challenge.serverChallenge, temp.bytes());
        auth.ntResponse.assign(proof.begin(), proof.end());
        auth.ntResponse.insert(auth.ntResponse.end(), temp.bytes().begin(), temp.bytes().end());
        // LMv2 response (MS-NLMP 3.3.2).
        const auto lm = ntcrypto::hmacMd5(responseKey, {challenge.serverChallenge, cc});
        auth.lmResponse.assign(lm.begin(), lm.end());
        auth.lmResponse.insert(auth.lmResponse.end(), cc.begin(), cc.end());

        const auto keyExchangeKey = sessionBaseKey(responseKey, proof);
        exportedKey = keyExchangeKey;
        // With KEY_EXCH and either SIGN or SEAL, the random key is sent encrypted under the base
        // key and becomes the exported key. Otherwise the base key itself is exported.
        if ((flags & NTLMSSP_NEGOTIATE_KEY_EXCH) && (flags & (NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL))) {
            auth.encryptedRandomSessionKey = ntcrypto::rc4Once(keyExchangeKey, randomKey);
            exportedKey = randomKey;
        }
        break;
    }
    }

    authenticate_ = buildAuthenticate(auth, withMic);
    // The MIC covers the finished AUTHENTICATE message, so it is computed after building and
    // copied in at kMicOffset.
    if (withMic) {
        const auto mic = computeMic(exportedKey, negotiate_, challenge_, authenticate_);
        std::memcpy(authenticate_.data() + kMicOffset, mic.data(), mic.size());
    }
    if (options_.response == Response::NtlmV2) session_.emplace(NtlmSession::Role::Client, exportedKey, flags);
    return authenticate_;
}

}  // namespace kwq::platform::testing
