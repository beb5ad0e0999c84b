#include "rpc/rpcsecurity.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/logthrottle.h"
#include "connection/rpcrequest.h"
#include "radu/tunnelinfo.h"

namespace kwq {
namespace {

using namespace platform;

KWQ_LOGGER("RPCSec")

// Offsets in the common header and in the sec_trailer (C706 12.6.3.1,
// MS-RPCE 2.2.2.11).
constexpr std::size_t kPfcFlagsOffset = 3;
constexpr std::size_t kFragLengthOffset = 8;
constexpr std::size_t kAuthLengthOffset = 10;
constexpr std::size_t kTrailerLevelOffset = 1;
constexpr std::size_t kTrailerPadOffset = 2;
constexpr std::size_t kTrailerContextIdOffset = 4;
constexpr std::size_t kMaxFragLength = 0xFFFF;
constexpr std::uint32_t kDataReadOnly = SECBUFFER_DATA | SECBUFFER_READONLY;

// Writes a 16-bit field of a PDU that is already laid out (its lengths are
// known only once the trailer is placed).
void patchU16LE(std::uint8_t* at, std::size_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

std::size_t roundUp(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

// Where the sec_trailer of an answer of `fragLength` bytes goes: behind its
// stub padded to 16 bytes, counted from the end of the response header
// (MS-RPCE 2.2.2.11).
std::size_t answerTrailerOffset(std::size_t fragLength) {
    const std::size_t body = fragLength > rpcpdu::kResponseHeaderLength ? fragLength - rpcpdu::kResponseHeaderLength : 0;
    return rpcpdu::kResponseHeaderLength + roundUp(body, RpcSecurity::kAnswerPadAlignment);
}

// The four buffers of a protected PDU: the header and the sec_trailer are
// covered by the checksum but stay in clear; only the body (stub and
// padding) is sealed at the privacy level.
struct ProtectedPdu {
    SecBuffer buffers[4];
    SecBufferDesc desc{4, buffers};

    ProtectedPdu(std::uint8_t* pdu, std::size_t headerLength, std::size_t trailerOffset, std::size_t verifierLength) {
        const auto u32 = [](std::size_t n) { return static_cast<std::uint32_t>(n); };
        buffers[0] = {u32(headerLength), kDataReadOnly, pdu};
        buffers[1] = {u32(trailerOffset - headerLength), SECBUFFER_DATA, pdu + headerLength};
        buffers[2] = {u32(rpcpdu::kSecTrailerLength), kDataReadOnly, pdu + trailerOffset};
        buffers[3] = {u32(verifierLength), SECBUFFER_TOKEN, pdu + trailerOffset + rpcpdu::kSecTrailerLength};
    }
    ProtectedPdu(const ProtectedPdu&) = delete;
    ProtectedPdu& operator=(const ProtectedPdu&) = delete;
};

std::int32_t answerError(std::int32_t status, const char* what) {
    LOG4CPLUS_FATAL(logger(), "Answer not protected: " << what);
    return status;
}

}  // namespace

bool lookupAccountName(const Sid& sid, std::wstring& name, std::wstring& domain) {
    const std::uint32_t error = LookupAccountSid(sid, name, domain);
    if (error == 0) return true;
    const std::wstring text = ConvertSidToStringSid(sid);
    if (text.empty())
        LOG4CPLUS_ERROR(logger(), "cannot convert SID, last error was  " << error);
    else if (!isLogonSid(sid))  // a logon session has no name: nothing to report
        LOG4CPLUS_ERROR(logger(), "Failed to lookup SID: " << toUtf8(text) << " with errorcode " << error);
    return false;
}

std::vector<std::wstring> grantingGroupNames(const AccessToken& token) {
    std::vector<std::wstring> names;
    for (const SidAndAttributes& group : token.groups) {
        if ((group.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID || isLogonSid(group.sid)) continue;
        // A disabled group, or one kept only to match deny entries, grants nothing.
        if (!(group.attributes & SE_GROUP_ENABLED) || (group.attributes & SE_GROUP_USE_FOR_DENY_ONLY)) continue;
        std::wstring name, domain;
        if (!lookupAccountName(group.sid, name, domain)) continue;
        names.push_back(domain + L"\\" + name);
    }
    return names;
}

// Where an inbound PDU's parts lie: the fixed part in front of the body
// (covered but never sealed) and the sec_trailer with the auth value.
struct RpcSecurity::Located {
    std::size_t headerLength = 0;
    std::optional<rpcpdu::AuthTrailer> auth;
};

RpcSecurity::RpcSecurity(TunnelInfo& tunnel, std::wstring owner)
    : outputToken(kOutputTokenCapacity),
      tunnelInfo(tunnel),
      ownerSid(std::move(owner)),
      account_(PeerLogThrottles::account(ownerSid)) {}

RpcSecurity::RpcSecurity(TunnelInfo& tunnel, std::wstring owner, CredHandle acquired)
    : credentials(std::move(acquired)),
      credentialsAcquired(true),
      outputToken(kOutputTokenCapacity),
      tunnelInfo(tunnel),
      ownerSid(std::move(owner)),
      account_(PeerLogThrottles::account(ownerSid)) {}

RpcSecurity::~RpcSecurity() {
    if (securityContext) DeleteSecurityContext(&securityContext);
    if (credentials) FreeCredentialsHandle(&credentials);
}

bool RpcSecurity::processPdu(bool inbound, RPCRequest& request, std::int32_t& status) {
    status = SEC_E_OK;
    if (inbound) {
        std::lock_guard<std::mutex> lock(inboundMutex);
        acquireCredentials();
        return processInbound(request, status);
    }
    std::lock_guard<std::mutex> lock(outboundMutex);
    status = protectAnswer(request);
    return true;
}

bool RpcSecurity::securityActive() const {
    std::lock_guard<std::mutex> lock(outboundMutex);
    return securityActive_;
}

std::uint8_t RpcSecurity::authLevel() const {
    std::lock_guard<std::mutex> lock(outboundMutex);
    return securityActive_ ? savedTrailer[kTrailerLevelOffset] : 0;
}

rpcpdu::FragmentRoom RpcSecurity::fragmentRoom() const {
    std::lock_guard<std::mutex> lock(outboundMutex);
    if (!securityActive_) return {};
    return {rpcpdu::kSecTrailerLength + kVerifierLength, kAnswerPadAlignment};
}

std::size_t RpcSecurity::answerGrowth(std::size_t fragLength) const {
    std::lock_guard<std::mutex> lock(outboundMutex);
    if (!securityActive_) return 0;
    return answerTrailerOffset(fragLength) + rpcpdu::kSecTrailerLength + kVerifierLength - fragLength;
}

std::wstring RpcSecurity::userName() const {
    std::lock_guard<std::mutex> lock(outboundMutex);
    return userName_;
}

std::vector<std::wstring> RpcSecurity::groupNames() const {
    std::lock_guard<std::mutex> lock(outboundMutex);
    return groupNames_;
}

// Once per connection; a failure is not retried (the later steps then fail
// on the empty handle and refuse the PDU).
void RpcSecurity::acquireCredentials() {
    if (credentialsAcquired) return;
    credentialsAcquired = true;
    const auto st = AcquireCredentialsHandle(L"Negotiate", SECPKG_CRED_BOTH, &credentials);
    if (st == SEC_E_OK)
        KWQ_LOG_PEER_LINE(*account_, TRACE, logger(), "AcquireCredentialsHandle was successful!");
    else
        LOG4CPLUS_FATAL(logger(), "AcquireCredentialsHandle failed! Errorcode is " << st);
}

std::int32_t RpcSecurity::refuse(std::int32_t status, const char* what) {
    KWQ_LOG_PEER_LINE_FOR(*account_, what, FATAL, logger(), "RPC PDU refused: " << what);
    return status;
}

// ---- inbound ---------------------------------------------------------------------

bool RpcSecurity::processInbound(RPCRequest& request, std::int32_t& status) {
    std::uint8_t* pdu = request.pdu;
    const std::size_t length = pdu ? std::min(request.pduLength, request.pduCapacity) : 0;
    rpcpdu::Header header;
    if (rpcpdu::readHeader(pdu, length, header) != rpcpdu::PduError::None) {
        status = refuse(SEC_E_INVALID_TOKEN, rpcpdu::errorText(rpcpdu::PduError::TooShort));
        return true;
    }
    switch (header.ptype) {
    case rpcpdu::kPtypeAlterContext:
        return true;  // its answer goes out unprotected; the context stays as it is
    case rpcpdu::kPtypeBind: {
        // Replaces the context: no answer is protected meanwhile.
        std::lock_guard<std::mutex> both(outboundMutex);
        status = onBind(pdu, length);
        return true;
    }
    case rpcpdu::kPtypeAuth3: {
        std::lock_guard<std::mutex> both(outboundMutex);
        return onAuth3(pdu, length, status);
    }
    default:
        status = onRequest(pdu, length, header.ptype);
        return true;
    }
}

// The first leg: a bind with an auth value starts a new context (replacing
// any earlier one); its sec_trailer binds the answers and the requests.
std::int32_t RpcSecurity::onBind(std::uint8_t* pdu, std::size_t length) {
    rpcpdu::Frame frame;
    if (const auto e = rpcpdu::readFrame(pdu, length, rpcpdu::kBindHeaderLength, frame); e != rpcpdu::PduError::None)
        return refuse(SEC_E_INVALID_TOKEN, rpcpdu::errorText(e));
    if (!frame.auth) {
        // A bind without an auth value would turn the protection off.
        if (securityActive_) return refuse(SEC_E_MESSAGE_ALTERED, "bind without an auth value after a secured bind");
        return SEC_E_OK;
    }
    securityActive_ = true;
    std::memcpy(savedTrailer.data(), pdu + frame.auth->offset, savedTrailer.size());
    KWQ_LOG_PEER_LINE(*account_, TRACE, logger(), "bind packet, creating security context");
    const auto st = accept(pdu + frame.auth->valueOffset, frame.auth->valueLength, true);
    markInbound(pdu, frame.auth);
    return st == SEC_I_CONTINUE_NEEDED ? SEC_E_OK : st;
}

// The last leg: completes the context and takes the client's identity. An
// auth3 the security takes is not passed on.
bool RpcSecurity::onAuth3(std::uint8_t* pdu, std::size_t length, std::int32_t& status) {
    rpcpdu::Frame frame;
    if (const auto e = rpcpdu::readFrame(pdu, length, rpcpdu::kCommonHeaderLength, frame);
        e != rpcpdu::PduError::None) {
        status = refuse(SEC_E_INVALID_TOKEN, rpcpdu::errorText(e));
        return false;
    }
    if (!securityActive_) return true;  // the bind had no auth value: nothing to complete
    if (!frame.auth) {
        status = refuse(SEC_E_MESSAGE_ALTERED, "auth3 without an auth value");
        return false;
    }
    auto st = accept(pdu + frame.auth->valueOffset, frame.auth->valueLength, false);
    if (st == SEC_E_OK) {
        KWQ_LOG_PEER_LINE(*account_, DEBUG, logger(), "AcceptSecurityContext OK!");
        st = takeIdentity();
    }
    markInbound(pdu, frame.auth);
    status = st == SEC_I_CONTINUE_NEEDED ? SEC_E_OK : st;
    return false;
}

// Requests (and whatever else a client sends with a 24-byte header): once
// a bind asked for protection, each must carry a verifier of the bind's
// level and context id that the package accepts.
std::int32_t RpcSecurity::onRequest(std::uint8_t* pdu, std::size_t length, std::uint8_t ptype) {
    Located at;
    rpcpdu::PduError e;
    if (ptype == rpcpdu::kPtypeRequest) {
        rpcpdu::Request request;
        e = rpcpdu::readRequest(pdu, length, request);
        at = {request.stubOffset, request.auth};
    } else {
        rpcpdu::Frame frame;
        e = rpcpdu::readFrame(pdu, length, rpcpdu::kRequestHeaderLength, frame);
        at = {frame.bodyOffset, frame.auth};
    }
    if (e != rpcpdu::PduError::None) return refuse(SEC_E_INVALID_TOKEN, rpcpdu::errorText(e));
    if (!securityActive_) return SEC_E_OK;  // the bind asked for no protection
    if (!at.auth) return refuse(SEC_E_MESSAGE_ALTERED, "request without a verifier after a secured bind");
    ByteReader saved(savedTrailer.data(), savedTrailer.size());
    std::uint32_t boundContextId = 0;
    saved.seek(kTrailerContextIdOffset);
    saved.readU32LE(boundContextId);
    if (at.auth->authLevel != savedTrailer[kTrailerLevelOffset] || at.auth->authContextId != boundContextId)
        return refuse(SEC_E_MESSAGE_ALTERED, "request with another auth level or context id than the bind's");
    const auto st = checkVerifier(pdu, at);
    if (st == SEC_E_OK) markInbound(pdu, at.auth);
    return st;
}

// Verifies, or at the privacy level decrypts in place, over the header, the
// body, the sec_trailer and the verifier as they lie in the PDU.
std::int32_t RpcSecurity::checkVerifier(std::uint8_t* pdu, const Located& at) {
    const rpcpdu::AuthTrailer& auth = *at.auth;
    ProtectedPdu buffers(pdu, at.headerLength, auth.offset, auth.valueLength);
    const bool sealed = auth.authLevel == kAuthLevelPrivacy;
    std::uint32_t qop = 0;
    const auto st = sealed ? DecryptMessage(&securityContext, &buffers.desc, inboundSequence, &qop)
                           : VerifySignature(&securityContext, &buffers.desc, inboundSequence, &qop);
    if (st != SEC_E_OK) {
        if (sealed)
            KWQ_LOG_PEER_LINE_FOR(*account_, std::to_string(st), FATAL, logger(),
                                  "DecryptMessage was failed with error = " << st);
        else
            KWQ_LOG_PEER_LINE_FOR(*account_, std::to_string(st), FATAL, logger(),
                                  "VerifySignature was failed with error = " << st << " with count = " << inboundSequence);
        return st;
    }
    ++inboundSequence;
    return SEC_E_OK;
}

void RpcSecurity::setClientAddress(const sockaddr* address, std::size_t length) {
    std::lock_guard<std::mutex> lock(inboundMutex);
    clientAddressLength_ = std::min(length, sizeof clientAddress_);
    std::memcpy(&clientAddress_, address, clientAddressLength_);
}

// One AcceptSecurityContext step; its answer token waits for the bind_ack.
// The package learns the client's address for its logon line.
std::int32_t RpcSecurity::accept(const std::uint8_t* token, std::size_t length, bool first) {
    if (first && securityContext) DeleteSecurityContext(&securityContext);
    void* callContext = nullptr;
    if (clientAddressLength_ != 0)
        SeciAllocateAndSetIPAddress(reinterpret_cast<const sockaddr*>(&clientAddress_),
                                    static_cast<std::uint32_t>(clientAddressLength_), &callContext);
    SecBuffer in{static_cast<std::uint32_t>(length), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(token)};
    SecBuffer out{static_cast<std::uint32_t>(outputToken.size()), SECBUFFER_TOKEN, outputToken.data()};
    SecBufferDesc inDesc{1, &in}, outDesc{1, &out};
    const auto st = AcceptSecurityContext(&credentials, first ? nullptr : &securityContext, &inDesc,
                                          ASC_REQ_INTEGRITY, SECURITY_NATIVE_DREP, &securityContext, &outDesc,
                                          &contextAttributes);
    if (callContext != nullptr) SeciFreeCallContext();
    const bool ok = st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED;
    outputTokenLength = ok ? std::min<std::size_t>(out.cbBuffer, outputToken.size()) : 0;
    if (st == SEC_I_CONTINUE_NEEDED)
        KWQ_LOG_PEER_LINE(*account_, TRACE, logger(), "AcceptSecurityContext OK, but more data is needed.");
    else if (!ok)
        LOG4CPLUS_FATAL(logger(), "AcceptSecurityContext FAILED, with error code " << st);
    return st;
}

// The completed context's account must be the one of the HTTP channels;
// its name and granting groups then replace the tunnel's identity.
std::int32_t RpcSecurity::takeIdentity() {
    SecPkgContext_AccessToken access;
    const auto st = QueryContextAttributes(&securityContext, SECPKG_ATTR_ACCESS_TOKEN, &access);
    if (st != SEC_E_OK || !access.token) {
        LOG4CPLUS_ERROR(logger(), "Failed to get username with errorcode  " << st);
        DeleteSecurityContext(&securityContext);
        return st != SEC_E_OK ? st : SEC_E_INTERNAL_ERROR;
    }
    const AccessToken& token = *access.token;
    const std::wstring sid = ConvertSidToStringSid(token.user.sid);
    if (sid != ownerSid) {
        LOG4CPLUS_FATAL(logger(), "RPC logon of " << toUtf8(token.qualifiedName()) << " (" << toUtf8(sid)
                                                  << ") refused: the channels of this connection were opened by "
                                                  << (ownerSid.empty() ? "an unknown account" : toUtf8(ownerSid)));
        DeleteSecurityContext(&securityContext);
        return SEC_E_LOGON_DENIED;
    }
    inboundSequence = outboundSequence = 0;

    std::wstring name, domain, user;
    if (lookupAccountName(token.user.sid, name, domain)) {
        user = domain + L"\\" + name;
        KWQ_LOG_PEER_LINE(*account_, DEBUG, logger(), "User identified as " << toUtf8(user));
        KWQ_LOG_PEER_LINE(*account_, TRACE, logger(), "User sid is  " << toUtf8(sid));
    }
    userName_ = user;
    groupNames_ = grantingGroupNames(token);
    for (const auto& group : groupNames_)
        KWQ_LOG_PEER_LINE(*account_, DEBUG, logger(), "Groups identified as " << toUtf8(group));
    tunnelInfo.setIdentity(userName_, groupNames_);
    return SEC_E_OK;
}

// Tells the dispatcher that the PDU's protection was dealt with here: the
// header-signing flag is cleared and the trailer's level set to connect.
void RpcSecurity::markInbound(std::uint8_t* pdu, const std::optional<rpcpdu::AuthTrailer>& auth) {
    if (!securityActive_) return;
    pdu[kPfcFlagsOffset] &= static_cast<std::uint8_t>(~rpcpdu::PFC_SUPPORT_HEADER_SIGN);
    if (auth) pdu[auth->offset + kTrailerLevelOffset] = kAuthLevelConnect;
}

// ---- outbound --------------------------------------------------------------------

std::int32_t RpcSecurity::protectAnswer(RPCRequest& request) {
    if (!securityActive_) return SEC_E_OK;
    const std::size_t capacity = request.response ? request.responseCapacity : 0;
    rpcpdu::Header header;
    if (rpcpdu::readHeader(request.response, capacity, header) != rpcpdu::PduError::None ||
        header.fragLength > capacity || header.fragLength < rpcpdu::kCommonHeaderLength)
        return answerError(SEC_E_INVALID_TOKEN, "its frag_length does not fit its buffer");
    // The gateway writes every answer little-endian (drep 0x10), and its
    // trailer and new lengths so.
    if (header.bigEndian) return answerError(SEC_E_INVALID_TOKEN, "it does not declare little-endian integers");
    switch (header.ptype) {
    case rpcpdu::kPtypeAlterContextResp:
        return SEC_E_OK;
    case rpcpdu::kPtypeBindAck:
        return appendBindTrailer(request, header.fragLength);
    default:
        return signAnswer(request, header.fragLength);
    }
}

// The bind_ack carries the bind's sec_trailer (without padding in front of
// it) and the package's answer token. No sequence number is used.
std::int32_t RpcSecurity::appendBindTrailer(RPCRequest& request, std::size_t fragLength) {
    if (outputTokenLength == 0) return SEC_E_OK;
    const std::size_t length = fragLength + rpcpdu::kSecTrailerLength + outputTokenLength;
    if (length > kMaxFragLength) return answerError(SEC_E_BUFFER_TOO_SMALL, "bind_ack too long for its token");
    request.reserveResponse(static_cast<std::uint32_t>(length));
    std::uint8_t* pdu = request.response;
    pdu[kPfcFlagsOffset] |= rpcpdu::PFC_SUPPORT_HEADER_SIGN;
    patchU16LE(pdu + kFragLengthOffset, length);
    patchU16LE(pdu + kAuthLengthOffset, outputTokenLength);
    std::memcpy(pdu + fragLength, savedTrailer.data(), savedTrailer.size());
    pdu[fragLength + kTrailerPadOffset] = 0;
    std::memcpy(pdu + fragLength + rpcpdu::kSecTrailerLength, outputToken.data(), outputTokenLength);
    outputTokenLength = 0;
    request.responseLength = static_cast<std::uint32_t>(length);
    return SEC_E_OK;
}

// Responses: the stub is padded with zeros to 16 bytes, the sec_trailer and
// a 16-byte verifier follow; signed, or sealed at the privacy level.
std::int32_t RpcSecurity::signAnswer(RPCRequest& request, std::size_t fragLength) {
    if (fragLength < rpcpdu::kResponseHeaderLength)
        return answerError(SEC_E_INVALID_TOKEN, "shorter than a response header");
    const std::size_t trailer = answerTrailerOffset(fragLength);
    const std::size_t length = trailer + rpcpdu::kSecTrailerLength + kVerifierLength;
    if (length > kMaxFragLength)
        return answerError(SEC_E_BUFFER_TOO_SMALL, "too long for its verifier (fragment it first)");
    request.reserveResponse(static_cast<std::uint32_t>(length));
    std::uint8_t* pdu = request.response;
    std::memset(pdu + fragLength, 0, trailer - fragLength);
    patchU16LE(pdu + kFragLengthOffset, length);
    patchU16LE(pdu + kAuthLengthOffset, kVerifierLength);
    std::memcpy(pdu + trailer, savedTrailer.data(), savedTrailer.size());
    pdu[trailer + kTrailerPadOffset] = static_cast<std::uint8_t>(trailer - fragLength);
    std::memset(pdu + trailer + rpcpdu::kSecTrailerLength, 0, kVerifierLength);
    request.responseLength = static_cast<std::uint32_t>(length);

    ProtectedPdu buffers(pdu, rpcpdu::kResponseHeaderLength, trailer, kVerifierLength);
    const bool sealed = savedTrailer[kTrailerLevelOffset] == kAuthLevelPrivacy;
    const auto st = sealed ? EncryptMessage(&securityContext, 0, &buffers.desc, outboundSequence)
                           : MakeSignature(&securityContext, 0, &buffers.desc, outboundSequence);
    ++outboundSequence;
    if (st != SEC_E_OK) {
        if (sealed)
            LOG4CPLUS_FATAL(logger(), "EncryptMessage was failed with error = " << st);
        else
            LOG4CPLUS_FATAL(logger(), "MakeSignature was failed with error = " << st);
    }
    return st;
}

}  // namespace kwq
