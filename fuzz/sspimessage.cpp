// Message protection of a completed logon (VerifySignature, DecryptMessage)
// over buffer lists whose layout and bytes come from the input. A check
// that fails changes nothing: the buffers keep their bytes and the next
// genuine message still verifies. A list the client protected verifies.
#include <array>

#include "sspiutil.h"

using namespace kwq::fuzz;

namespace {

struct Message {
    std::vector<Bytes> storage;
    std::vector<SecBuffer> buffers;
    SecBufferDesc desc() { return SecBufferDesc{static_cast<std::uint32_t>(buffers.size()), buffers.data()}; }
    // The bytes of every buffer, as they stand now.
    std::vector<Bytes> contents() const {
        std::vector<Bytes> out;
        for (const auto& b : buffers) {
            const auto* p = static_cast<const std::uint8_t*>(b.pvBuffer);
            out.emplace_back(p, p ? p + b.cbBuffer : p);
        }
        return out;
    }
};

// Per buffer: a byte of layout (bits 0-1: empty, data, token, padding;
// bit 2: read-only; bit 3: read-only with checksum; bit 4: no memory), a
// length byte, and that many bytes of content.
Message readMessage(Input& input) {
    static constexpr std::uint32_t kTypes[4] = {SECBUFFER_EMPTY, SECBUFFER_DATA, SECBUFFER_TOKEN, SECBUFFER_PADDING};
    Message m;
    const unsigned count = input.byte() % 6;
    m.storage.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint8_t layout = input.byte();
        std::uint32_t type = kTypes[layout & 3];
        if (layout & 4) type |= SECBUFFER_READONLY;
        if (layout & 8) type |= SECBUFFER_READONLY_WITH_CHECKSUM;
        const std::size_t length = input.byte();
        m.storage.push_back(input.take(length));
        m.storage.back().resize(length);
        Bytes& bytes = m.storage.back();
        m.buffers.push_back({static_cast<std::uint32_t>(bytes.size()), type, (layout & 16) ? nullptr : bytes.data()});
    }
    return m;
}

}  // namespace

// Input: one byte of choices (bit 0: decrypt instead of verify; bit 1: the
// client protects the list first), then the buffer list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t choice = input.byte();
    const bool seal = choice & 1;
    const bool clientMade = choice & 2;

    testing::NtlmTestClient client(aliceOptions(false));
    CredHandle cred;
    FUZZ_CHECK(AcquireCredentialsHandle(L"NTLM", SECPKG_CRED_INBOUND, &cred) == SEC_E_OK);
    CtxtHandle ctx;
    Bytes answer;
    const std::uint32_t req = ASC_REQ_INTEGRITY | ASC_REQ_CONFIDENTIALITY;
    FUZZ_CHECK(acceptStep(cred, ctx, client.firstToken(), answer, req) == SEC_I_CONTINUE_NEEDED);
    const auto authenticate = client.nextToken(answer);
    FUZZ_CHECK(authenticate && acceptStep(cred, ctx, *authenticate, answer, req) == SEC_E_OK);

    Message message = readMessage(input);
    const auto plain = message.contents();
    SecBufferDesc desc = message.desc();
    std::uint32_t qop = 0;
    if (clientMade) {
        const auto made = seal ? client.encrypt(&desc) : client.makeSignature(&desc);
        const auto st = seal ? DecryptMessage(&ctx, &desc, 0, &qop) : VerifySignature(&ctx, &desc, 0, &qop);
        if (made == SEC_E_OK) {
            FUZZ_CHECK(st == SEC_E_OK);
            // The data comes back as it was; the signature and padding were the client's to set.
            const auto now = message.contents();
            for (std::size_t i = 0; i < plain.size(); ++i)
                if ((message.buffers[i].BufferType & ~SECBUFFER_ATTRMASK) == SECBUFFER_DATA)
                    FUZZ_CHECK(now[i] == plain[i]);
            return 0;
        }
        FUZZ_CHECK(st == SEC_E_INVALID_TOKEN);
    } else {
        const auto st = seal ? DecryptMessage(&ctx, &desc, 0, &qop) : VerifySignature(&ctx, &desc, 0, &qop);
        FUZZ_CHECK(st == SEC_E_INVALID_TOKEN || st == SEC_E_MESSAGE_ALTERED || st == SEC_E_OUT_OF_SEQUENCE);
        FUZZ_CHECK(message.contents() == plain);
    }

    // The failed check left the context as it was: the client's first message verifies.
    Bytes text = {'n', 'e', 'x', 't'};
    const Bytes expected = text;
    std::array<std::uint8_t, 16> signature{};
    SecBuffer buffers[2] = {{static_cast<std::uint32_t>(text.size()), SECBUFFER_DATA, text.data()},
                            {static_cast<std::uint32_t>(signature.size()), SECBUFFER_TOKEN, signature.data()}};
    SecBufferDesc next{2, buffers};
    FUZZ_CHECK((seal ? client.encrypt(&next) : client.makeSignature(&next)) == SEC_E_OK);
    FUZZ_CHECK((seal ? DecryptMessage(&ctx, &next, 0, &qop) : VerifySignature(&ctx, &next, 0, &qop)) == SEC_E_OK);
    FUZZ_CHECK(text == expected);
    return 0;
}
