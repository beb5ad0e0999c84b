/*
 * Serves the server side of an SSPI-shaped API through Credentials and SecurityContext objects
 * held by shared_ptr handles. AcquireCredentialsHandle maps a package name to a Package.
 * AcceptSecurityContext creates a context on the first step, feeds each client token to
 * SecurityContext::accept and copies the answer into the caller's output buffer. Once a context
 * has a session, the signing and sealing calls lock only the mutex of their own direction, while
 * accepting and attribute queries take both. The peer text set by SeciAllocateAndSetIPAddress is
 * kept per thread and copied into each context created on that thread.
 */
#include "platform/secpkg/sspi.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "platform/accounts/textcase.h"
#include "platform/secpkg/securitycontext.h"

namespace kwq::platform {
namespace {

using secpkg::Package;
using secpkg::SecurityContext;

// The peer address of the current package call (SeciAllocateAndSetIPAddress).
thread_local std::string callPeer;
// Only its address is used, as the non-null value handed back as the call context.
thread_local int callContextMarker;

// Compares the type with the attribute flag bits masked off, so a token buffer flagged read-only
// still matches; a missing descriptor or no token buffer gives null.
SecBuffer* firstToken(SecBufferDesc* desc) {
    if (desc == nullptr || desc->pBuffers == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < desc->cBuffers; ++i)
        if ((desc->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_TOKEN) return &desc->pBuffers[i];
    return nullptr;
}

// IPv4 is formatted as address:port and IPv6 as [address]:port, with the port converted from
// network order. Any other family, or a length too short for the family's structure, gives an
// empty string; address itself must not be null.
std::string addressText(const sockaddr* address, std::uint32_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "";
}

// The context of a completed logon with the lock of one direction held;
// null (with the status to answer) otherwise.
struct LockedSession {
    // The direction's mutex stays held for as long as the LockedSession lives, which covers the
    // caller's whole operation on the session.
    std::unique_lock<std::mutex> lock;
    ntlm::NtlmSession* session = nullptr;
    SECURITY_STATUS status = SEC_E_INVALID_HANDLE;
};

enum class Direction { Send, Receive };

// A null or empty handle returns without locking. Otherwise the mutex is taken before asking for
// the session, and a context without one also yields SEC_E_INVALID_HANDLE while still holding the
// lock until the result is dropped.
LockedSession lockSession(CtxtHandle* context, Direction direction) {
    LockedSession l;
    if (context == nullptr || !context->impl) return l;
    SecurityContext& ctx = *context->impl;
    l.lock = std::unique_lock<std::mutex>(direction == Direction::Send ? ctx.sendMutex : ctx.receiveMutex);
    l.session = ctx.session();
    l.status = l.session ? SEC_E_OK : SEC_E_INVALID_HANDLE;
    return l;
}

// ASC_RET_ALLOCATED_MEMORY reflects only whether this call allocated the output. The other bits
// come only once the context is complete, from the negotiated flags: SIGN gives integrity with
// replay and sequence detection, and SEAL gives confidentiality.
std::uint32_t returnedAttributes(const SecurityContext& ctx, bool allocated) {
    std::uint32_t attrs = allocated ? ASC_RET_ALLOCATED_MEMORY : 0;
    if (!ctx.complete()) return attrs;
    const auto flags = ctx.negotiatedFlags();
    if (flags & ntlm::NTLMSSP_NEGOTIATE_SIGN) attrs |= ASC_RET_INTEGRITY | ASC_RET_REPLAY_DETECT | ASC_RET_SEQUENCE_DETECT;
    if (flags & ntlm::NTLMSSP_NEGOTIATE_SEAL) attrs |= ASC_RET_CONFIDENTIALITY;
    return attrs;
}

}  // namespace

namespace secpkg {

// The options are stored in the credentials and copied into every context created from them.
SECURITY_STATUS acquireCredentialsWithOptions(Package package, ntlm::AcceptorOptions options, CredHandle* credentials) {
    if (credentials == nullptr) return SEC_E_INTERNAL_ERROR;
    credentials->impl = std::make_shared<Credentials>(package, std::move(options));
    return SEC_E_OK;
}

}  // namespace secpkg

SECURITY_STATUS AcquireCredentialsHandle(const std::wstring& package, std::uint32_t credentialUse,
                                         CredHandle* credentials) {
    if (credentials == nullptr) return SEC_E_INTERNAL_ERROR;
    Package p;
    // The name matches without regard to case; any other name gives SEC_E_SECPKG_NOT_FOUND.
    if (equalsNoCase(package, L"NTLM")) p = Package::Ntlm;
    else if (equalsNoCase(package, L"Negotiate")) p = Package::Negotiate;
    else return SEC_E_SECPKG_NOT_FOUND;
    // Only the server side exists; "both" is granted for its inbound part.
    if (!(credentialUse & SECPKG_CRED_INBOUND)) return SEC_E_UNKNOWN_CREDENTIALS;
    ntlm::AcceptorOptions options;  // defaults are taken when a context starts
    return secpkg::acquireCredentialsWithOptions(p, std::move(options), credentials);
}

// Copies of the handle share the same Credentials object and keep it alive.
SECURITY_STATUS FreeCredentialsHandle(CredHandle* credentials) {
    if (credentials == nullptr || !credentials->impl) return SEC_E_INVALID_HANDLE;
    credentials->impl.reset();
    return SEC_E_OK;
}

// An existing context is continued. Otherwise a new one is built from a copy of the credential
// options, this call's contextReq and the calling thread's peer text.
SECURITY_STATUS AcceptSecurityContext(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                                      std::uint32_t contextReq, std::uint32_t /*targetDataRep*/, CtxtHandle* newContext,
                                      SecBufferDesc* output, std::uint32_t* contextAttr) {
    if (contextAttr) *contextAttr = 0;
    if (credentials == nullptr || !credentials->impl) return SEC_E_INVALID_HANDLE;
    SecBuffer* in = firstToken(input);
    // An empty token goes on to accept; a non-zero length with no data pointer is refused before
    // any context is created.
    if (in == nullptr || (in->cbBuffer != 0 && in->pvBuffer == nullptr)) return SEC_E_INVALID_TOKEN;
    SecBuffer* out = firstToken(output);

    std::shared_ptr<SecurityContext> ctx;
    if (context != nullptr && context->impl) {
        ctx = context->impl;
    } else {
        auto options = credentials->impl->options();
        options.contextReq = contextReq;
        options.peer = callPeer;
        ctx = std::make_shared<SecurityContext>(credentials->impl->package(), std::move(options));
    }

    // Both mutexes are held across accept and the output copy, so no signing, sealing or query
    // runs during a step.
    std::scoped_lock lock(ctx->sendMutex, ctx->receiveMutex);
    ntlm::Bytes answer;
    SECURITY_STATUS status = ctx->accept(static_cast<const std::uint8_t*>(in->pvBuffer), in->cbBuffer, answer);
    bool allocated = false;
    if (out != nullptr) {
        // No answer sets the length to 0. With ASC_REQ_ALLOCATE_MEMORY a malloc'd copy is returned
        // for FreeContextBuffer. Otherwise the caller's buffer must be large enough, and a short
        // one gets length 0 and SEC_E_BUFFER_TOO_SMALL in place of accept's status.
        if (answer.empty()) {
            out->cbBuffer = 0;
        } else if (contextReq & ASC_REQ_ALLOCATE_MEMORY) {
            out->pvBuffer = std::malloc(answer.size());
            if (out->pvBuffer == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
            std::memcpy(out->pvBuffer, answer.data(), answer.size());
            out->cbBuffer = static_cast<std::uint32_t>(answer.size());
            allocated = true;
        } else if (out->pvBuffer != nullptr && out->cbBuffer >= answer.size()) {
            std::memcpy(out->pvBuffer, answer.data(), answer.size());
            out->cbBuffer = static_cast<std::uint32_t>(answer.size());
        } else {
            out->cbBuffer = 0;
            status = SEC_E_BUFFER_TOO_SMALL;
        }
    } else if (!answer.empty()) {
        status = SEC_E_BUFFER_TOO_SMALL;
    }
    // newContext is set only on success or continuation, so a failed first step leaves no context
    // behind once ctx goes out of scope.
    if (newContext != nullptr && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) newContext->impl = ctx;
    // Filled from the context's current state on every path that reaches here, failed steps
    // included.
    if (contextAttr) *contextAttr = returnedAttributes(*ctx, allocated);
    return status;
}

// Drops only this handle's reference; other copies of the handle keep the context alive.
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
    if (context == nullptr || !context->impl) return SEC_E_INVALID_HANDLE;
    context->impl.reset();
    return SEC_E_OK;
}

// Releases memory from the ASC_REQ_ALLOCATE_MEMORY path, which uses malloc; a null pointer is
// accepted, as free allows it.
SECURITY_STATUS FreeContextBuffer(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS MakeSignature(CtxtHandle* context, std::uint32_t qop, SecBufferDesc* message,
                              std::uint32_t /*messageSeqNo: the context counts itself*/) {
    auto l = lockSession(context, Direction::Send);
    if (!l.session) return l.status;
    // Checked after the session lookup, so an incomplete context reports SEC_E_INVALID_HANDLE
    // before a nonzero qop is noticed.
    if (qop != 0) return SEC_E_QOP_NOT_SUPPORTED;
    // Signing is allowed when either SIGN or SEAL was negotiated.
    if (!(l.session->flags() & (ntlm::NTLMSSP_NEGOTIATE_SIGN | ntlm::NTLMSSP_NEGOTIATE_SEAL)))
        return SEC_E_UNSUPPORTED_FUNCTION;
    return l.session->makeSignature(message);
}

SECURITY_STATUS VerifySignature(CtxtHandle* context, SecBufferDesc* message, std::uint32_t /*messageSeqNo*/,
                                std::uint32_t* qop) {
    // Cleared first, so the caller sees 0 even when the call fails.
    if (qop) *qop = 0;
    auto l = lockSession(context, Direction::Receive);
    if (!l.session) return l.status;
    if (!(l.session->flags() & (ntlm::NTLMSSP_NEGOTIATE_SIGN | ntlm::NTLMSSP_NEGOTIATE_SEAL)))
        return SEC_E_UNSUPPORTED_FUNCTION;
    return l.session->verifySignature(message);
}

SECURITY_STATUS EncryptMessage(CtxtHandle* context, std::uint32_t qop, SecBufferDesc* message,
                               std::uint32_t /*messageSeqNo*/) {
    auto l = lockSession(context, Direction::Send);
    if (!l.session) return l.status;
    if (qop != 0) return SEC_E_QOP_NOT_SUPPORTED;
    // Unlike signing, sealing accepts only the SEAL flag.
    if (!(l.session->flags() & ntlm::NTLMSSP_NEGOTIATE_SEAL)) return SEC_E_UNSUPPORTED_FUNCTION;
    return l.session->encrypt(message);
}

SECURITY_STATUS DecryptMessage(CtxtHandle* context, SecBufferDesc* message, std::uint32_t /*messageSeqNo*/,
                               std::uint32_t* qop) {
    if (qop) *qop = 0;
    auto l = lockSession(context, Direction::Receive);
    if (!l.session) return l.status;
    if (!(l.session->flags() & ntlm::NTLMSSP_NEGOTIATE_SEAL)) return SEC_E_UNSUPPORTED_FUNCTION;
    return l.session->decrypt(message);
}

// Both mutexes are taken, so a query waits for any signing or sealing call in progress. A null
// buffer is reported as SEC_E_INVALID_HANDLE.
SECURITY_STATUS QueryContextAttributes(CtxtHandle* context, std::uint32_t attribute, void* buffer) {
    if (context == nullptr || !context->impl || buffer == nullptr) return SEC_E_INVALID_HANDLE;
    auto& ctx = *context->impl;
    std::scoped_lock lock(ctx.sendMutex, ctx.receiveMutex);
    // Sizes are answered even before the logon completes.
    if (attribute == SECPKG_ATTR_SIZES) {
        auto* sizes = static_cast<SecPkgContext_Sizes*>(buffer);
        sizes->cbMaxToken = ctx.package() == Package::Ntlm ? 2888 : 12000;
        sizes->cbMaxSignature = 16;
        sizes->cbBlockSize = 1;
        sizes->cbSecurityTrailer = 16;
        return SEC_E_OK;
    }
    const auto token = ctx.accessToken();
    // Names and the access token need a completed logon; an unsupported class gives
    // SEC_E_UNSUPPORTED_FUNCTION whether or not the context is complete.
    if (attribute != SECPKG_ATTR_NAMES && attribute != SECPKG_ATTR_ACCESS_TOKEN) return SEC_E_UNSUPPORTED_FUNCTION;
    if (!token) return SEC_E_INVALID_HANDLE;
    if (attribute == SECPKG_ATTR_NAMES) static_cast<SecPkgContext_Names*>(buffer)->sUserName = token->qualifiedName();
    else static_cast<SecPkgContext_AccessToken*>(buffer)->token = token;
    return SEC_E_OK;
}

SECURITY_STATUS SeciAllocateAndSetIPAddress(const sockaddr* address, std::uint32_t addressLength,
                                            void** callContext) {
    // A null address clears the peer, so contexts created next on this thread carry no address
    // text.
    callPeer = address ? addressText(address, addressLength) : std::string();
    if (callContext) *callContext = &callContextMarker;
    return SEC_E_OK;
}

// Clears only this thread's text; contexts already created keep the copy in their options.
SECURITY_STATUS SeciFreeCallContext() {
    callPeer.clear();
    return SEC_E_OK;
}

}  // namespace kwq::platform
