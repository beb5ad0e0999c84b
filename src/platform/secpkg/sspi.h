// The security package: an NTLM acceptor and its SPNEGO wrapper
// ("Negotiate"), behind functions named and shaped after the SSPI calls the
// gateway makes (AcquireCredentialsHandle, AcceptSecurityContext,
// MakeSignature, VerifySignature, EncryptMessage, DecryptMessage,
// QueryContextAttributes, DeleteSecurityContext, FreeContextBuffer,
// SeciAllocateAndSetIPAddress, SeciFreeCallContext).
//
// What is supported: inbound (server) contexts only; NTLMv2 with extended
// session security (MS-NLMP), 128-bit keys and key exchange for signing and
// sealing, the MIC; SPNEGO (RFC 4178, MS-SPNG) carrying NTLM, and a raw NTLM
// token under "Negotiate" as Windows accepts it. LM, NTLMv1, anonymous and
// guest logons and unknown accounts are denied with SEC_E_LOGON_DENIED.
// Accounts come from the machine's account store (platform/accounts).
//
// Typical server use (HTTP):
//     CredHandle cred;  AcquireCredentialsHandle(L"Negotiate", SECPKG_CRED_INBOUND, &cred);
//     CtxtHandle ctx;   // empty until the first AcceptSecurityContext
//     SecBuffer in{n, SECBUFFER_TOKEN, bytes}, out{0, SECBUFFER_TOKEN, nullptr};
//     SecBufferDesc inDesc{1, &in}, outDesc{1, &out};
//     st = AcceptSecurityContext(&cred, first ? nullptr : &ctx, &inDesc, ASC_REQ_ALLOCATE_MEMORY,
//                                SECURITY_NATIVE_DREP, &ctx, &outDesc, &attrs);
//     ... send out.pvBuffer (out.cbBuffer bytes); FreeContextBuffer(out.pvBuffer);
//
// Signing and sealing take a list of buffers: every SECBUFFER_DATA buffer is
// covered by the checksum, in order; those flagged SECBUFFER_READONLY or
// SECBUFFER_READONLY_WITH_CHECKSUM are not encrypted (DCE RPC header
// signing); the one SECBUFFER_TOKEN buffer holds the 16-byte signature.
// The context keeps its own sequence numbers, both starting at 0 when it
// completes; the number a caller passes is not used.
//
// Handles are shared references: copying one refers to the same context.
// All functions are safe to call from several threads. On one context,
// MakeSignature and EncryptMessage (the sending direction) run beside
// VerifySignature and DecryptMessage (the receiving direction); calls of
// the same direction, and AcceptSecurityContext and QueryContextAttributes
// against everything, are serialised.
//
// Nothing here logs a token, a response, a hash or a key.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/accounts/accounts.h"

namespace kwq::platform {

using SECURITY_STATUS = std::int32_t;

// Status values (winerror.h).
constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_QOP_NOT_SUPPORTED = static_cast<SECURITY_STATUS>(0x8009030A);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = static_cast<SECURITY_STATUS>(0x8009030C);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030D);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<SECURITY_STATUS>(0x8009030F);
constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = static_cast<SECURITY_STATUS>(0x80090310);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);

// Credential use.
constexpr std::uint32_t SECPKG_CRED_INBOUND = 1;
constexpr std::uint32_t SECPKG_CRED_OUTBOUND = 2;
constexpr std::uint32_t SECPKG_CRED_BOTH = 3;

// Context requirements and returned attributes (ASC_REQ_* / ASC_RET_*).
constexpr std::uint32_t ASC_REQ_REPLAY_DETECT = 0x00000004;
constexpr std::uint32_t ASC_REQ_SEQUENCE_DETECT = 0x00000008;
constexpr std::uint32_t ASC_REQ_CONFIDENTIALITY = 0x00000010;
constexpr std::uint32_t ASC_REQ_ALLOCATE_MEMORY = 0x00000100;
constexpr std::uint32_t ASC_REQ_INTEGRITY = 0x00020000;
constexpr std::uint32_t ASC_RET_REPLAY_DETECT = 0x00000004;
constexpr std::uint32_t ASC_RET_SEQUENCE_DETECT = 0x00000008;
constexpr std::uint32_t ASC_RET_CONFIDENTIALITY = 0x00000010;
constexpr std::uint32_t ASC_RET_ALLOCATED_MEMORY = 0x00000100;
constexpr std::uint32_t ASC_RET_INTEGRITY = 0x00020000;

constexpr std::uint32_t SECURITY_NATIVE_DREP = 0x10;

// Buffer types and flags.
constexpr std::uint32_t SECBUFFER_EMPTY = 0;
constexpr std::uint32_t SECBUFFER_DATA = 1;
constexpr std::uint32_t SECBUFFER_TOKEN = 2;
constexpr std::uint32_t SECBUFFER_PADDING = 9;
constexpr std::uint32_t SECBUFFER_STREAM = 10;
constexpr std::uint32_t SECBUFFER_READONLY_WITH_CHECKSUM = 0x10000000;
constexpr std::uint32_t SECBUFFER_READONLY = 0x80000000;
constexpr std::uint32_t SECBUFFER_ATTRMASK = 0xF0000000;

// QueryContextAttributes classes.
constexpr std::uint32_t SECPKG_ATTR_SIZES = 0;
constexpr std::uint32_t SECPKG_ATTR_NAMES = 1;
constexpr std::uint32_t SECPKG_ATTR_ACCESS_TOKEN = 18;

