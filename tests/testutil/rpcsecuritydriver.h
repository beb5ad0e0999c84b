// TEST HELPER ONLY: the client's side of RPC packet security as FreeRDP 2
// plays it (bind with NEGOTIATE, rpc_auth_3 with AUTHENTICATE, requests with
// the stub padded to 4 and a verifier, answers checked), and a driver that
// runs those PDUs through a gateway RpcSecurity the way the RPC engine does.
// The package's and the client's hidden inputs are fixed here, so that the
// tokens, keys and answers repeat byte for byte. Header-only: users link
// kwq_rpc and kwq_testutil.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "connection/rpcrequest.h"
#include "platform/accounts/accounts.h"
#include "platform/secpkg/securitycontext.h"
#include "rpc/rpcsecurity.h"
#include "rpc/wire/rpcpdu.h"
#include "testutil/ntlmtestclient.h"
#include "testutil/rpcprotection.h"

namespace kwq::testutil {

using RpcBytes = std::vector<std::uint8_t>;

struct SecTrailer {
    std::uint8_t type = kAuthTypeWinNt;
    std::uint8_t level = RpcSecurity::kAuthLevelIntegrity;
    std::uint8_t pad = 0;
    std::uint32_t contextId = 0;
};

// ---- PDUs --------------------------------------------------------------------------------

// Header and body, then with a trailer: the padding, the sec_trailer and the auth value.
inline RpcBytes makeRpcPdu(std::uint8_t ptype, std::uint8_t pfc, std::uint32_t callId, const RpcBytes& body,
                           std::optional<SecTrailer> t = std::nullopt, const RpcBytes& auth = {}) {
    const std::size_t length = rpcpdu::kCommonHeaderLength + body.size() + (t ? t->pad + 8 + auth.size() : 0);
    ByteWriter w;
    rpcpdu::writeCommonHeader(w, ptype, pfc, static_cast<std::uint16_t>(length),
                              static_cast<std::uint16_t>(t ? auth.size() : 0), callId);
    w.writeBytes(body);
    if (t) {
        w.writeZeros(t->pad);
        w.writeU8(t->type);
        w.writeU8(t->level);
        w.writeU8(t->pad);
        w.writeU8(0);
        w.writeU32LE(t->contextId);
        w.writeBytes(auth);
    }
    return w.take();
}

// A bind of call 2 with one presentation context: TsProxy over NDR 2.0.
inline RpcBytes bindPdu(std::optional<SecTrailer> t, const RpcBytes& token) {
    ByteWriter w;
    w.writeU16LE(4088);
    w.writeU16LE(4088);
    w.writeU32LE(0);
    w.writeU8(1);
    w.writeZeros(3);
    w.writeU16LE(0);
    w.writeU8(1);
    w.writeU8(0);
    for (const auto* s : {&rpcpdu::kTsProxySyntax, &rpcpdu::kNdr20Syntax}) {
        w.writeBytes(s->uuid.data(), s->uuid.size());
        w.writeU32LE(s->version);
    }
    return makeRpcPdu(rpcpdu::kPtypeBind, 0x17, 2, w.bytes(), t, token);
}

// rpc_auth_3 of call 2: four pad bytes (FreeRDP puts its fragment sizes there).
inline RpcBytes auth3Pdu(std::optional<SecTrailer> t, const RpcBytes& token) {
    return makeRpcPdu(rpcpdu::kPtypeAuth3, 0x13, 2, {0xf8, 0x0f, 0xf8, 0x0f}, t, token);
}

inline RpcBytes requestBody(std::uint16_t opnum, const RpcBytes& stub) {
    ByteWriter w;
    w.writeU32LE(static_cast<std::uint32_t>(stub.size()));
    w.writeU16LE(0);
    w.writeU16LE(opnum);
    w.writeBytes(stub);
    return w.take();
}

inline RpcBytes responsePdu(std::uint32_t callId, const RpcBytes& stub) {
    rpcpdu::ResponseHeader h;
    h.callId = callId;
    h.fragLength = static_cast<std::uint16_t>(rpcpdu::kResponseHeaderLength + stub.size());
    h.allocHint = static_cast<std::uint32_t>(stub.size());
    const auto head = rpcpdu::writeResponseHeader(h);
    RpcBytes out(head.begin(), head.end());
    out.insert(out.end(), stub.begin(), stub.end());
    return out;
}

// Bytes 1, 2, 3, ... (from `first` on).
inline RpcBytes countingStub(std::size_t length, std::uint8_t first = 1) {
    RpcBytes stub(length);
    for (std::size_t i = 0; i < length; ++i) stub[i] = static_cast<std::uint8_t>(first + i);
    return stub;
}

// ---- protection on the client's side ---------------------------------------------------

// A request of opnum 1 as FreeRDP frames it: stub padded to 4, sec_trailer,
// a 16-byte verifier over everything before it (sealed at the privacy
// level). `status` receives the client's signing status.
inline RpcBytes clientRequest(platform::testing::NtlmTestClient& client, SecTrailer t, std::uint32_t callId,
                              const RpcBytes& stub, platform::SECURITY_STATUS* status = nullptr) {
    t.pad = static_cast<std::uint8_t>((4 - stub.size() % 4) % 4);
    RpcBytes pdu = makeRpcPdu(rpcpdu::kPtypeRequest, 0x03, callId, requestBody(1, stub), t, RpcBytes(16, 0));
    PduBuffers buffers(pdu.data(), rpcpdu::kRequestHeaderLength, pdu.size() - 24, 16);
    const auto st = t.level == RpcSecurity::kAuthLevelPrivacy ? client.encrypt(&buffers.desc)
                                                              : client.makeSignature(&buffers.desc);
    if (status) *status = st;
    return pdu;
}

// What the client makes of a protected answer.
struct OpenedAnswer {
    bool framed = false;  // frag_length, sec_trailer and a 16-byte verifier where they belong
    platform::SECURITY_STATUS status = platform::SEC_E_INTERNAL_ERROR;
    RpcBytes stub;  // opened, without the padding
    std::uint32_t sequence = 0;  // the signature's
    std::uint8_t level = 0;
    std::uint8_t pad = 0;
};

inline OpenedAnswer openAnswer(platform::testing::NtlmTestClient& client, RpcBytes answer) {
    OpenedAnswer o;
    rpcpdu::Frame frame;
    if (rpcpdu::readFrame(answer.data(), answer.size(), rpcpdu::kResponseHeaderLength, frame) !=
            rpcpdu::PduError::None ||
        !frame.auth || frame.auth->valueLength != 16)
        return o;
    o.framed = true;
    o.level = frame.auth->authLevel;
    o.pad = frame.auth->authPadLength;
    PduBuffers buffers(answer.data(), rpcpdu::kResponseHeaderLength, frame.auth->offset, 16);
    o.status = o.level == RpcSecurity::kAuthLevelPrivacy ? client.decrypt(&buffers.desc)
                                                         : client.verifySignature(&buffers.desc);
    ByteReader seq(answer.data() + answer.size() - 4, 4);
    seq.readU32LE(o.sequence);
    const auto stubStart = answer.begin() + static_cast<std::ptrdiff_t>(rpcpdu::kResponseHeaderLength);
    o.stub.assign(stubStart, stubStart + static_cast<std::ptrdiff_t>(frame.bodyLength));
    return o;
}

// ---- fixed hidden inputs ------------------------------------------------------------------

// Credentials of "Negotiate" whose contexts answer the same CHALLENGE every
// time (challenge, clock and names fixed), against the machine's store.
inline platform::CredHandle fixedCredentials() {
    platform::ntlm::AcceptorOptions o;
    o.accounts = platform::AccountStore::machine();
    o.serverChallenge = [] { return std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}; };
    o.fileTimeNow = [] { return std::uint64_t{133000000000000000}; };
    o.nbComputerName = L"GATEWAY";
    o.nbDomainName = L"LAB";
    o.dnsComputerName = L"gateway.lab.test";
    o.dnsDomainName = L"lab.test";
    platform::CredHandle cred;
    platform::secpkg::acquireCredentialsWithOptions(platform::secpkg::Package::Negotiate, o, &cred);
    return cred;
}

