// The server side of an NTLM exchange (MS-NLMP 3.2.5): NEGOTIATE in,
// CHALLENGE out, AUTHENTICATE in, verified against the account store. Only
// NTLMv2 responses with extended session security are accepted. Time, server
// challenge and names are options, so tests reproduce exact bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accounts/accounts.h"
#include "platform/secpkg/ntlmmessages.h"
#include "platform/secpkg/ntlmsession.h"
#include "platform/secpkg/sspi.h"

namespace kwq::platform::ntlm {

struct AcceptorOptions {
    std::shared_ptr<AccountStore> accounts;  // required
    // The 8-byte server challenge of each CHALLENGE (default: random).
    std::function<std::array<std::uint8_t, 8>()> serverChallenge;
    // The MsvAvTimestamp (FILETIME; default: the clock).
    std::function<std::uint64_t()> fileTimeNow;
    // TargetName and the names of TargetInfo (defaults: the computer name
    // for both NetBIOS names, the host name and its domain part for DNS).
    std::wstring nbComputerName, nbDomainName, dnsComputerName, dnsDomainName;
    // ASC_REQ_* of the caller: integrity and confidentiality demand signing
    // (sealing) with 128-bit keys and key exchange.
    std::uint32_t contextReq = 0;
    std::string peer;  // the client's address, for log lines only
};

// The options with every default filled in (accounts: the machine's store).
AcceptorOptions defaultAcceptorOptions();

// FILETIME of now: 100 ns units since 1601-01-01 UTC.
std::uint64_t fileTimeNow();

class NtlmAcceptor {
public:
    explicit NtlmAcceptor(AcceptorOptions options);

    // One step: SEC_I_CONTINUE_NEEDED with the CHALLENGE in `out` after a
    // NEGOTIATE; SEC_E_OK after a valid AUTHENTICATE; SEC_E_INVALID_TOKEN for
    // a malformed or unexpected message; SEC_E_LOGON_DENIED for a refused
    // logon; SEC_E_INVALID_HANDLE once complete or failed. A NEGOTIATE while
    // an AUTHENTICATE is awaited starts over with a new challenge.
    SECURITY_STATUS step(const std::uint8_t* token, std::size_t size, Bytes& out);

    bool complete() const { return state_ == State::Complete; }
    // Valid once complete.
    NtlmSession* session() { return session_ ? &*session_ : nullptr; }
    std::shared_ptr<const AccessToken> accessToken() const { return token_; }
    std::uint32_t negotiatedFlags() const { return negotiatedFlags_; }

private:
    enum class State { WaitNegotiate, WaitAuthenticate, Complete, Failed };
    SECURITY_STATUS onNegotiate(const std::uint8_t* token, std::size_t size, Bytes& out);
    SECURITY_STATUS onAuthenticate(const std::uint8_t* token, std::size_t size);
    // Refuses the logon, with its line. `logon`: the client answered our
    // challenge (a failed logon, logged each time); else it did not get as
    // far, and the line is held to the rate of all such connections.
    SECURITY_STATUS fail(SECURITY_STATUS status, const std::string& user, const char* reason, bool logon = true);

    AcceptorOptions options_;
    State state_ = State::WaitNegotiate;
    Bytes negotiate_;  // as received; both feed the MIC
    Bytes challenge_;  // as sent
    std::array<std::uint8_t, 8> serverChallenge_{};
    std::uint32_t challengeFlags_ = 0;
    std::uint32_t negotiatedFlags_ = 0;
    std::optional<NtlmSession> session_;
    std::shared_ptr<const AccessToken> token_;
};

}  // namespace kwq::platform::ntlm
