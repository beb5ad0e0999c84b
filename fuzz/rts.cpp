// The RTS PDUs of RPC over HTTP a peer sends on its IN and OUT channels:
// the header, the channel start PDUs (which raise the parsing exception for
// bad input, and nothing else) and the tests for PDUs of a started channel.
#include <cstring>

#include "fuzzutil.h"
#include "rpc/wire/rts.h"

namespace rts = kwq::rts;
using PduParsingException = kwq::rts::PduParsingException;

namespace {

// The start PDU readers: a reader either throws the parsing exception or
// has had every command of its layout, whose cookies are taken as they stand.
template <typename Read>
bool readStart(Read read) {
    try {
        read();
        return true;
    } catch (const PduParsingException&) {
        return false;
    }
}

bool cookieAt(const rts::Cookie16& cookie, const std::uint8_t* pdu, std::size_t offset) {
    return std::memcmp(cookie.data(), pdu + offset, cookie.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that reading past it is caught.
    const kwq::fuzz::Bytes copy(data, data + size);
    const std::uint8_t* pdu = copy.data();

    rts::Header header;
    FUZZ_CHECK(rts::readHeader(pdu, size, header) == (size >= rts::kHeaderLength));

    // Offsets: header 20, Version 8, then 20 for each cookie, 8 for each value.
    rts::ConnB1 b1;
    if (readStart([&] { b1 = rts::readConnB1(pdu, size); })) {
        FUZZ_CHECK(size >= 104);
        FUZZ_CHECK(cookieAt(b1.virtualConnectionCookie, pdu, 32) && cookieAt(b1.inChannelCookie, pdu, 52));
        FUZZ_CHECK(cookieAt(b1.associationGroupId, pdu, 88));
    }
    rts::ConnA1 a1;
    if (readStart([&] { a1 = rts::readConnA1(pdu, size); })) {
        FUZZ_CHECK(size >= 76);
        FUZZ_CHECK(cookieAt(a1.virtualConnectionCookie, pdu, 32) && cookieAt(a1.outChannelCookie, pdu, 52));
    }
    rts::InR1A1 in;
    if (readStart([&] { in = rts::readInR1A1(pdu, size); })) {
        FUZZ_CHECK(size >= 88);
        FUZZ_CHECK(cookieAt(in.successorChannelCookie, pdu, 72));
    }
    rts::OutR1A3 out;
    if (readStart([&] { out = rts::readOutR1A3(pdu, size); })) {
        FUZZ_CHECK(size >= 96);
        FUZZ_CHECK(cookieAt(out.successorChannelCookie, pdu, 72));
    }
    bool recycle = false;
    if (!readStart([&] { recycle = rts::isRecycleVariant(pdu, size); })) FUZZ_CHECK(size < rts::kHeaderLength);
    // Starting from no bytes at all.
    FUZZ_CHECK(!readStart([&] { rts::readConnB1(nullptr, 0); }));

    std::uint32_t interval = 0;
    if (rts::isClientKeepAlive(pdu, size, interval)) FUZZ_CHECK(size >= 28);
    if (rts::isPing(pdu, size)) FUZZ_CHECK(size >= rts::kHeaderLength);
    rts::isInR1A5(pdu, size);
    std::uint32_t received = 0, window = 0;
    if (rts::isFlowControlAckWithDestination(pdu, size, received, window)) FUZZ_CHECK(size >= 40);
    for (const bool recycling : {false, true}) {
        const bool a7 = rts::isOutR1A7(pdu, size, recycling);
        const bool a11 = rts::isOutR1A11(pdu, size, recycling);
        const bool c1 = rts::isOutR2C1(pdu, size, recycling);
        if (!recycling) FUZZ_CHECK(!a7 && !a11 && !c1);
    }
    return 0;
}
