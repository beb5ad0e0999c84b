// TEST HELPER ONLY: an NTLM initiator (client side of MS-NLMP) that tests
// use to log on to the gateway's acceptor, over HTTP or RPC, raw or wrapped
// in SPNEGO. The gateway itself never initiates NTLM. It builds NEGOTIATE,
// takes the CHALLENGE, builds an NTLMv2 AUTHENTICATE with key exchange and
// MIC the way Windows and FreeRDP do, and then signs and seals like a
// client. Options let a test build the faulty messages it needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/secpkg/ntlmmessages.h"
#include "platform/secpkg/ntlmsession.h"
#include "platform/secpkg/sspi.h"

namespace kwq::platform::testing {

class NtlmTestClient {
public:
    enum class Response { NtlmV2, NtlmV1, LmOnly, Anonymous };

    struct Options {
        std::wstring user;
        std::wstring domain;
        std::wstring password;
        std::wstring workstation = L"TESTCLIENT";
        // FreeRDP's HTTP-context NEGOTIATE flags (with SEAL).
        std::uint32_t negotiateFlags = 0xE20882B7;
        bool spnego = false;
        // SPNEGO: list Kerberos before NTLM (so NTLM is not the first choice).
        bool spnegoKerberosFirst = false;
        bool sendMechListMic = true;
        bool sendMic = true;  // MsvAvFlags MIC bit and the MIC itself
        Response response = Response::NtlmV2;
        // Hidden inputs; random (or the clock) when not given.
        std::optional<std::array<std::uint8_t, 8>> clientChallenge;
        std::optional<std::array<std::uint8_t, 16>> randomSessionKey;
    };

    explicit NtlmTestClient(Options options);

    // The first token: NEGOTIATE, or a NegTokenInit carrying it.
    ntlm::Bytes firstToken();
    // Takes the server's answer (CHALLENGE, or a NegTokenResp), returns the
    // next token (AUTHENTICATE, or a NegTokenResp carrying it); nullopt when
    // the answer cannot be used. With SPNEGO and NTLM not first, the first
    // answer carries no CHALLENGE and the next token is the NEGOTIATE.
    std::optional<ntlm::Bytes> nextToken(const ntlm::Bytes& serverToken);
    // SPNEGO: checks the final NegTokenResp (accept-completed and, when we
    // sent one, the server's mechListMIC). Raw NTLM: true.
    bool finish(const ntlm::Bytes& serverToken);

    bool established() const { return session_.has_value(); }
    ntlm::NtlmSession& session() { return *session_; }
    const ntlm::Bytes& lastNegotiate() const { return negotiate_; }
    const ntlm::Bytes& lastChallenge() const { return challenge_; }
    const ntlm::Bytes& lastAuthenticate() const { return authenticate_; }

    // Client-side message protection over buffer lists (client-to-server
    // keys to send, server-to-client keys to check).
    SECURITY_STATUS makeSignature(SecBufferDesc* message) { return session_->makeSignature(message); }
    SECURITY_STATUS verifySignature(SecBufferDesc* message) { return session_->verifySignature(message); }
    SECURITY_STATUS encrypt(SecBufferDesc* message) { return session_->encrypt(message); }
    SECURITY_STATUS decrypt(SecBufferDesc* message) { return session_->decrypt(message); }

private:
    std::optional<ntlm::Bytes> authenticate(const ntlm::Bytes& challenge);

    Options options_;
    ntlm::Bytes negotiate_, challenge_, authenticate_;
    ntlm::Bytes mechTypesDer_;
    bool sentNegotiate_ = false;
    bool sentMechListMic_ = false;
    std::optional<ntlm::NtlmSession> session_;
};

}  // namespace kwq::platform::testing
