#include "platform/secpkg/securitycontext.h"

#include "common/log.h"
#include "common/logthrottle.h"

namespace kwq::platform::secpkg {
namespace {

auto logger() { return getLogger("NTLMSSP"); }

bool listsNtlm(const std::vector<spnego::Bytes>& mechs) {
    for (const auto& m : mechs)
        if (m == spnego::kOidNtlm) return true;
    return false;
}

}  // namespace

SecurityContext::SecurityContext(Package package, ntlm::AcceptorOptions options)
    : package_(package), peer_(options.peer), ntlm_(std::move(options)) {}

// A failure after the client had our challenge is a failed logon, logged
// each time; one before is held to the rate of all connections without
// credentials.
SECURITY_STATUS SecurityContext::failed(SECURITY_STATUS status, const char* reason) {
    const bool logon = state_ == State::SpnegoWaitAuthenticate;
    state_ = State::Failed;
    const std::string peer = peer_.empty() ? std::string("an unknown address") : peer_;
    if (logon) {
        LOG4CPLUS_WARN(logger(), "Negotiate logon from " << peer << " refused: " << reason);
    } else {
        const auto strangers = PeerLogThrottles::strangers();
        KWQ_LOG_PEER_LINE_FOR(*strangers, reason, WARN, logger(),
                             "Negotiate logon from " << peer << " refused: " << reason);
    }
    return status;
}

SECURITY_STATUS SecurityContext::accept(const std::uint8_t* token, std::size_t size, ntlm::Bytes& out) {
    out.clear();
    switch (state_) {
    case State::First:
        // "NTLM", and a raw NTLM token under "Negotiate", as Windows takes it.
        if (package_ == Package::Ntlm || ntlm::hasNtlmSignature(token, size)) {
            state_ = State::RawNtlm;
            return ntlm_.step(token, size, out);
        }
        return spnegoFirst(token, size, out);
    case State::RawNtlm:
        return ntlm_.step(token, size, out);
    case State::SpnegoWaitNegotiate:
    case State::SpnegoWaitAuthenticate:
        return spnegoNext(token, size, out);
    case State::Complete:
    case State::Failed:
        break;
    }
    return SEC_E_INVALID_HANDLE;
}

// NegTokenInit: answer with NTLM as the chosen mechanism and, when the
// client's optimistic token is NTLM's NEGOTIATE, the CHALLENGE (RFC 4178 5).
SECURITY_STATUS SecurityContext::spnegoFirst(const std::uint8_t* token, std::size_t size, ntlm::Bytes& out) {
    spnego::NegTokenInit init;
    if (!spnego::parseNegTokenInit(token, size, init)) return failed(SEC_E_INVALID_TOKEN, "malformed SPNEGO token");
    if (!listsNtlm(init.mechTypes)) return failed(SEC_E_INVALID_TOKEN, "the client offers no NTLM mechanism");
    mechTypesDer_ = init.mechTypesDer;

    spnego::NegTokenResp resp;
    resp.negState = spnego::NegState::AcceptIncomplete;
    resp.supportedMech = spnego::kOidNtlm;
    if (init.mechTypes.front() == spnego::kOidNtlm && init.mechToken) {
        ntlm::Bytes challenge;
        const auto st = ntlm_.step(init.mechToken->data(), init.mechToken->size(), challenge);
        if (st != SEC_I_CONTINUE_NEEDED) {
            state_ = State::Failed;
            return st == SEC_E_OK ? SEC_E_INVALID_TOKEN : st;
        }
        resp.responseToken = std::move(challenge);
        state_ = State::SpnegoWaitAuthenticate;
    } else {
        // NTLM is not the first choice, so the optimistic token (if any)
        // belongs to another mechanism: the NEGOTIATE comes next.
        state_ = State::SpnegoWaitNegotiate;
    }
    out = spnego::buildNegTokenResp(resp);
    return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS SecurityContext::spnegoNext(const std::uint8_t* token, std::size_t size, ntlm::Bytes& out) {
    spnego::NegTokenResp in;
    if (!spnego::parseNegTokenResp(token, size, in)) return failed(SEC_E_INVALID_TOKEN, "malformed SPNEGO token");
    if (in.negState == spnego::NegState::Reject) return failed(SEC_E_LOGON_DENIED, "the client rejected NTLM");
    if (!in.responseToken) return failed(SEC_E_INVALID_TOKEN, "SPNEGO token without an NTLM message");

    ntlm::Bytes answer;
    const auto st = ntlm_.step(in.responseToken->data(), in.responseToken->size(), answer);
    if (st == SEC_I_CONTINUE_NEEDED) {
        spnego::NegTokenResp resp;
        resp.negState = spnego::NegState::AcceptIncomplete;
        resp.responseToken = std::move(answer);
        state_ = State::SpnegoWaitAuthenticate;
        out = spnego::buildNegTokenResp(resp);
        return st;
    }
    if (st != SEC_E_OK) {
        state_ = State::Failed;
        return st;
    }
    if (state_ != State::SpnegoWaitAuthenticate) return failed(SEC_E_INVALID_TOKEN, "unexpected NTLM message");

    // The mechListMIC protects the client's list of mechanisms (RFC 4178 5):
    // check the client's and answer with ours.
    spnego::NegTokenResp resp;
    resp.negState = spnego::NegState::AcceptCompleted;
    if (in.mechListMic) {
        auto* session = ntlm_.session();
        if (!session->verifyMechListMic(mechTypesDer_, *in.mechListMic))
            return failed(SEC_E_LOGON_DENIED, "the mechListMIC does not match");
        const auto mic = session->makeMechListMic(mechTypesDer_);
        resp.mechListMic = spnego::Bytes(mic.begin(), mic.end());
    }
    state_ = State::Complete;
    out = spnego::buildNegTokenResp(resp);
    return SEC_E_OK;
}

}  // namespace kwq::platform::secpkg
