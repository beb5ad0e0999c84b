// The objects behind the SSPI handles of sspi.h: credentials (which package)
// and a server context that runs NTLM raw or inside SPNEGO.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/secpkg/ntlmacceptor.h"
#include "platform/secpkg/spnego.h"
#include "platform/secpkg/sspi.h"

namespace kwq::platform::secpkg {

enum class Package { Ntlm, Negotiate };

class Credentials {
public:
    Credentials(Package package, ntlm::AcceptorOptions options) : package_(package), options_(std::move(options)) {}
    Package package() const { return package_; }
    // The options of new contexts (the account store, names, challenge and
    // clock sources); contextReq and peer are filled per context.
    const ntlm::AcceptorOptions& options() const { return options_; }

private:
    Package package_;
    ntlm::AcceptorOptions options_;
};

// Credentials whose contexts use the given options instead of the machine's
// defaults (tests inject the account store, the challenge and the clock).
SECURITY_STATUS acquireCredentialsWithOptions(Package package, ntlm::AcceptorOptions options, CredHandle* credentials);

class SecurityContext {
public:
    SecurityContext(Package package, ntlm::AcceptorOptions options);

    // One step; `out` receives the answer token (possibly empty).
    SECURITY_STATUS accept(const std::uint8_t* token, std::size_t size, ntlm::Bytes& out);

    bool complete() const { return ntlm_.complete() && state_ != State::Failed; }
    ntlm::NtlmSession* session() { return complete() ? ntlm_.session() : nullptr; }
    std::shared_ptr<const AccessToken> accessToken() const { return complete() ? ntlm_.accessToken() : nullptr; }
    std::uint32_t negotiatedFlags() const { return ntlm_.negotiatedFlags(); }
    Package package() const { return package_; }

    // The two directions of an established context share nothing but the
    // negotiated flags (NtlmSession keeps keys, key stream and sequence
    // number per direction), so signing or sealing (sendMutex) and
    // verifying or unsealing (receiveMutex) run at the same time. Whatever
    // reads or changes the context as a whole (an Accept step, the
    // attributes) holds both; lock order: sendMutex, then receiveMutex.
    std::mutex sendMutex;
    std::mutex receiveMutex;

private:
    enum class State { First, RawNtlm, SpnegoWaitNegotiate, SpnegoWaitAuthenticate, Complete, Failed };
    SECURITY_STATUS spnegoFirst(const std::uint8_t* token, std::size_t size, ntlm::Bytes& out);
    SECURITY_STATUS spnegoNext(const std::uint8_t* token, std::size_t size, ntlm::Bytes& out);
    SECURITY_STATUS failed(SECURITY_STATUS status, const char* reason);

    Package package_;
    std::string peer_;
    ntlm::NtlmAcceptor ntlm_;
    State state_ = State::First;
    ntlm::Bytes mechTypesDer_;  // the client's MechTypeList as received
};

}  // namespace kwq::platform::secpkg
