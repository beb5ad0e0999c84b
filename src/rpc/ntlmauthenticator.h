// HTTP-level authentication of one connection with the security package
// "Negotiate" (NTLM, also wrapped in SPNEGO) as a server: one client token in
// and one server token out per step.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "platform/secpkg/sspi.h"

namespace kwq {

class NtlmAuthenticator {
public:
    NtlmAuthenticator() = default;
    // Deletes the security context and releases the credentials.
    ~NtlmAuthenticator();
    NtlmAuthenticator(const NtlmAuthenticator&) = delete;
    NtlmAuthenticator& operator=(const NtlmAuthenticator&) = delete;

    bool acquireCredentials();
    void releaseCredentials();
    // One step for the Authorization value `value` ("NTLM <token>" or
    // "Negotiate <token>", still ending with its line's carriage return).
    // Returns the WWW-Authenticate value to answer with and updates the
    // fields below.
    std::string processAuth(const std::string& value);

    // The logged-on account, once `status` is 0.
    std::wstring userName() const;
    std::wstring userSid() const;

    platform::CredHandle credentials;
    bool firstRequest = true;
    platform::CtxtHandle securityContext;
    bool continueNeeded = false;
    // 0 success, SEC_I_CONTINUE_NEEDED, 1 for a malformed value, else the
    // package's error.
    std::int32_t status = 0;
    sockaddr* clientAddress = nullptr;
    std::int32_t clientAddressLength = 0;
};

}  // namespace kwq
