// The packet security of a virtual connection (RpcSecurity::processPdu) at
// each step of FreeRDP's exchange: the bind, the auth3 after a real bind,
// a request after a real logon, and an answer to protect after a real
// logon. The PDU is either the input as it stands or the real one with
// bytes of the input written over it, cut or lengthened.
//
// Invariants: a real PDU is taken; a changed request is refused (unless it
// became an alter_context, which passes untouched, or a bind) and a
// refused one leaves the context as it was; an auth3 taken completes the owner's context; an answer that
// was protected is exactly as long as its buffer says and opens on the
// client's side; no buffer is read or written outside its PDU.
#include "connection/rpcrequest.h"
#include "radu/tunnelinfo.h"
#include "rpc/rpcsecurity.h"
#include "rpc/wire/rpcpdu.h"
#include "sspiutil.h"
#include "testutil/rpcsecuritydriver.h"

using namespace kwq::fuzz;
namespace tu = kwq::testutil;
using kwq::RpcSecurity;

namespace {

enum Stage { kBind = 0, kAuth3 = 1, kRequest = 2, kAnswer = 3 };

bool isOneOf(std::int32_t status, std::initializer_list<std::int32_t> allowed) {
    for (const auto s : allowed)
        if (status == s) return true;
    return false;
}

std::wstring ownerSid() {
    static const std::wstring sid = [] {
        const auto found = AccountStore::machine()->lookupName(std::wstring(L".\\") + MachineRoot::kUser);
        FUZZ_CHECK(found.has_value());
        return found->toString();
    }();
    return sid;
}

// One virtual connection's security and the client on its other end.
struct Connection {
    explicit Connection(bool privacy)
        : security(tunnel, ownerSid(), tu::fixedCredentials()),
          client(tu::fixedClientOptions(MachineRoot::kUser, L"", MachineRoot::kPassword, privacy)),
          trailer{tu::kAuthTypeWinNt, privacy ? RpcSecurity::kAuthLevelPrivacy : RpcSecurity::kAuthLevelIntegrity, 0,
                  0} {}

    // bind, bind_ack and auth3 as FreeRDP sends them; returns the auth3.
    Bytes bindAndAck() {
        const auto legs = tu::bindAndAck(security, client, trailer);
        FUZZ_CHECK(legs.bind.status == SEC_E_OK && legs.bindAck.status == SEC_E_OK && legs.authenticate);
        return tu::auth3Pdu(trailer, *legs.authenticate);
    }
    void logon() { FUZZ_CHECK(tu::inboundPdu(security, bindAndAck()).status == SEC_E_OK); }

    Bytes request(std::uint32_t callId, const Bytes& stub) {
        SECURITY_STATUS st = SEC_E_INTERNAL_ERROR;
        Bytes pdu = tu::clientRequest(client, trailer, callId, stub, &st);
        FUZZ_CHECK(st == SEC_E_OK);
        return pdu;
    }

    // The next answer opens on the client's side with the given sequence number.
    void checkAnswer(std::uint32_t sequence) {
        const Bytes stub = tu::countingStub(20);
        const auto out = tu::outboundPdu(security, tu::responsePdu(9, stub));
        FUZZ_CHECK(out.status == SEC_E_OK);
        const auto opened = tu::openAnswer(client, out.pdu);
        FUZZ_CHECK(opened.framed && opened.status == SEC_E_OK && opened.sequence == sequence && opened.stub == stub);
    }

