/*
 * Runs the server side of an HTTP Negotiate or NTLM exchange through the platform's SSPI-style
 * calls. processAuth splits the Authorization value and decodes the client token. It passes the
 * token to AcceptSecurityContext together with the previous step's context, then returns the
 * scheme prefix plus the base64 answer token. The outcome is left in `status` and
 * `continueNeeded`. Credentials must be acquired before the first step. userName and userSid read
 * the account from the context after the exchange succeeded.
 */
#include "rpc/ntlmauthenticator.h"

#include <vector>

#include "common/base64.h"
#include "common/log.h"
#include "common/logthrottle.h"

namespace kwq {

namespace {

KWQ_LOGGER("NTLMAuth")

// Splits at every single space; adjacent spaces give empty words.
std::vector<std::string> splitWords(const std::string& value) {
    // The result is never empty, so words[0] always exists. An empty value gives one empty word,
    // "NTLM abc" gives "NTLM" and "abc", and "a  b" gives "a", "" and "b".
    std::vector<std::string> words;
    std::string::size_type start = 0;
    for (;;) {
        const auto space = value.find(' ', start);
        words.push_back(value.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return words;
}

// How much of a client's scheme word a log line shows.
constexpr std::size_t kLoggedSchemeLimit = 32;

// The scheme word as a log line may show it: at most 32 bytes (a value
// without a space is all one word, token included), every byte outside
// printable ASCII escaped, "..." where it was cut.
std::string loggableScheme(const std::string& word) {
    std::string out;
    // Escaping can turn one input byte into four output bytes, so a line shows at most 128 bytes
    // of scheme plus the dots. Byte 0x01 shows as \x01. A backslash is escaped too, so an escape
    // in the output is never a client's literal text.
    for (std::size_t i = 0; i < word.size() && i < kLoggedSchemeLimit; ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f || c == '\\') {
            static const char* const kHex = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (word.size() > kLoggedSchemeLimit) out += "...";
    return out;
}

}  // namespace

NtlmAuthenticator::~NtlmAuthenticator() {
    // The context is deleted before the credentials it was accepted with are released.
    if (securityContext) platform::DeleteSecurityContext(&securityContext);
    releaseCredentials();
}

bool NtlmAuthenticator::acquireCredentials() {
    const auto result =
        platform::AcquireCredentialsHandle(L"Negotiate", platform::SECPKG_CRED_INBOUND, &credentials);
    if (result != platform::SEC_E_OK) {
        LOG4CPLUS_FATAL(logger(), "AcquireCredentialsHandle failed! Errorcode is " << result);
        return false;
    }
    return true;
}

void NtlmAuthenticator::releaseCredentials() {
    if (!credentials) return;
    const auto result = platform::FreeCredentialsHandle(&credentials);
    if (result != platform::SEC_E_OK)
        LOG4CPLUS_FATAL(logger(), "FreeCredentialsHandle failed! Errorcode is " << result);
}

// A connection that has not authenticated yet logs through the throttle of
// all such connections, except for a failed logon: that keeps its line each
// time (each took a challenge and an answer to it).
std::string NtlmAuthenticator::processAuth(const std::string& value) {
    const auto strangers = PeerLogThrottles::strangers();
    const auto words = splitWords(value);
    // The scheme is matched case-insensitively, but the answer's prefix is always upper case,
    // whatever case the client used. Words after the second are ignored.
    const std::wstring scheme = widen16(words[0]);
    std::string prefix;
    if (equalsIgnoreCase(scheme, L"ntlm")) {
        prefix = "NTLM ";
    } else if (equalsIgnoreCase(scheme, L"negotiate")) {
        prefix = "NEGOTIATE ";
    } else {
        KWQ_LOG_PEER_LINE(*strangers, FATAL, logger(),
                          "Received auth methode was not NTLM or NEGOTIATE, it was " << loggableScheme(words[0]));
        status = 1;
        continueNeeded = false;
        return std::string();
    }
    if (words.size() < 2 || words[1].empty()) {
        KWQ_LOG_PEER_LINE(*strangers, FATAL, logger(), "no auth token was sent! ");
        status = 1;
        continueNeeded = false;
        // No package step ran, yet the answer still names the scheme.
        return prefix;
    }
    std::vector<std::uint8_t> token = base64Decode(words[1]);

    void* callContext = nullptr;
    // The client's address is attached to the package's call context for this one
    // AcceptSecurityContext call. The call context is freed right after, and only when one was
    // set.
    if (clientAddress != nullptr)
        platform::SeciAllocateAndSetIPAddress(clientAddress, static_cast<std::uint32_t>(clientAddressLength),
                                              &callContext);
    platform::SecBuffer in{static_cast<std::uint32_t>(token.size()), platform::SECBUFFER_TOKEN, token.data()};
    platform::SecBuffer out{0, platform::SECBUFFER_TOKEN, nullptr};
    platform::SecBufferDesc inDesc{1, &in};
    platform::SecBufferDesc outDesc{1, &out};
    std::uint32_t attributes = 0;
    // The first step passes no existing context, so the package creates one in securityContext,
    // and later steps continue it. ASC_REQ_ALLOCATE_MEMORY lets the package allocate the output
    // token, which FreeContextBuffer releases below.
    const auto result = platform::AcceptSecurityContext(
        &credentials, firstRequest ? nullptr : &securityContext, &inDesc, platform::ASC_REQ_ALLOCATE_MEMORY,
        platform::SECURITY_NATIVE_DREP, &securityContext, &outDesc, &attributes);
    if (clientAddress != nullptr && callContext != nullptr) platform::SeciFreeCallContext();

    const char* const returned = firstRequest ? "AcceptSecurityContext first request return was : "
                                              : "AcceptSecurityContext subsequent request return was : ";
    KWQ_LOG_PEER_LINE_FOR(*strangers, returned, TRACE, logger(), returned << result);
    firstRequest = false;
    // This step answered a challenge: a logon that failed.
    const bool logon = continueNeeded;
    std::string answer;
    if (out.pvBuffer != nullptr) {
        if (out.cbBuffer != 0)
            answer = base64Encode(static_cast<const std::uint8_t*>(out.pvBuffer), out.cbBuffer);
        platform::FreeContextBuffer(out.pvBuffer);
    }
    // This is set only after `logon` took the previous value, so the next step knows whether it
    // answers a challenge.
    continueNeeded = result == platform::SEC_I_CONTINUE_NEEDED;
    // A failure that answered a challenge is logged every time. Any other failure goes through the
    // strangers' throttle, with the error code as its key.
    if (result != platform::SEC_E_OK && result != platform::SEC_I_CONTINUE_NEEDED) {
        if (logon)
            LOG4CPLUS_FATAL(logger(), "AcceptSecurityContext failed, error was  " << result);
        else
            KWQ_LOG_PEER_LINE_FOR(*strangers, std::to_string(result), FATAL, logger(),
                                  "AcceptSecurityContext failed, error was  " << result);
    }
    status = result;
    return prefix + answer;
}

std::wstring NtlmAuthenticator::userName() const {
    platform::SecPkgContext_Names names;
    auto context = securityContext;
    // The handle is copied because QueryContextAttributes takes a non-const handle and this method
    // is const. A failed query gives an empty name.
    if (platform::QueryContextAttributes(&context, platform::SECPKG_ATTR_NAMES, &names) != platform::SEC_E_OK)
        return std::wstring();
    return names.sUserName;
}

std::wstring NtlmAuthenticator::userSid() const {
    platform::SecPkgContext_AccessToken token;
    auto context = securityContext;
    if (platform::QueryContextAttributes(&context, platform::SECPKG_ATTR_ACCESS_TOKEN, &token) !=
            platform::SEC_E_OK ||
        !token.token)
        return std::wstring();
    return token.token->user.sid.toString();
}

}  // namespace kwq
