// The NTLM messages (MS-NLMP 2.2.1) and AV_PAIR lists a client sends, and
// what the acceptor reads back of its own CHALLENGE: every parser on every
// input; whatever parses comes back the same through build and parse.
#include "fuzzutil.h"
#include "platform/secpkg/ntlmmessages.h"

namespace ntlm = kwq::platform::ntlm;

namespace {

// Two AV_PAIR lists are equal only when they hold the same pairs, id and value alike, in the same
// order; a reordered list counts as different.
bool sameAvList(const ntlm::AvList& a, const ntlm::AvList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].value != b[i].value) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parsers read from a copy of exactly size bytes, so any read beyond the input falls
    // outside the copy.
    const kwq::fuzz::Bytes copy(data, data + size);
    const std::uint8_t* p = copy.data();

    ntlm::AvList avs;
    // A list that parses is written back and must parse again to the same pairs, so writeAvList
    // never emits what parseAvList would refuse or read differently.
    if (ntlm::parseAvList(kwq::ByteReader(p, size), avs)) {
        ntlm::AvList again;
        FUZZ_CHECK(ntlm::parseAvList(kwq::ByteReader(ntlm::writeAvList(avs)), again) && sameAvList(avs, again));
    }

    ntlm::NegotiateMessage negotiate;
    // A NEGOTIATE that parses must also pass hasNtlmSignature on the same bytes.
    if (ntlm::parseNegotiate(p, size, negotiate)) FUZZ_CHECK(ntlm::hasNtlmSignature(p, size));

    ntlm::ChallengeMessage challenge;
    // A CHALLENGE that parses is built again, and the built one must parse back with the same
    // flags, server challenge, target name, target info and version.
    if (ntlm::parseChallenge(p, size, challenge)) {
        const auto built = ntlm::buildChallenge(challenge);
        ntlm::ChallengeMessage again;
        FUZZ_CHECK(ntlm::parseChallenge(built.data(), built.size(), again));
        FUZZ_CHECK(again.flags == challenge.flags && again.serverChallenge == challenge.serverChallenge &&
                   again.targetName == challenge.targetName && again.targetInfo == challenge.targetInfo &&
                   again.version == challenge.version);
    }

    ntlm::AuthenticateMessage auth;
    if (ntlm::parseAuthenticate(p, size, auth)) {
        // The offset of the lowest payload field must lie within the input it was read from.
        FUZZ_CHECK(auth.lowestPayloadOffset <= size);
        // Each parsed AUTHENTICATE is built both without and with a MIC, and either build must
        // read back with the same responses, names, session key and flags.
        for (const bool withMic : {false, true}) {
            const auto built = ntlm::buildAuthenticate(auth, withMic);
            ntlm::AuthenticateMessage again;
            FUZZ_CHECK(ntlm::parseAuthenticate(built.data(), built.size(), again));
            FUZZ_CHECK(again.lmResponse == auth.lmResponse && again.ntResponse == auth.ntResponse &&
                       again.domain == auth.domain && again.user == auth.user &&
                       again.workstation == auth.workstation &&
                       again.encryptedRandomSessionKey == auth.encryptedRandomSessionKey &&
                       again.flags == auth.flags);
            // The payload starts behind the MIC when there is one.
            if (withMic) FUZZ_CHECK(again.lowestPayloadOffset >= ntlm::kMicOffset + ntlm::kMicSize);
        }
    }
    return 0;
}
