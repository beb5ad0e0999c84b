// The SPNEGO tokens a client sends under "Negotiate" (RFC 4178): the DER
// reader on its own, NegTokenInit and NegTokenResp; whatever parses comes
// back the same through build and parse.
#include "fuzzutil.h"
#include "platform/secpkg/spnego.h"

namespace spnego = kwq::platform::spnego;

namespace {

spnego::Bytes contentOf(const spnego::DerElement& e) {
    return spnego::Bytes(e.content.data(), e.content.data() + e.content.size());
}

bool sameResp(const spnego::NegTokenResp& a, const spnego::NegTokenResp& b) {
    return a.negState == b.negState && a.supportedMech == b.supportedMech && a.responseToken == b.responseToken &&
           a.mechListMic == b.mechListMic;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kwq::fuzz::Bytes copy(data, data + size);
    const std::uint8_t* p = copy.data();

    // Element by element: each lies inside what was left, a failed read
    // leaves the position, and the DER form of an element reads back alike.
    kwq::ByteReader reader(p, size);
    for (;;) {
        const std::size_t before = reader.position();
        spnego::DerElement e;
        if (!spnego::readDer(reader, e)) {
            FUZZ_CHECK(reader.position() == before);
            break;
        }
        FUZZ_CHECK(e.encoded == p + before && e.encodedSize == reader.position() - before);
        FUZZ_CHECK(e.content.size() < e.encodedSize);
        const auto der = spnego::derEncode(e.tag, contentOf(e));
        kwq::ByteReader again(der);
        spnego::DerElement e2;
        FUZZ_CHECK(spnego::readDer(again, e2) && e2.tag == e.tag && contentOf(e2) == contentOf(e) &&
                   again.remaining() == 0);
    }

    spnego::NegTokenInit init;
    if (spnego::parseNegTokenInit(p, size, init)) {
        FUZZ_CHECK(init.mechTypesDer.size() <= size);
        spnego::Bytes listDer;
        const auto built = spnego::buildNegTokenInit(init.mechTypes, init.mechToken, &listDer);
        spnego::NegTokenInit again;
        FUZZ_CHECK(spnego::parseNegTokenInit(built.data(), built.size(), again));
        FUZZ_CHECK(again.mechTypes == init.mechTypes && again.mechToken == init.mechToken &&
                   again.mechTypesDer == listDer && !again.mechListMic);
    }

    spnego::NegTokenResp resp;
    if (spnego::parseNegTokenResp(p, size, resp)) {
        const auto built = spnego::buildNegTokenResp(resp);
        spnego::NegTokenResp again;
        FUZZ_CHECK(spnego::parseNegTokenResp(built.data(), built.size(), again) && sameResp(resp, again));
    }
    return 0;
}