// A client with a fixed client challenge and session key (55..55, the key
// of the MS-NLMP 4.2.4 examples), signing only or also sealing.
inline platform::testing::NtlmTestClient::Options fixedClientOptions(const std::wstring& user,
                                                                    const std::wstring& domain,
                                                                    const std::wstring& password, bool sealing) {
    platform::testing::NtlmTestClient::Options o;
    o.user = user;
    o.domain = domain;
    o.password = password;
    o.negotiateFlags = sealing ? kRpcSealingFlags : kRpcSigningFlags;
    o.clientChallenge = std::array<std::uint8_t, 8>{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    std::array<std::uint8_t, 16> key{};
    key.fill(0x55);
    o.randomSessionKey = key;
    return o;
}

// ---- the engine's calls ----------------------------------------------------------------------

struct PduResult {
    bool passOn = false;
    std::int32_t status = 0;
    RpcBytes pdu;  // the PDU or the answer as it stands afterwards (frag_length bytes of an answer)
    std::uint32_t responseLength = 0;
    std::uint32_t responseCapacity = 0;
};

// An inbound PDU, read whole into a request record.
inline PduResult inboundPdu(RpcSecurity& security, const RpcBytes& pdu) {
    RPCRequest request;
    request.reservePdu(static_cast<std::uint32_t>(pdu.size()));
    if (!pdu.empty()) std::memcpy(request.pdu, pdu.data(), pdu.size());
    PduResult r;
    r.passOn = security.processPdu(true, request, r.status);
    if (request.pdu) r.pdu.assign(request.pdu, request.pdu + request.pduLength);
    return r;
}

// An answer built in a response buffer with the usual 48 spare bytes.
inline PduResult outboundPdu(RpcSecurity& security, const RpcBytes& answer) {
    RPCRequest request;
    request.reserveResponse(static_cast<std::uint32_t>(answer.size()));
    std::memset(request.response, 0, request.responseCapacity);
    if (!answer.empty()) std::memcpy(request.response, answer.data(), answer.size());
    request.responseLength = static_cast<std::uint32_t>(answer.size());
    PduResult r;
    r.passOn = security.processPdu(false, request, r.status);
    r.responseLength = request.responseLength;
    r.responseCapacity = request.responseCapacity;
    const std::size_t length = std::min<std::size_t>(request.responseFragLength(), request.responseCapacity);
    r.pdu.assign(request.response, request.response + length);
    return r;
}

// The bind and its bind_ack (built by the PDU codec, then the outbound
// step); returns the client's AUTHENTICATE for the auth3, or nothing when
// the bind_ack carries no CHALLENGE the client takes.
struct BindLegs {
    PduResult bind, bindAck;
    std::optional<RpcBytes> authenticate;
};

inline BindLegs bindAndAck(RpcSecurity& security, platform::testing::NtlmTestClient& client, SecTrailer t) {
    BindLegs legs;
    const RpcBytes bind = bindPdu(t, client.firstToken());
    legs.bind = inboundPdu(security, bind);
    rpcpdu::BindRequest request;
    if (rpcpdu::readBind(bind.data(), bind.size(), request) != rpcpdu::PduError::None) return legs;
    legs.bindAck = outboundPdu(security, rpcpdu::writeBindAck(rpcpdu::answerBind(request, 1)));
    rpcpdu::Frame frame;
    const RpcBytes& ack = legs.bindAck.pdu;
    if (rpcpdu::readFrame(ack.data(), ack.size(), rpcpdu::kCommonHeaderLength, frame) != rpcpdu::PduError::None ||
        !frame.auth)
        return legs;
    const RpcBytes challenge(ack.begin() + static_cast<std::ptrdiff_t>(frame.auth->valueOffset), ack.end());
    legs.authenticate = client.nextToken(challenge);
    return legs;
}

}  // namespace kwq::testutil
