/*
 * Exercises the RTS PDU helpers. It checks exact byte images from the server-side builders, and
 * the readers for the client's start PDUs (CONN/A1, CONN/B1, IN_R1/A1, OUT_R1/A3), which throw
 * PduParsingException on a wrong command type or short input. It also checks the predicates that
 * recognise keep-alives, pings, flow-control acks and recycling PDUs on a running channel.
 * ClientPdu builds client PDUs command by command in either byte order and patches frag_length,
 * flags and the command count at the end. Truncation tests copy exactly the cut length, so a
 * sanitizer catches any read past it.
 */
#include "rpc/wire/rts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/textconv.h"
#include "testutil/hex.h"

namespace kwq {
namespace {

using testutil::unhex;

// Sixteen consecutive bytes starting at `first`, so each cookie is distinct and any byte
// reordering shows.
rts::Cookie16 cookie(std::uint8_t first) {
    rts::Cookie16 c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(first + i);
    return c;
}

// Builds a client's RTS PDU in either data representation: frag_length,
// command types and values in the client's order, the other header fields
// little-endian.
class ClientPdu {
public:
    explicit ClientPdu(std::uint16_t flags, bool bigEndian = false, std::uint8_t ptype = 20)
        : bigEndian_(bigEndian), flags_(flags) {
        // Flags byte 3 and byte 4 for the data representation: 0x10 little-endian, 0x00
        // big-endian. The packet type defaults to 20.
        const std::uint8_t head[8] = {5, 0, ptype, 3, static_cast<std::uint8_t>(bigEndian ? 0x00 : 0x10), 0, 0, 0};
        w_.writeBytes(head, sizeof head);
        // Twelve placeholder bytes: frag_length, auth_length, call id, then the RTS flags and
        // command count, filled in by bytes().
        w_.writeZeros(12);
    }
    ClientPdu& u32(std::uint32_t v) {
        bigEndian_ ? w_.writeU32BE(v) : w_.writeU32LE(v);
        return *this;
    }
    // A command is its 32-bit type followed by its 32-bit value, both in the client's order.
    ClientPdu& cmd(std::uint32_t type, std::uint32_t value) { return u32(type).u32(value); }
    // The type follows the client's order, but the cookie's 16 bytes are copied as they are.
    ClientPdu& cookieCmd(std::uint32_t type, const rts::Cookie16& c) {
        u32(type);
        w_.writeBytes(c.data(), c.size());
        return *this;
    }
    // The count is set separately from the commands written, so a test can declare a number that
    // differs from what follows.
    ClientPdu& count(std::uint16_t n) {
        commands_ = n;
        return *this;
    }
    // Finishes frag_length (the real length unless given), flags and count.
    std::vector<std::uint8_t> bytes(int fragLength = -1) {
        std::vector<std::uint8_t> b = w_.bytes();
        const std::uint16_t frag = static_cast<std::uint16_t>(fragLength < 0 ? b.size() : fragLength);
        // frag_length follows the client's order. Flags at 16 and the count at 18 are stored
        // little-endian in both representations.
        b[bigEndian_ ? 9 : 8] = frag & 0xff;
        b[bigEndian_ ? 8 : 9] = frag >> 8;
        b[16] = flags_ & 0xff;
        b[17] = flags_ >> 8;
        b[18] = commands_ & 0xff;
        b[19] = commands_ >> 8;
        return b;
    }

private:
    ByteWriter w_;
    bool bigEndian_;
    std::uint16_t flags_;
    std::uint16_t commands_ = 0;
};

// Six commands: Version, two cookies, ChannelLifetime, ClientKeepalive and the association group.
// 20 + 8 + 20 + 20 + 8 + 8 + 20 = 104 bytes. firstType replaces the first command's type.
std::vector<std::uint8_t> connB1(bool bigEndian, std::uint32_t firstType = rts::Version) {
    return ClientPdu(0, bigEndian)
        .cmd(firstType, 1)
        .cookieCmd(rts::Cookie, cookie(0x10))
        .cookieCmd(rts::Cookie, cookie(0x20))
        .cmd(rts::ChannelLifetime, 0x40000000)
        .cmd(rts::ClientKeepalive, 300000)
        .cookieCmd(rts::AssociationGroupId, cookie(0x30))
        .count(6)
        .bytes();
}

TEST(RtsBuilders, ByteImages) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> built;
        std::string hex;
    } cases[] = {
        {"echo response", rts::echoResponse(), "05 00 14 03 10 00 00 00 14 00 00 00 00 00 00 00 40 00 00 00"},
        {"CONN/A3", rts::connA3(),
         "05 00 14 03 10 00 00 00 1c 00 00 00 00 00 00 00 00 00 01 00 02 00 00 00 c0 d4 01 00"},
        {"CONN/C2", rts::connC2(rts::kReceiveWindowSize),
         "05 00 14 03 10 00 00 00 2c 00 00 00 00 00 00 00 00 00 03 00 06 00 00 00 01 00 00 00 "
         "00 00 00 00 00 00 01 00 02 00 00 00 c0 d4 01 00"},
        {"FlowControlAck", rts::flowControlAck(0x01020304, 65536, cookie(0xa0)),
         "05 00 14 03 10 00 00 00 38 00 00 00 00 00 00 00 02 00 02 00 0d 00 00 00 00 00 00 00 "
         "01 00 00 00 04 03 02 01 00 00 01 00 a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"},
        {"OUT_R1/A1", rts::outR1A1(),
         "05 00 14 03 10 00 00 00 1c 00 00 00 00 00 00 00 04 00 01 00 0d 00 00 00 00 00 00 00"},
        {"OUT_R1/A6", rts::outR1A6(),
         "05 00 14 03 10 00 00 00 20 00 00 00 00 00 00 00 00 00 02 00 0d 00 00 00 00 00 00 00 0a 00 00 00"},
        {"OUT_R1/A10", rts::outR1A10(),
         "05 00 14 03 10 00 00 00 18 00 00 00 00 00 00 00 20 00 01 00 0a 00 00 00"},
        {"IN_R1/A4", rts::inR1A4(),
         "05 00 14 03 10 00 00 00 34 00 00 00 00 00 00 00 00 00 04 00 0d 00 00 00 00 00 00 00 "
         "06 00 00 00 01 00 00 00 00 00 00 00 00 00 01 00 02 00 00 00 c0 d4 01 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, unhex(c.hex)) << c.name;
}

TEST(RtsBuilders, ConnC2CarriesTheGivenWindow) {
    const auto c2 = rts::connC2(0x00123456);
    // The window is the ReceiveWindowSize value at bytes 32 to 35, little-endian.
    EXPECT_EQ(std::vector<std::uint8_t>(c2.begin() + 32, c2.begin() + 36), unhex("56 34 12 00"));
}

void expectCookie(const rts::Cookie16& got, std::uint8_t first, const char* what) {
    EXPECT_EQ(got, cookie(first)) << what;
}

TEST(RtsStartPdus, ConnB1InBothByteOrders) {
    for (bool bigEndian : {false, true}) {
        const auto pdu = connB1(bigEndian);
        ASSERT_EQ(pdu.size(), 104u);
        const rts::ConnB1 b1 = rts::readConnB1(pdu.data(), pdu.size());
        // Cookies are taken byte for byte in either order; values are swapped.
        expectCookie(b1.virtualConnectionCookie, 0x10, "vc cookie");
        expectCookie(b1.inChannelCookie, 0x20, "in cookie");
        expectCookie(b1.associationGroupId, 0x30, "association group");
        EXPECT_EQ(b1.channelLifetime, 0x40000000u) << bigEndian;
        EXPECT_EQ(b1.clientKeepalive, 300000u) << bigEndian;
        // Flags 0 mark the plain CONN/B1, not the recycle variant.
        EXPECT_FALSE(rts::isRecycleVariant(pdu.data(), pdu.size()));
        // frag_length in the order byte 4 declares, as the PDU was framed.
        rts::Header h;
        ASSERT_TRUE(rts::readHeader(pdu.data(), pdu.size(), h));
        EXPECT_EQ(h.fragLength, 104);
        // swap is set exactly when byte 4 declares big-endian.
        EXPECT_EQ(h.swap, bigEndian);
    }
}

TEST(RtsStartPdus, FirstCommandIsNeverLookedAt) {
    // An unrelated type on the first command must not stop the read, and the later values still
    // come out right.
    const auto pdu = connB1(false, 0xDEADBEEF);
    EXPECT_EQ(rts::readConnB1(pdu.data(), pdu.size()).clientKeepalive, 300000u);
}

TEST(RtsStartPdus, OtherStartPdus) {
    const auto a1 = ClientPdu(0)
                        .cmd(rts::Version, 1)
                        .cookieCmd(rts::Cookie, cookie(1))
                        .cookieCmd(rts::Cookie, cookie(2))
                        .cmd(rts::ReceiveWindowSize, 65536)
                        .count(4)
                        .bytes();
    // 76 = 20 + 8 + 20 + 20 + 8.
    ASSERT_EQ(a1.size(), 76u);
    const rts::ConnA1 connA1 = rts::readConnA1(a1.data(), a1.size());
    expectCookie(connA1.virtualConnectionCookie, 1, "A1 vc");
    expectCookie(connA1.outChannelCookie, 2, "A1 out");
    EXPECT_EQ(connA1.receiveWindowSize, 65536u);

    const auto inA1 = ClientPdu(rts::RTS_FLAG_RECYCLE_CHANNEL, true)
                          .cmd(rts::Version, 1)
                          .cookieCmd(rts::Cookie, cookie(3))
                          .cookieCmd(rts::Cookie, cookie(4))
                          .cookieCmd(rts::Cookie, cookie(5))
                          .count(4)
                          .bytes();
    // Built big-endian with the recycle flag: 88 = 20 + 8 + three 20-byte cookies.
    ASSERT_EQ(inA1.size(), 88u);
    EXPECT_TRUE(rts::isRecycleVariant(inA1.data(), inA1.size()));
    const rts::InR1A1 in = rts::readInR1A1(inA1.data(), inA1.size());
    expectCookie(in.virtualConnectionCookie, 3, "IN_R1/A1 vc");
    expectCookie(in.predecessorChannelCookie, 4, "IN_R1/A1 predecessor");
    expectCookie(in.successorChannelCookie, 5, "IN_R1/A1 successor");

    const auto outA3 = ClientPdu(rts::RTS_FLAG_RECYCLE_CHANNEL)
                           .cmd(rts::Version, 1)
                           .cookieCmd(rts::Cookie, cookie(6))
                           .cookieCmd(rts::Cookie, cookie(7))
                           .cookieCmd(rts::Cookie, cookie(8))
                           .cmd(rts::ReceiveWindowSize, 65536)
                           .count(5)
                           .bytes();
    // 96 = 20 + 8 + three cookies + 8. Of the cookies, only the third (the successor) and the
    // window are checked.
    ASSERT_EQ(outA3.size(), 96u);
    const rts::OutR1A3 out = rts::readOutR1A3(outA3.data(), outA3.size());
    expectCookie(out.successorChannelCookie, 8, "OUT_R1/A3 successor");
    EXPECT_EQ(out.receiveWindowSize, 65536u);
}

// The message and function of the parsing exception a reader raises.
std::pair<std::wstring, std::wstring> parseFailure(const std::function<void()>& read) {
    // The exception's name is checked on the way. A read that does not throw returns a marker
    // message that fails the caller's comparison.
    try {
        read();
    } catch (const rts::PduParsingException& e) {
        EXPECT_EQ(std::wstring(e.name()), L"PduParsingException");
        return {e.message(), e.function()};
    }
    return {L"(no exception)", L""};
}

TEST(RtsStartPdus, WrongCommandTypes) {
    // CONN/A1 with ChannelLifetime (4) where ReceiveWindowSize (0) belongs.
    const auto a1 = ClientPdu(0)
                        .cmd(rts::Version, 1)
                        .cookieCmd(rts::Cookie, cookie(1))
                        .cookieCmd(rts::Cookie, cookie(2))
                        .cmd(rts::ChannelLifetime, 65536)
                        .bytes();
    // CONN/B1 with a Cookie where ChannelLifetime (4) belongs.
    const auto b1 = ClientPdu(0)
                        .cmd(rts::Version, 1)
                        .cookieCmd(rts::Cookie, cookie(1))
                        .cookieCmd(rts::Cookie, cookie(2))
                        .cookieCmd(rts::Cookie, cookie(3))
                        .cmd(rts::ClientKeepalive, 1)
                        .cookieCmd(rts::AssociationGroupId, cookie(4))
                        .bytes();
    // CONN/B1 (big-endian) whose second cookie is a Version command.
    const auto b1be = ClientPdu(0, true)
                          .cmd(rts::Version, 1)
                          .cookieCmd(rts::Cookie, cookie(1))
                          .cmd(rts::Version, 1)
                          .bytes(104);
    struct Case {
        const char* name;
        std::function<void()> read;
        std::wstring message;
        std::wstring function;
    } cases[] = {
        {"A1 window", [&] { rts::readConnA1(a1.data(), a1.size()); },
         L"Wrong Command Type for unsigned int (0 is expected) but was 4", L"RpcConnector::extractUnsignedInt"},
        {"B1 lifetime", [&] { rts::readConnB1(b1.data(), b1.size()); },
         L"Wrong Command Type for unsigned int (4 is expected) but was 3", L"RpcConnector::extractUnsignedInt"},
        {"B1 big-endian cookie", [&] { rts::readConnB1(b1be.data(), b1be.size()); },
         L"Wrong Command Type for GUID (3 is expected) but was 6", L"RpcConnector::extractGUID"},
    };
    for (const auto& c : cases) {
        const auto [message, function] = parseFailure(c.read);
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(function, c.function) << c.name;
    }
}

TEST(RtsStartPdus, EveryTruncationIsAParsingFailure) {
    const auto b1 = connB1(false);
    // Every length short of 104 is tried, from 0 up, including the bare 20-byte header.
    for (std::size_t length = 0; length < b1.size(); ++length) {
        // A copy of exactly `length` bytes, so that the sanitizer sees any read beyond.
        const std::vector<std::uint8_t> cut(b1.begin(), b1.begin() + static_cast<std::ptrdiff_t>(length));
        const auto [message, function] = parseFailure([&] { rts::readConnB1(cut.data(), cut.size()); });
        EXPECT_NE(message.find(L"too short"), std::wstring::npos) << length << ": " << toUtf8(message);
    }
    // A null buffer of length 0 must fail on its length.
    const auto [message, function] = parseFailure([] { rts::readConnA1(nullptr, 0); });
    EXPECT_NE(message.find(L"too short"), std::wstring::npos);
}

TEST(RtsStartPdus, ReadersAdvanceThePosition) {
    const auto pdu = connB1(false);
    // Positions count from the end of the 20-byte header, since data + 20 is passed. 8 skips the
    // Version command.
    std::int32_t position = 8;
    std::uint8_t guid[16];
    std::uint32_t value = 0;
    rts::extractGUID(pdu.data() + 20, pdu.size() - 20, position, false, guid, rts::Cookie);
    // 28 = 8 + 4-byte type + 16-byte cookie.
    EXPECT_EQ(position, 28);
    rts::extractGUID(pdu.data() + 20, pdu.size() - 20, position, false, guid, rts::Cookie);
    rts::extractUnsignedInt(pdu.data() + 20, pdu.size() - 20, position, false, value, rts::ChannelLifetime);
    // The second cookie ends at 48, and ChannelLifetime's type and value take the position to 56.
    EXPECT_EQ(position, 56);
    EXPECT_EQ(value, 0x40000000u);
    // A negative position is refused with a parsing exception.
    position = -4;
    EXPECT_THROW(rts::extractUnsignedInt(pdu.data() + 20, pdu.size() - 20, position, false, value, 0),
                 rts::PduParsingException);
}

// ---- running channels ----------------------------------------------------------

struct RunningCase {
    const char* name;
    std::vector<std::uint8_t> pdu;
    std::function<bool(const std::uint8_t*, std::size_t)> test;
    bool matches;
    std::size_t needed;  // bytes the test reads; shorter copies never match
};

std::vector<RunningCase> runningCases() {
    // Destination, FlowControlAck with its bytes-received value, window 65536, then the cookie
    // command. frag_length is fixed at 56.
    const auto fcaBytes = [](std::uint32_t destination, bool bigEndian) {
        return ClientPdu(rts::RTS_FLAG_OTHER_CMD, bigEndian)
            .cmd(rts::Destination, destination)
            .cmd(rts::FlowControlAck, 0x1234)
            .u32(65536)
            .cookieCmd(0x0a0b0c0d, cookie(0))  // the channel cookie, 4 bytes of it taken as a "type"
            .count(2)
            .bytes(56);
    };
    const auto fca = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t received = 0, window = 0;
        return rts::isFlowControlAckWithDestination(p, n, received, window);
    };
    // Turns a predicate that takes a recycling flag into a two-argument one with that flag fixed.
    const auto recycling = [](bool (*f)(const std::uint8_t*, std::size_t, bool), bool on) {
        return [f, on](const std::uint8_t* p, std::size_t n) { return f(p, n, on); };
    };
    const auto keepAlive = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t interval = 0;
        return rts::isClientKeepAlive(p, n, interval);
    };
    const auto a7 = ClientPdu(rts::RTS_FLAG_OUT_CHANNEL)
                        .cmd(rts::Destination, 2)
                        .cookieCmd(rts::Cookie, cookie(1))
                        .cmd(rts::Version, 1)
                        .count(3)
                        .bytes();
    // `needed` is 28 for header + one keep-alive command, 20 for the header alone, 40 for header +
    // destination + ack type, received count and window, and 24 for header + one command type. 0
    // where the full PDU must not match, so no cuts are tried.
    return {
        {"keep-alive", ClientPdu(0).cmd(rts::ClientKeepalive, 300000).count(1).bytes(), keepAlive, true, 28},
        {"keep-alive any flags and PTYPE", ClientPdu(0x7, true, 0).cmd(rts::ClientKeepalive, 5).count(1).bytes(),
         keepAlive, true, 28},
        {"keep-alive two commands", ClientPdu(0).cmd(rts::ClientKeepalive, 5).count(2).bytes(),
         keepAlive, false, 0},
        {"ping", ClientPdu(rts::RTS_FLAG_PING).bytes(), rts::isPing, true, 20},
        {"flags 3 is no ping", ClientPdu(0x0003).bytes(), rts::isPing, false, 0},
        {"ping with a command", ClientPdu(rts::RTS_FLAG_PING).cmd(rts::Empty, 0).count(1).bytes(), rts::isPing,
         false, 0},
        {"IN_R1/A5", ClientPdu(0).cookieCmd(rts::Cookie, cookie(0)).bytes(), rts::isInR1A5, true, 10},
        {"flow-control ack to the OUT proxy", fcaBytes(rts::FDOutProxy, false), fca, true, 40},
        {"flow-control ack, big-endian", fcaBytes(rts::FDOutProxy, true), fca, true, 40},
        {"flow-control ack to the client", fcaBytes(rts::FDClient, false), fca, false, 0},
        {"OUT_R1/A7 while recycling", a7, recycling(rts::isOutR1A7, true), true, 24},
        {"OUT_R1/A7 not recycling", a7, recycling(rts::isOutR1A7, false), false, 0},
        {"OUT_R1/A11", ClientPdu(0).u32(rts::ANCE).count(7).bytes(), recycling(rts::isOutR1A11, true), true, 24},
        {"OUT_R1/A11 with flags", ClientPdu(rts::RTS_FLAG_EOF).u32(rts::ANCE).count(1).bytes(),
         recycling(rts::isOutR1A11, true), false, 0},
        {"OUT_R2/C1", ClientPdu(rts::RTS_FLAG_PING).u32(rts::Empty).count(1).bytes(), recycling(rts::isOutR2C1, true),
         true, 24},
        {"OUT_R2/C1 not recycling", ClientPdu(rts::RTS_FLAG_PING).u32(rts::Empty).count(1).bytes(),
         recycling(rts::isOutR2C1, false), false, 0},
    };
}

