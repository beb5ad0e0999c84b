/*
 * Runs the server half of an NTLM handshake as a small state machine. step passes the first
 * message to onNegotiate, which answers with a CHALLENGE and keeps the NEGOTIATE bytes, the
 * CHALLENGE bytes and the server challenge. The next message goes to onAuthenticate, which checks
 * the NTLMv2 proof against the account store. Every refusal goes through fail, which ends the
 * exchange and writes a log line. A successful AUTHENTICATE leaves a server-side NtlmSession keyed
 * with the exported session key and an access token for the account. Options left empty are filled
 * from defaultAcceptorOptions when the acceptor is built.
 */
#include "platform/secpkg/ntlmacceptor.h"

#include <chrono>

#include "common/log.h"
#include "common/logtext.h"
#include "common/logthrottle.h"
#include "common/textconv.h"
#include "platform/accounts/ntcrypto.h"
#include "platform/accounts/textcase.h"
#include "platform/system.h"

namespace kwq::platform::ntlm {
namespace {

auto logger() { return getLogger("NTLMSSP"); }

// Offered when the client asks for them (MS-NLMP 3.2.5.1.1). Never LM_KEY,
// 56 (128-bit keys only), DATAGRAM or anonymous.
constexpr std::uint32_t kEchoedFlags = NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL |
                                       NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_KEY_EXCH |
                                       NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_VERSION |
                                       NTLMSSP_NEGOTIATE_IDENTIFY;

// The Version field of the CHALLENGE: 10.0 build 20348, NTLM revision 15.
constexpr std::array<std::uint8_t, 8> kServerVersion = {10, 0, 0x7c, 0x4f, 0, 0, 0, 0x0f};

// NTLMv2_CLIENT_CHALLENGE: RespType, HiRespType, Reserved(6), TimeStamp(8),
// ChallengeFromClient(8), Reserved(4), then the AV pairs (MS-NLMP 2.2.2.7).
constexpr std::size_t kClientChallengeHeader = 28;
// The first 16 bytes of an NTLMv2 NT response are the proof; the rest is the client blob the proof
// covers.
constexpr std::size_t kNtProofSize = 16;

// AV pair texts are always UTF-16LE, whichever encoding the CHALLENGE chose for TargetName.
std::vector<std::uint8_t> avText(const std::wstring& text) { return toUtf16le(text); }

// Without Unicode the bytes are widened by widen16, not decoded as UTF-8.
std::wstring decodeText(const Bytes& bytes, bool unicode) {
    return unicode ? fromUtf16le(bytes) : widen16(std::string(bytes.begin(), bytes.end()));
}

}  // namespace

std::uint64_t fileTimeNow() {
    using namespace std::chrono;
    const auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Nanoseconds since 1970 divided by 100 give 100 ns ticks; the constant adds the 1601-to-1970
    // distance in the same ticks.
    return static_cast<std::uint64_t>(since1970 / 100) + 116444736000000000ull;
}

AcceptorOptions defaultAcceptorOptions() {
    AcceptorOptions o;
    // Each call builds its own store handle and reads the names afresh; serverChallenge draws 8
    // new random bytes on every call.
    o.accounts = AccountStore::machine();
    o.serverChallenge = [] {
        std::array<std::uint8_t, 8> c{};
        ntcrypto::randomBytes(c.data(), c.size());
        return c;
    };
    o.fileTimeNow = fileTimeNow;
    o.nbComputerName = fromUtf8(computerName());
    o.nbDomainName = o.nbComputerName;
    const std::string host = hostName();
    o.dnsComputerName = fromUtf8(host);
    const auto dot = host.find('.');
    // The DNS domain is everything after the first dot: "gw.corp.lan" gives "corp.lan". A host
    // without a dot is its own domain, and the NetBIOS domain is the computer name.
    o.dnsDomainName = fromUtf8(dot == std::string::npos ? host : host.substr(dot + 1));
    return o;
}

namespace {

// The address of a peer "a.b.c.d:port" or "[v6]:port", without its port.
std::string addressOf(const std::string& peer) {
    const auto colon = peer.rfind(':');
    if (colon == std::string::npos || (peer.front() == '[' && peer.find(']') > colon)) return peer;
    return peer.substr(0, colon);
}

}  // namespace

NtlmAcceptor::NtlmAcceptor(AcceptorOptions options) : options_(std::move(options)) {
    // The defaults are computed in full even when every option is given; only empty fields take
    // them.
    const auto defaults = defaultAcceptorOptions();
    if (!options_.accounts) options_.accounts = defaults.accounts;
    if (!options_.serverChallenge) options_.serverChallenge = defaults.serverChallenge;
    if (!options_.fileTimeNow) options_.fileTimeNow = defaults.fileTimeNow;
    if (options_.nbComputerName.empty()) options_.nbComputerName = defaults.nbComputerName;
    if (options_.nbDomainName.empty()) options_.nbDomainName = defaults.nbDomainName;
    if (options_.dnsComputerName.empty()) options_.dnsComputerName = defaults.dnsComputerName;
    if (options_.dnsDomainName.empty()) options_.dnsDomainName = defaults.dnsDomainName;
}

SECURITY_STATUS NtlmAcceptor::fail(SECURITY_STATUS status, const std::string& user, const char* reason, bool logon) {
    // With the state Failed and the session and token dropped, every later step returns
    // SEC_E_INVALID_HANDLE and the accessors expose nothing.
    state_ = State::Failed;
    session_.reset();
    token_.reset();
    const std::string peer = options_.peer.empty() ? std::string("an unknown address") : options_.peer;
    if (logon) {
        LOG4CPLUS_WARN(logger(), "NTLM logon" << (user.empty() ? "" : " of " + user) << " from " << peer
                                               << " refused: " << reason);
    } else {
        // Lines of clients that never answered a challenge share the strangers throttle, with the
        // reason as the line key.
        const auto strangers = PeerLogThrottles::strangers();
        KWQ_LOG_PEER_LINE_FOR(*strangers, reason, WARN, logger(), "NTLM logon from " << peer << " refused: " << reason);
    }
    return status;
}

SECURITY_STATUS NtlmAcceptor::step(const std::uint8_t* token, std::size_t size, Bytes& out) {
    out.clear();
    switch (state_) {
    case State::WaitNegotiate:
        return onNegotiate(token, size, out);
    case State::WaitAuthenticate: {
        // While an AUTHENTICATE is awaited, a token that parses as a NEGOTIATE restarts with a
        // fresh challenge and replaces the kept bytes. Anything else is handled as an
        // AUTHENTICATE, so garbage fails the exchange.
        NegotiateMessage again;
        if (parseNegotiate(token, size, again)) return onNegotiate(token, size, out);
        return onAuthenticate(token, size);
    }
    case State::Complete:
    case State::Failed:
        break;
    }
    // Complete and Failed both end here: one acceptor handles one exchange.
    return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS NtlmAcceptor::onNegotiate(const std::uint8_t* token, std::size_t size, Bytes& out) {
    NegotiateMessage negotiate;
    if (!parseNegotiate(token, size, negotiate))
        return fail(SEC_E_INVALID_TOKEN, "", "malformed NEGOTIATE message", false);
    const std::uint32_t asked = negotiate.flags;
    // NTLM, extended session security and at least one of Unicode or OEM are required. Otherwise
    // the client is refused before any challenge is sent, under the strangers throttle.
    if (!(asked & NTLMSSP_NEGOTIATE_NTLM) || !(asked & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY) ||
        !(asked & (NTLMSSP_NEGOTIATE_UNICODE | NTLM_NEGOTIATE_OEM)))
        return fail(SEC_E_LOGON_DENIED, "", "the client does not offer NTLMv2 with extended session security", false);

    const bool unicode = asked & NTLMSSP_NEGOTIATE_UNICODE;
    // Unicode wins when both are offered. TARGET_INFO, REQUEST_TARGET and TARGET_TYPE_SERVER are
    // always set.
    std::uint32_t flags = NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
                          NTLMSSP_NEGOTIATE_TARGET_INFO | NTLMSSP_REQUEST_TARGET | NTLMSSP_TARGET_TYPE_SERVER |
                          (unicode ? NTLMSSP_NEGOTIATE_UNICODE : NTLM_NEGOTIATE_OEM) | (asked & kEchoedFlags);

    ChallengeMessage challenge;
    challenge.flags = flags;
    challenge.serverChallenge = options_.serverChallenge();
    const std::string oemName = narrow16(options_.nbComputerName);
    challenge.targetName = unicode ? toUtf16le(options_.nbComputerName) : Bytes(oemName.begin(), oemName.end());
    ByteWriter timestamp;
    timestamp.writeU64LE(options_.fileTimeNow());
    // Both NetBIOS names (clients that sign need them), the DNS names and a
    // timestamp, which makes clients send a MIC; MsvAvEOL ends the list.
    challenge.targetInfo = writeAvList({{MsvAvNbDomainName, avText(options_.nbDomainName)},
                                        {MsvAvNbComputerName, avText(options_.nbComputerName)},
                                        {MsvAvDnsDomainName, avText(options_.dnsDomainName)},
                                        {MsvAvDnsComputerName, avText(options_.dnsComputerName)},
                                        {MsvAvTimestamp, timestamp.bytes()}});
    challenge.version = kServerVersion;

    // The NEGOTIATE is kept byte for byte and the CHALLENGE exactly as sent, because the MIC check
    // recomputes over both.
    negotiate_.assign(token, token + size);
    challenge_ = buildChallenge(challenge);
    serverChallenge_ = challenge.serverChallenge;
    challengeFlags_ = flags;
    out = challenge_;
    state_ = State::WaitAuthenticate;
    return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS NtlmAcceptor::onAuthenticate(const std::uint8_t* token, std::size_t size) {
    AuthenticateMessage auth;
    if (!parseAuthenticate(token, size, auth)) return fail(SEC_E_INVALID_TOKEN, "", "malformed AUTHENTICATE message");

    // A flag counts only when the CHALLENGE offered it and the AUTHENTICATE confirms it; KEY_EXCH
    // set by the client but never asked for in the NEGOTIATE is not negotiated.
    const std::uint32_t negotiated = challengeFlags_ & auth.flags;
    // The CHALLENGE chose the encoding of the names; the client follows it.
    const bool unicode = (challengeFlags_ & NTLMSSP_NEGOTIATE_UNICODE) != 0;
    const std::wstring user = decodeText(auth.user, unicode);
    const std::wstring domain = decodeText(auth.domain, unicode);
    // Names the client chose: cut in the line.
    const std::string who = loggedText(domain.empty() ? user : domain + L"\\" + user);

    // Classify the response (MS-NLMP 3.3): only NTLMv2 goes on.
    if (user.empty() && auth.ntResponse.empty()) return fail(SEC_E_LOGON_DENIED, who, "anonymous logon");
    if (auth.ntResponse.empty()) return fail(SEC_E_LOGON_DENIED, who, "LM response only");
    // A 24-byte NT response has the NTLMv1 shape.
    if (auth.ntResponse.size() == 24) return fail(SEC_E_LOGON_DENIED, who, "NTLMv1 response");
    // At least 16 + 28 + 4 = 48 bytes are needed: the proof, the blob header and a 4-byte
    // MsvAvEOL. Bytes 16 and 17, RespType and HiRespType, must both be 1.
    if (auth.ntResponse.size() < kNtProofSize + kClientChallengeHeader + 4 || auth.ntResponse[16] != 1 ||
        auth.ntResponse[17] != 1)
        return fail(SEC_E_LOGON_DENIED, who, "not an NTLMv2 response");
    // This is tested on the negotiated flags, so the client must confirm extended session security
    // in the AUTHENTICATE too.
    if (!(negotiated & NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY))
        return fail(SEC_E_LOGON_DENIED, who, "no extended session security");

    // The proof is the first 16 bytes; temp is the rest, whose AV list starts 28 bytes in.
    const ntcrypto::ConstSpan ntProof(auth.ntResponse.data(), kNtProofSize);
    const ntcrypto::ConstSpan temp(auth.ntResponse.data() + kNtProofSize, auth.ntResponse.size() - kNtProofSize);
    AvList clientAvs;
    ByteReader avReader;
    // The AV list must end with MsvAvEOL inside the blob.
    if (!ByteReader(temp.data, temp.size).sub(kClientChallengeHeader, temp.size - kClientChallengeHeader, avReader) ||
        !parseAvList(avReader, clientAvs))
        return fail(SEC_E_LOGON_DENIED, who, "malformed NTLMv2 response");
    // A MIC announced in the (signed) AV list must be there: 16 bytes at 72,
    // before any payload.
    const AvPair* avFlags = findAv(clientAvs, MsvAvFlags);
    std::uint32_t avFlagValue = 0;
    // An MsvAvFlags of any length other than 4 reads as 0, and no MIC is then expected.
    if (avFlags && avFlags->value.size() == 4) ByteReader(avFlags->value).readU32LE(avFlagValue);
    const bool micPresent = avFlagValue & MSV_AV_FLAG_MIC_PRESENT;
    // The token must reach 72 + 16 = 88 bytes, and no payload may start before byte 88, where it
    // would overlap the MIC.
    if (micPresent && (size < kMicOffset + kMicSize || auth.lowestPayloadOffset < kMicOffset + kMicSize))
        return fail(SEC_E_LOGON_DENIED, who, "MIC announced but missing");

    // Unknown users take the same path as a wrong password, against a hash
    // no account has.
    const auto account = options_.accounts->findAccount(domain, user);
    const Digest16 ntHash = account ? account->ntHash : Digest16{};
    Digest16 responseKey = ntowfv2(ntHash, user, domain);
    Digest16 proof = ntProofStr(responseKey, serverChallenge_, temp);
    // The comparison takes constant time, so a near miss cannot be told from a far one by timing.
    bool proofOk = ntcrypto::equalConstantTime(proof, ntProof);
    if (!proofOk && !domain.empty()) {
        // Some clients compute the response with an empty domain (MS-NLMP 3.3.2).
        responseKey = ntowfv2(ntHash, user, L"");
        proof = ntProofStr(responseKey, serverChallenge_, temp);
        proofOk = ntcrypto::equalConstantTime(proof, ntProof);
    }
    // An unknown account is refused only after the proofs were computed, and it is counted apart
    // from the per-account lockout.
    if (!account) {
        options_.accounts->recordUnknownAccountLogon();
        return fail(SEC_E_LOGON_DENIED, who, "unknown account");
    }
    // A locked account is refused like a wrong password, whatever the
    // password; failures count towards the lock, a match clears the count.
    switch (options_.accounts->recordLogonAttempt(*account, proofOk)) {
    case LogonVerdict::LockedOut: return fail(SEC_E_LOGON_DENIED, who, "account locked out");
    case LogonVerdict::WrongPassword: return fail(SEC_E_LOGON_DENIED, who, "wrong password");
    case LogonVerdict::Accepted: break;
    }

    // The key exchange key is the session base key derived from the response key and the proof.
    const Digest16 keyExchangeKey = sessionBaseKey(responseKey, proof);
    Digest16 exportedKey = keyExchangeKey;
    // With KEY_EXCH and signing or sealing, the client picks the session key: its 16-byte
    // EncryptedRandomSessionKey is RC4-decrypted under keyExchangeKey. Otherwise keyExchangeKey is
    // exported as it is.
    if ((negotiated & NTLMSSP_NEGOTIATE_KEY_EXCH) &&
        (negotiated & (NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_SEAL))) {
        if (auth.encryptedRandomSessionKey.size() != 16)
            return fail(SEC_E_LOGON_DENIED, who, "key exchange without a session key");
        const auto key = ntcrypto::rc4Once(keyExchangeKey, auth.encryptedRandomSessionKey);
        std::copy(key.begin(), key.end(), exportedKey.begin());
    }

    if (micPresent) {
        // The MIC is keyed with the exported key, so it can only be checked after the key
        // exchange. It covers the kept NEGOTIATE, the CHALLENGE as sent and the whole AUTHENTICATE
        // token.
        const auto mic = computeMic(exportedKey, negotiate_, challenge_, ntcrypto::ConstSpan(token, size));
        if (!ntcrypto::equalConstantTime(mic, ntcrypto::ConstSpan(token + kMicOffset, kMicSize)))
            return fail(SEC_E_LOGON_DENIED, who, "MIC does not match");
    }

    const std::uint32_t req = options_.contextReq;
    if (req & (ASC_REQ_INTEGRITY | ASC_REQ_CONFIDENTIALITY)) {
        // ASC_REQ_INTEGRITY alone needs SIGN, 128 and KEY_EXCH; ASC_REQ_CONFIDENTIALITY adds SEAL.
        // Flags the server offered but the client did not confirm do not count.
        const std::uint32_t needed = NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_KEY_EXCH |
                                     ((req & ASC_REQ_CONFIDENTIALITY) ? NTLMSSP_NEGOTIATE_SEAL : 0);
        if ((negotiated & needed) != needed)
            return fail(SEC_E_LOGON_DENIED, who, "signing with 128-bit keys and key exchange not negotiated");
    }

    // The token is built before the guest check because group membership is read from it. Refused
    // are the account named "Guest" in any case and any member of BUILTIN Guests.
    const auto guests = createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::BuiltinGuests));
    auto accessToken = std::make_shared<AccessToken>(options_.accounts->createToken(*account));
    if (equalsNoCase(account->name, L"Guest") || accessToken->hasGroup(*guests))
        return fail(SEC_E_LOGON_DENIED, who, "guest logons are not allowed");

    // The state changes only after every check, so a refused logon never exposes a session or
    // token.
    negotiatedFlags_ = negotiated;
    session_.emplace(NtlmSession::Role::Server, exportedKey, negotiated);
    token_ = std::move(accessToken);
    state_ = State::Complete;
    // An account that logs on again and again from one address is held to
    // its rate; a logon from another address has its own line.
    const auto accountLines = PeerLogThrottles::account(token_->user.sid.toString());
    const std::string peer = options_.peer.empty() ? std::string("an unknown address") : options_.peer;
    // The line key is the address without its port, so reconnects of one host from new source
    // ports share one line.
    KWQ_LOG_PEER_LINE_FOR(*accountLines, addressOf(peer), INFO, logger(),
                          "NTLM logon of " << toUtf8(token_->qualifiedName()) << " from " << peer);
    return SEC_E_OK;
}

}  // namespace kwq::platform::ntlm
