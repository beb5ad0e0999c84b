// The security package targets' common steps: one AcceptSecurityContext
// call with a package-allocated answer, and the logon of the test client up
// to the point a target takes over.
#pragma once

#include <initializer_list>

#include "fuzzutil.h"
#include "testutil/ntlmtestclient.h"
#include "platform/secpkg/sspi.h"

namespace kwq::fuzz {

using namespace kwq::platform;

// The statuses an accepting step may answer a peer's token with.
inline bool isAcceptStatus(SECURITY_STATUS st) {
    for (const auto s : {SEC_E_OK, SEC_I_CONTINUE_NEEDED, SEC_E_INVALID_TOKEN, SEC_E_LOGON_DENIED,
                         SEC_E_INVALID_HANDLE})
        if (st == s) return true;
    return false;
}

inline SECURITY_STATUS acceptStep(CredHandle& cred, CtxtHandle& ctx, const Bytes& in, Bytes& out,
                                  std::uint32_t req) {
    SecBuffer inBuf{static_cast<std::uint32_t>(in.size()), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(in.data())};
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc inDesc{1, &inBuf}, outDesc{1, &outBuf};
    std::uint32_t attrs = 0;
    const auto st = AcceptSecurityContext(&cred, ctx ? &ctx : nullptr, &inDesc, req | ASC_REQ_ALLOCATE_MEMORY,
                                          SECURITY_NATIVE_DREP, &ctx, &outDesc, &attrs);
    const auto* p = static_cast<const std::uint8_t*>(outBuf.pvBuffer);
    out.assign(p, p + outBuf.cbBuffer);
    if (outBuf.pvBuffer) FreeContextBuffer(outBuf.pvBuffer);
    return st;
}

inline testing::NtlmTestClient::Options aliceOptions(bool spnego) {
    testing::NtlmTestClient::Options o;
    o.user = MachineRoot::kUser;
    o.password = MachineRoot::kPassword;
    o.spnego = spnego;
    return o;
}

// The context requirements that bits 2 and 3 of a choice byte demand:
// integrity, confidentiality.
inline std::uint32_t requirementsFrom(std::uint8_t choice) {
    std::uint32_t req = 0;
    if (choice & 4) req |= ASC_REQ_INTEGRITY;
    if (choice & 8) req |= ASC_REQ_CONFIDENTIALITY;
    return req;
}

}  // namespace kwq::fuzz

// Every security package program logs quietly and logs on against one
// machine root with a store account (each program is one source file).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kwq::fuzz::quietLogging();
    kwq::fuzz::MachineRoot::setUp();
    return 0;
}
