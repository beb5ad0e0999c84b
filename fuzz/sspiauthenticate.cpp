// The second token of a logon, after a real NEGOTIATE and the package's
// CHALLENGE: either the peer's bytes as they stand, or the test client's
// real AUTHENTICATE with bytes of the input written over it, cut or
// lengthened. Unchanged, that one must log on; changed, anything may come
// back except a crash.
#include "platform/secpkg/ntlmmessages.h"
#include "sspiutil.h"

using namespace kwq::fuzz;

// Input: one byte of choices, then
//   bit 1 clear: the token as it stands;
//   bit 1 set: a new length (two bytes, 0xffff: unchanged), then pairs of
//   (offset in two bytes, byte) written into the real token.
// bit 0: "Negotiate" with SPNEGO instead of "NTLM"; bits 2, 3: demand
// integrity, confidentiality; bit 4: the client sends no MIC.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t choice = input.byte();
    const bool spnego = choice & 1;
    const bool patchReal = choice & 2;
    const std::uint32_t req = requirementsFrom(choice);

    auto options = aliceOptions(spnego);
    options.sendMic = !(choice & 16);
    testing::NtlmTestClient client(options);
    CredHandle cred;
    FUZZ_CHECK(AcquireCredentialsHandle(spnego ? L"Negotiate" : L"NTLM", SECPKG_CRED_INBOUND, &cred) == SEC_E_OK);
    CtxtHandle ctx;
    Bytes challenge;
    FUZZ_CHECK(acceptStep(cred, ctx, client.firstToken(), challenge, req) == SEC_I_CONTINUE_NEEDED);

    Bytes token;
    bool unchanged = false;
    if (patchReal) {
        auto real = client.nextToken(challenge);
        FUZZ_CHECK(real.has_value());
        auto patched = patch(input, *real);
        token = std::move(patched.bytes);
        unchanged = patched.unchanged;
    } else {
        token = input.rest();
    }

    Bytes answer;
    const auto st = acceptStep(cred, ctx, token, answer, req);
    FUZZ_CHECK(isAcceptStatus(st) && st != SEC_E_INVALID_HANDLE);
    if (unchanged) {
        FUZZ_CHECK(st == SEC_E_OK);
        FUZZ_CHECK(client.finish(answer));
        SecPkgContext_Names names;
        FUZZ_CHECK(QueryContextAttributes(&ctx, SECPKG_ATTR_NAMES, &names) == SEC_E_OK);
    }
    if (st == SEC_E_OK && options.sendMic) {
        // With a MIC, no changed byte that still logs on can change the
        // keys: the client's signature verifies. (Without one,
        // nothing covers the EncryptedRandomSessionKey: NTLM as it is.)
        Bytes message = {'p', 'i', 'n', 'g'};
        const Bytes plain = message;
        std::uint8_t signature[16] = {};
        SecBuffer buffers[2] = {{static_cast<std::uint32_t>(message.size()), SECBUFFER_DATA, message.data()},
                                {sizeof signature, SECBUFFER_TOKEN, signature}};
        SecBufferDesc desc{2, buffers};
        FUZZ_CHECK(client.established() && client.makeSignature(&desc) == SEC_E_OK);
        std::uint32_t qop = 0;
        FUZZ_CHECK(VerifySignature(&ctx, &desc, 0, &qop) == SEC_E_OK && message == plain);
    }
    // A context takes no token after it completed or failed.
    Bytes again;
    FUZZ_CHECK(!ctx || st == SEC_I_CONTINUE_NEEDED || acceptStep(cred, ctx, token, again, req) == SEC_E_INVALID_HANDLE);
    return 0;
}