TEST(RtsRunningChannel, Tests) {
    for (const auto& c : runningCases()) {
        EXPECT_EQ(c.test(c.pdu.data(), c.pdu.size()), c.matches) << c.name;
        // Shorter copies than what the test reads never match nor read beyond.
        for (std::size_t length = 0; length < c.needed; ++length) {
            const std::vector<std::uint8_t> cut(c.pdu.begin(), c.pdu.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(c.test(cut.data(), cut.size())) << c.name << " cut to " << length;
        }
    }
}

TEST(RtsRunningChannel, KeepAliveGivesItsIntervalInEitherByteOrder) {
    for (bool bigEndian : {false, true}) {
        const auto pdu = ClientPdu(0, bigEndian).cmd(rts::ClientKeepalive, 300000).count(1).bytes();
        std::uint32_t interval = 0;
        ASSERT_TRUE(rts::isClientKeepAlive(pdu.data(), pdu.size(), interval)) << bigEndian;
        EXPECT_EQ(interval, 300000u) << bigEndian;
    }
    // A PDU that is no keep-alive leaves the interval as it was.
    const auto ping = ClientPdu(rts::RTS_FLAG_PING).bytes();
    // A PDU that does not match must leave the output at its prior value, here 7.
    std::uint32_t interval = 7;
    EXPECT_FALSE(rts::isClientKeepAlive(ping.data(), ping.size(), interval));
    EXPECT_EQ(interval, 7u);
}

TEST(RtsRunningChannel, FlowControlAckValuesFollowTheByteOrder) {
    for (bool bigEndian : {false, true}) {
        const auto pdu = ClientPdu(rts::RTS_FLAG_OTHER_CMD, bigEndian)
                             .cmd(rts::Destination, rts::FDOutProxy)
                             .cmd(rts::FlowControlAck, 0x11223344)
                             .u32(0x00010000)
                             .cookieCmd(0, cookie(0))
                             .count(2)
                             .bytes(56);
        std::uint32_t received = 0, window = 0;
        ASSERT_TRUE(rts::isFlowControlAckWithDestination(pdu.data(), pdu.size(), received, window));
        // The received count and window come back in host order for both byte orders.
        EXPECT_EQ(received, 0x11223344u);
        EXPECT_EQ(window, 0x00010000u);
    }
}

}  // namespace
}  // namespace kwq
