// The first token of a logon, as any peer can send it, through the whole
// AcceptSecurityContext path of "NTLM" and "Negotiate"; an answer the
// package gives is its own CHALLENGE (or a NegTokenResp carrying one).
#include "platform/secpkg/ntlmmessages.h"
#include "platform/secpkg/spnego.h"
#include "sspiutil.h"

using namespace kwq::fuzz;

// Input: one byte of choices, then the token.
//   bit 0: "Negotiate" instead of "NTLM"
//   bit 1: the caller's own answer buffer (of the size in the next byte) instead of one allocated
//   bits 2, 3: demand integrity, confidentiality
//   bit 4: an empty buffer ahead of the token in the input list
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t choice = input.byte();
    const bool negotiate = choice & 1;
    const bool ownBuffer = choice & 2;
    const std::uint32_t req = requirementsFrom(choice);
    const std::size_t ownSize = ownBuffer ? input.byte() * 2 : 0;
    const Bytes token = input.rest();

    CredHandle cred;
    FUZZ_CHECK(AcquireCredentialsHandle(negotiate ? L"Negotiate" : L"NTLM", SECPKG_CRED_INBOUND, &cred) == SEC_E_OK);
    CtxtHandle ctx;

    SecBuffer inBufs[2] = {{0, SECBUFFER_EMPTY, nullptr},
                           {static_cast<std::uint32_t>(token.size()), SECBUFFER_TOKEN,
                            const_cast<std::uint8_t*>(token.data())}};
    SecBufferDesc inDesc = (choice & 16) ? SecBufferDesc{2, inBufs} : SecBufferDesc{1, inBufs + 1};
    Bytes own(ownSize);
    SecBuffer outBuf{static_cast<std::uint32_t>(ownSize), SECBUFFER_TOKEN, ownBuffer ? own.data() : nullptr};
    SecBufferDesc outDesc{1, &outBuf};
    std::uint32_t attrs = 0;
    const auto st = AcceptSecurityContext(&cred, nullptr, &inDesc, ownBuffer ? req : req | ASC_REQ_ALLOCATE_MEMORY,
                                          SECURITY_NATIVE_DREP, &ctx, &outDesc, &attrs);
    FUZZ_CHECK(isAcceptStatus(st) || (ownBuffer && st == SEC_E_BUFFER_TOO_SMALL));
    FUZZ_CHECK(st != SEC_E_OK);  // no logon completes with its first token

    const auto* p = static_cast<const std::uint8_t*>(outBuf.pvBuffer);
    const Bytes answer(p, p + outBuf.cbBuffer);
    if (ownBuffer) FUZZ_CHECK(outBuf.cbBuffer <= ownSize && outBuf.pvBuffer == own.data());
    else if (outBuf.pvBuffer) FreeContextBuffer(outBuf.pvBuffer);

    if (st == SEC_I_CONTINUE_NEEDED) {
        FUZZ_CHECK(ctx && !answer.empty());
        namespace ntlm = kwq::platform::ntlm;
        ntlm::ChallengeMessage challenge;
        if (ntlm::hasNtlmSignature(answer.data(), answer.size())) {
            FUZZ_CHECK(ntlm::parseChallenge(answer.data(), answer.size(), challenge));
        } else {
            FUZZ_CHECK(negotiate);
            kwq::platform::spnego::NegTokenResp resp;
            FUZZ_CHECK(kwq::platform::spnego::parseNegTokenResp(answer.data(), answer.size(), resp));
            if (resp.responseToken && !resp.responseToken->empty())
                FUZZ_CHECK(ntlm::parseChallenge(resp.responseToken->data(), resp.responseToken->size(), challenge));
        }
        // A context that is not complete has no identity yet.
        SecPkgContext_Names names;
        FUZZ_CHECK(QueryContextAttributes(&ctx, SECPKG_ATTR_NAMES, &names) == SEC_E_INVALID_HANDLE);
    } else {
        FUZZ_CHECK(!ctx);
    }
    return 0;
}