struct SecBuffer {
    std::uint32_t cbBuffer = 0;
    std::uint32_t BufferType = SECBUFFER_EMPTY;
    void* pvBuffer = nullptr;
};

struct SecBufferDesc {
    std::uint32_t cBuffers = 0;
    SecBuffer* pBuffers = nullptr;
};

struct SecPkgContext_Sizes {
    std::uint32_t cbMaxToken = 0;
    std::uint32_t cbMaxSignature = 0;      // 16
    std::uint32_t cbBlockSize = 0;         // 1: RC4 is a stream cipher, no padding needed
    std::uint32_t cbSecurityTrailer = 0;   // 16
};

struct SecPkgContext_Names {
    std::wstring sUserName;  // DOMAIN\name
};

// The access token of the logon; owned by the context, like the handle that
// Windows answers for SECPKG_ATTR_ACCESS_TOKEN (do not free it).
struct SecPkgContext_AccessToken {
    std::shared_ptr<const kwq::platform::AccessToken> token;
};

namespace secpkg {
class Credentials;
class SecurityContext;
}  // namespace secpkg

// Empty until acquired / created.
struct CredHandle {
    std::shared_ptr<secpkg::Credentials> impl;
    explicit operator bool() const { return impl != nullptr; }
};
struct CtxtHandle {
    std::shared_ptr<secpkg::SecurityContext> impl;
    explicit operator bool() const { return impl != nullptr; }
};

// Package "NTLM" or "Negotiate" (without regard to case); only inbound use
// is served (SECPKG_CRED_INBOUND or SECPKG_CRED_BOTH). The contexts of these
// credentials look accounts up in the machine's store.
SECURITY_STATUS AcquireCredentialsHandle(const std::wstring& package, std::uint32_t credentialUse,
                                         CredHandle* credentials);
SECURITY_STATUS FreeCredentialsHandle(CredHandle* credentials);

// One step of the server side. `context` is null on the first call and the
// handle of the earlier steps afterwards; `newContext` receives the context
// (it may be the same handle). The first buffer of `input` of type
// SECBUFFER_TOKEN is the client's token. The answer token goes into the
// first SECBUFFER_TOKEN buffer of `output`: with ASC_REQ_ALLOCATE_MEMORY the
// package allocates it (free it with FreeContextBuffer), otherwise it must
// be at least as large as the answer (else SEC_E_BUFFER_TOO_SMALL); its
// cbBuffer is set to the answer's length (0 for none).
//
// Returns SEC_I_CONTINUE_NEEDED with a token, SEC_E_OK when the logon is
// complete (for SPNEGO possibly with a final token), SEC_E_INVALID_TOKEN for
// a malformed or unexpected token, SEC_E_LOGON_DENIED for a refused logon,
// SEC_E_INVALID_HANDLE for a context that already completed or failed.
// ASC_REQ_INTEGRITY / ASC_REQ_CONFIDENTIALITY demand signing (sealing) with
// 128-bit keys and key exchange. The peer address of the calling thread (see
// SeciAllocateAndSetIPAddress) is used in log lines.
SECURITY_STATUS AcceptSecurityContext(CredHandle* credentials, CtxtHandle* context, SecBufferDesc* input,
                                      std::uint32_t contextReq, std::uint32_t targetDataRep, CtxtHandle* newContext,
                                      SecBufferDesc* output, std::uint32_t* contextAttr);

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context);
SECURITY_STATUS FreeContextBuffer(void* buffer);

// Signature in the SECBUFFER_TOKEN buffer (at least 16 bytes; set to 16).
// Status SEC_E_INVALID_HANDLE before completion, SEC_E_UNSUPPORTED_FUNCTION
// when signing (sealing) was not negotiated, SEC_E_INVALID_TOKEN for a
// missing or short token buffer.
SECURITY_STATUS MakeSignature(CtxtHandle* context, std::uint32_t qop, SecBufferDesc* message,
                              std::uint32_t messageSeqNo);
// SEC_E_MESSAGE_ALTERED for a wrong checksum, SEC_E_OUT_OF_SEQUENCE when the
// signature carries another sequence number than the one expected. A failed
// check changes nothing: neither the counter nor the key stream advances, and
// DecryptMessage leaves the buffers as they were.
SECURITY_STATUS VerifySignature(CtxtHandle* context, SecBufferDesc* message, std::uint32_t messageSeqNo,
                                std::uint32_t* qop);
SECURITY_STATUS EncryptMessage(CtxtHandle* context, std::uint32_t qop, SecBufferDesc* message,
                               std::uint32_t messageSeqNo);
SECURITY_STATUS DecryptMessage(CtxtHandle* context, SecBufferDesc* message, std::uint32_t messageSeqNo,
                               std::uint32_t* qop);

// SECPKG_ATTR_SIZES into a SecPkgContext_Sizes, SECPKG_ATTR_NAMES into a
// SecPkgContext_Names, SECPKG_ATTR_ACCESS_TOKEN into a
// SecPkgContext_AccessToken; SEC_E_INVALID_HANDLE before completion,
// SEC_E_UNSUPPORTED_FUNCTION for other classes.
SECURITY_STATUS QueryContextAttributes(CtxtHandle* context, std::uint32_t attribute, void* buffer);

// The client's address for the log lines of the package calls made by this
// thread until SeciFreeCallContext (the callers pass a sockaddr_in or
// sockaddr_in6 and its length). `callContext` receives a non-null marker.
SECURITY_STATUS SeciAllocateAndSetIPAddress(const sockaddr* address, std::uint32_t addressLength,
                                            void** callContext);
SECURITY_STATUS SeciFreeCallContext();

}  // namespace kwq::platform