    kwq::TunnelInfo tunnel;
    RpcSecurity security;
    testing::NtlmTestClient client;
    tu::SecTrailer trailer;
};

std::uint8_t ptypeOf(const Bytes& pdu) { return pdu.size() > 2 ? pdu[2] : 0xff; }

void fuzzBind(Connection& c, const Patched& pdu) {
    const auto r = tu::inboundPdu(c.security, pdu.bytes);
    FUZZ_CHECK(isOneOf(r.status, {SEC_E_OK, SEC_E_INVALID_TOKEN, SEC_E_LOGON_DENIED, SEC_E_BUFFER_TOO_SMALL,
                                  SEC_E_INVALID_HANDLE}));
    if (pdu.unchanged) FUZZ_CHECK(r.status == SEC_E_OK && r.passOn && c.security.securityActive());
    // Whatever the bind left, the bind_ack stays inside its buffer.
    const auto ack = tu::outboundPdu(c.security, kwq::rpcpdu::writeBindAck({2, 4088, 4088, 1, {{}}}));
    FUZZ_CHECK(ack.status == SEC_E_OK && ack.responseLength == ack.pdu.size());
    FUZZ_CHECK(ack.responseCapacity >= ack.responseLength + kwq::RPCRequest::kResponseReserve);
}

void fuzzAuth3(Connection& c, const Patched& pdu) {
    const auto r = tu::inboundPdu(c.security, pdu.bytes);
    // (An auth3 may also take the package a step further without completing it.)
    const bool completed = !c.security.userName().empty();
    if (pdu.unchanged) FUZZ_CHECK(r.status == SEC_E_OK && !r.passOn && completed);
    if (completed) {
        // The context the auth3 completed is the owner's, with the client's keys.
        const std::wstring user = c.tunnel.userName();
        FUZZ_CHECK(r.status == SEC_E_OK && user == c.security.userName());
        FUZZ_CHECK(user.size() > 6 && user.compare(user.size() - 6, 6, L"\\alice") == 0);
        FUZZ_CHECK(tu::inboundPdu(c.security, c.request(2, tu::countingStub(30))).status == SEC_E_OK);
        c.checkAnswer(0);
    }
}

void fuzzRequest(Connection& c, const Patched& pdu, const Bytes& genuine, bool patched) {
    const auto r = tu::inboundPdu(c.security, pdu.bytes);
    if (pdu.unchanged) {
        FUZZ_CHECK(r.status == SEC_E_OK && r.passOn);
    } else if (patched && ptypeOf(pdu.bytes) != kwq::rpcpdu::kPtypeAlterContext &&
               ptypeOf(pdu.bytes) != kwq::rpcpdu::kPtypeBind) {
        // (An alter_context passes untouched; a bind may begin a new context.)
        FUZZ_CHECK(r.status != SEC_E_OK);
    }
    // A refused request changed nothing, unless it was a bind that began a
    // new context: the real one still verifies.
    if (r.status != SEC_E_OK && ptypeOf(pdu.bytes) != kwq::rpcpdu::kPtypeBind) {
        FUZZ_CHECK(tu::inboundPdu(c.security, genuine).status == SEC_E_OK);
        c.checkAnswer(0);
    }
}

void fuzzAnswer(Connection& c, const Patched& answer) {
    const auto out = tu::outboundPdu(c.security, answer.bytes);
    FUZZ_CHECK(out.passOn);
    FUZZ_CHECK(isOneOf(out.status, {SEC_E_OK, SEC_E_INVALID_TOKEN, SEC_E_BUFFER_TOO_SMALL}));
    if (out.status != SEC_E_OK) return;
    // The buffer held the answer and zeros behind it.
    Bytes before = answer.bytes;
    before.resize(answer.bytes.size() + kwq::RPCRequest::kResponseReserve);
    const std::size_t fragLength = before[8] | (before[9] << 8);
    const std::uint8_t ptype = before[2];
    if (ptype == kwq::rpcpdu::kPtypeBindAck || ptype == kwq::rpcpdu::kPtypeAlterContextResp) {
        // No token waits for a second bind_ack: both go out untouched.
        FUZZ_CHECK(out.responseLength == answer.bytes.size());
        FUZZ_CHECK(out.pdu == Bytes(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(out.pdu.size())));
        return;
    }
    // Protected: exactly as long as its buffer says, and the client opens
    // exactly the stub that was there.
    FUZZ_CHECK(out.responseLength == out.pdu.size());
    FUZZ_CHECK(out.responseCapacity >= out.responseLength + kwq::RPCRequest::kResponseReserve);
    const auto opened = tu::openAnswer(c.client, out.pdu);
    FUZZ_CHECK(opened.framed && opened.status == SEC_E_OK && opened.sequence == 0);
    FUZZ_CHECK(fragLength >= 24 && fragLength <= before.size());
    FUZZ_CHECK(opened.stub == Bytes(before.begin() + 24, before.begin() + static_cast<std::ptrdiff_t>(fragLength)));
}

}  // namespace

// Input: one byte of choices, then the PDU or the changes to the real one.
//   bits 0-1: the step (0 bind, 1 auth3, 2 request, 3 answer to protect)
//   bit 2: the privacy level instead of integrity
//   bit 3: change the real PDU (see fuzz::patch) instead of taking the input as it stands
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t choice = input.byte();
    const auto stage = static_cast<Stage>(choice & 3);
    const bool patched = choice & 8;
    Connection c(choice & 4);

    Bytes genuine;
    switch (stage) {
    case kBind:
        genuine = tu::bindPdu(c.trailer, c.client.firstToken());
        break;
    case kAuth3:
        genuine = c.bindAndAck();
        break;
    case kRequest:
        c.logon();
        genuine = c.request(2, tu::countingStub(30));
        break;
    case kAnswer:
        c.logon();
        genuine = tu::responsePdu(2, tu::countingStub(20));
        break;
    }
    Patched pdu = patched ? patch(input, genuine) : Patched{input.rest(), false};
    if (!patched) pdu.unchanged = pdu.bytes == genuine;

    switch (stage) {
    case kBind: fuzzBind(c, pdu); break;
    case kAuth3: fuzzAuth3(c, pdu); break;
    case kRequest: fuzzRequest(c, pdu, genuine, patched); break;
    case kAnswer: fuzzAnswer(c, pdu); break;
    }
    return 0;
}
