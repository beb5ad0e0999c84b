// The policy, server and message settings on the administration interface:
// the wire forms of each field in both directions, the round trip a
// management tool does, and the checks that refuse a setting whole.
#include "admin/configforms.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "admin/textforms.h"
#include "appcontext/servicetime.h"
#include "common/base64.h"
#include "common/textconv.h"

namespace kwq {
namespace {

using boost::posix_time::time_from_string;

// Runs the call and returns the message of any std::invalid_argument it throws, or the empty
// string when the call returns. Other exception types pass through to the test, so an expected ""
// means the input was taken.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Each text becomes one Base64 field holding its UTF-16 units and a NUL unit, and decoding gives
// back the same list. The sample covers an empty text, letters outside ASCII and a character
// beyond U+FFFF, which takes two units.
TEST(ConfigForms, TextListsCarryEachTextWithItsTerminator) {
    const std::vector<std::wstring> texts = {L"BUILTIN\\Users", L"", L"LAB\\J\u00fcrgen \u4e2d", L"\U0001F600"};
    const auto fields = encodeTextList(texts);
    ASSERT_EQ(fields.size(), texts.size());
    // Worked sizes: the character beyond U+FFFF is two UTF-16 units, so its field decodes to 2 * 2
    // + 2 = 6 bytes, and the empty text decodes to 2 bytes.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // 2n + 2 bytes: the units and one NUL unit.
        EXPECT_EQ(base64Decode(fields[i]).size(), 2 * toUtf16(texts[i]).size() + 2) << i;
    }
    // The empty text is the NUL unit alone, two zero bytes. Base64 writes those as three
    // characters and one pad.
    EXPECT_EQ(fields[1], "AAA=");
    EXPECT_EQ(decodeTextList(fields), texts);
    // An empty list gives no fields, not one empty field.
    EXPECT_TRUE(encodeTextList({}).empty());
    // Coming in, a field without terminator reads the same.
    EXPECT_EQ(decodeTextList({toBase64Utf16(L"LAB\\x"), "AAA=", ""}), (std::vector<std::wstring>{L"LAB\\x", L"", L""}));
}

// Addresses arrive either as plain text or as UTF-16 Base64, with or without terminator and
// padding. Whatever form a field arrives in, the address comes out as the text it stands for.
TEST(ConfigForms, AddressesComingInKeepWhatTheyWereReadAs) {
    // These are the entries the stored record already holds, passed as the second argument. The
    // non-ASCII name is taken only because it is in this list; the same form of a name that is not
    // kept is refused in the next test.
    const std::vector<std::wstring> kept = {L"10.0.0.0/24", L"rdhost01", L"fe80::/10", L"d\u00ebsk.old"};
    struct Case {
        const char* what;
        std::string field;
        std::wstring address;
    };
    // The "copied" cases are plain names whose length is a multiple of 4, so they are valid
    // Base64. They still read as themselves.
    const std::vector<Case> cases = {
        {"as read: an address", "10.0.0.0/24", L"10.0.0.0/24"},
        {"as read: a name that could be Base64", "rdhost01", L"rdhost01"},
        {"as read: an IPv6 range", "fe80::/10", L"fe80::/10"},
        {"as read: a name outside ASCII from an older file", "d\xc3\xabsk.old", L"d\u00ebsk.old"},
        {"as a client writes it: UTF-16 Base64", toBase64Utf16WithTerminator(L"192.168.1.7"), L"192.168.1.7"},
        {"UTF-16 Base64 without terminator", toBase64Utf16(L"rdhost02"), L"rdhost02"},
        {"UTF-16 Base64 without terminator or padding", toBase64Utf16(L"rdh"), L"rdh"},
        {"the empty text", "AAA=", L""},
        {"a new range in the form it is read in", "172.16.0.0/12", L"172.16.0.0/12"},
        {"a new name that cannot be Base64", "RDHOST", L"RDHOST"},
        // Copied under a new uid: plain names of 8 and 16 letters and
        // digits are Base64 of an even length, but of no UTF-16 text that
        // a client writes.
        {"copied: 8 letters and digits", "server01", L"server01"},
        {"copied: 8 capitals and digits", "RDHOST42", L"RDHOST42"},
        {"copied: 16 letters and digits", "workstation12345", L"workstation12345"},
        {"copied: an empty entry", "", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeAddressList({c.field}, kept), std::vector<std::wstring>{c.address}) << c.what;
        // Everything taken reads back as itself in the form it goes out in,
        // under a new uid too (old entries outside ASCII only where kept).
        if (c.address.find(L'\u00eb') == std::wstring::npos) {
            // With no kept entries, each address in its outgoing low-byte form must decode to
            // itself. The one address outside ASCII is skipped, because it is taken only through
            // the kept list.
            EXPECT_EQ(decodeAddressList({toLowByteText(c.address)}, {}), std::vector<std::wstring>{c.address})
                << c.what;
        }
    }
    // Order and duplicates are kept.
    EXPECT_EQ(decodeAddressList({"fe80::/10", toBase64Utf16WithTerminator(L"h"), "fe80::/10"}, kept),
              (std::vector<std::wstring>{L"fe80::/10", L"h", L"fe80::/10"}));
}

// A host name or address on the wire is ASCII: one outside ASCII is refused
// in either form, naming the entry; so is one that could not be sent back as
// it is read.
TEST(ConfigForms, AddressesThatCannotBeKeptAreRefused) {
    const std::string notAscii =
        "is not ASCII text: host names and addresses are ASCII (an international name is given in its ASCII form).";
    struct Case {
        const char* what;
        std::string field;
        std::string refusal;
    };
    // The NUL case holds the UTF-16LE units 'a', NUL, 'b', NUL. The last NUL is read as the
    // terminator, so the refusal points at the inner NUL, character 2.
    const std::vector<Case> cases = {
        {"UTF-16 Base64 of an accented name", toBase64Utf16WithTerminator(L"d\u00ebsk.corp"),
         "The list entry 2 " + notAscii},
        {"UTF-16 Base64 without terminator, padded", toBase64Utf16(L"d\u00ebsk.com"), "The list entry 2 " + notAscii},
        {"plain UTF-8", "d\xc3\xabsk.corp", "The list entry 2 " + notAscii},
        {"plain Latin-1", "d\xebsk.corp", "The list entry 2 " + notAscii},
        {"UTF-16 Base64 of a name that is itself UTF-16 Base64", toBase64Utf16WithTerminator(L"YQBiAAAA"),
         "The list entry 2 \"YQBiAAAA\" would read back as the UTF-16 Base64 of another text, so it could not be "
         "sent back as it is read."},
        {"UTF-16 Base64 with a NUL inside", base64Encode({'a', 0, 0, 0, 'b', 0, 0, 0}),
         "The list entry 2 holds a NUL character inside its text, at position 2."},
    };
    for (const auto& c : cases) {
        // The third argument is the list's name, which opens the refusal text ("The list entry 2
        // ...").
        EXPECT_EQ(failure([&] { decodeAddressList({"10.0.0.1", c.field}, {}, "list"); }), c.refusal) << c.what;
    }
}

TEST(ConfigForms, ConnectionPolicyBothWays) {
    // The record is built with a negative order, a raw option mask and a merge mark, to show which
    // values cross unchanged and which do not.
    ConnectionPolicy policy;
    policy.uid = 17;
    policy.policyName = L"Allow \u00c4rzte";
    policy.policyOrder = -2;
    policy.enabled = true;
    policy.methodes = AuthenticationMethodes::SMARTCARD;
    policy.userGroups = {L"LAB\\doctors", L"BUILTIN\\Users"};
    policy.computerGroups = {L"LAB\\ward-pcs"};
    policy.redirection = DeviceRedirection::CUSTOM;
    policy.customDeviceOptions = 0x0105;
    policy.mergeMark = 1;

    // The name goes out as UTF-16 Base64 with terminator. Both group lists use the text-list form
    // from the first test, and each enum maps to the gateway enumerator of the same name.
    const auto wire = toWire(policy);
    EXPECT_EQ(wire.uid, 17);
    EXPECT_EQ(wire.policyName, toBase64Utf16WithTerminator(policy.policyName));
    EXPECT_EQ(wire.policyOrder, -2);
    EXPECT_TRUE(wire.enabled);
    EXPECT_EQ(wire.methodes, kwqgateway::AuthenticationMethodes::SMARTCARD);
    EXPECT_EQ(wire.userGroupMemebership, encodeTextList(policy.userGroups));
    EXPECT_EQ(wire.clientComputerGroupMembership, encodeTextList(policy.computerGroups));
    EXPECT_EQ(wire.redirection, kwqgateway::DeviceRedirection::CUSTOM);
    EXPECT_EQ(wire.customDeviceOptions, 0x0105);

    // fromWire gives a new record through a pointer. The merge mark is not on the wire, so it
    // starts at 0 even though the source had 1.
    const auto back = fromWire(wire);
    EXPECT_EQ(back->uid, 17);
    EXPECT_EQ(back->policyName, policy.policyName);
    EXPECT_EQ(back->policyOrder, -2);
    EXPECT_TRUE(back->enabled);
    EXPECT_EQ(back->methodes, policy.methodes);
    EXPECT_EQ(back->userGroups, policy.userGroups);
    EXPECT_EQ(back->computerGroups, policy.computerGroups);
    EXPECT_EQ(back->redirection, policy.redirection);
    EXPECT_EQ(back->customDeviceOptions, 0x0105);
    EXPECT_EQ(back->mergeMark, 0) << "a new record starts unmarked";

    // Enumeration values without an enumerator cannot be written to the
    // file and read back: refused, naming the policy and the field.
    auto odd = wire;
    // The value 0 is outside the enumerators 1..3 listed in the refusal.
    odd.methodes = static_cast<kwqgateway::AuthenticationMethodes::type>(0);
    // The inner try checks the exact message and then rethrows, so EXPECT_THROW still sees the
    // exception.
    EXPECT_THROW(
        {
            try {
                fromWire(odd);
            } catch (const std::invalid_argument& e) {
                // The message names the policy uid, the field, the bad value, and each enumerator
                // with its number.
                EXPECT_STREQ(e.what(), "The connection policy 17 methodes 0 is none of PASSWORD (1), SMARTCARD (2), "
                                       "BOTH (3).");
                throw;
            }
        },
        std::invalid_argument);
    odd = wire;
    // A negative redirection is refused too; only the exception type is checked here.
    odd.redirection = static_cast<kwqgateway::DeviceRedirection::type>(-1);
    EXPECT_THROW(fromWire(odd), std::invalid_argument);
}

// The empty description goes out as "AAA=", the NUL unit alone. The addresses go out as plain
// low-byte text, not Base64, and the port list goes out as its bytes.
TEST(ConfigForms, ResourcePolicyBothWaysKeepsItsAddresses) {
    ResourcePolicy policy;
    policy.uid = 3;
    policy.policyName = L"Desktops";
    policy.policyDescription = L"";
    policy.enabled = true;
    policy.userGroups = {L"BUILTIN\\Users"};
    policy.computerIPs = {L"10.0.0.0/24", L"rdhost01", L"::1"};
    policy.portList = L"3389;3390";

    const auto wire = toWire(policy);
    EXPECT_EQ(wire.policyDescription, "AAA=");
    EXPECT_EQ(wire.computerIps, (std::vector<std::string>{"10.0.0.0/24", "rdhost01", "::1"})) << "low-byte text";
    EXPECT_EQ(wire.portList, "3389;3390");

    // Sent back unchanged: everything survives, the addresses included.
    const auto back = fromWire(wire, &policy);
    EXPECT_EQ(back->uid, 3);
    EXPECT_EQ(back->policyName, L"Desktops");
    EXPECT_EQ(back->policyDescription, L"");
    EXPECT_TRUE(back->enabled);
    EXPECT_EQ(back->userGroups, policy.userGroups);
    EXPECT_EQ(back->computerIPs, policy.computerIPs);
    EXPECT_EQ(back->portList, L"3389;3390");
    // A new policy (nothing kept), as a tool that copies one sends it: the
    // addresses as read.
    EXPECT_EQ(fromWire(wire, nullptr)->computerIPs, policy.computerIPs);
}

// A port list is UTF-8, as a Thrift client writes it: what is not UTF-8 is
// refused naming the field; any other text is stored as it reads and goes
// out as the same bytes.
TEST(ConfigForms, APortListIsUtf8TextAndGoesOutAsItCameIn) {
    // Starting from the wire form of an empty record means only the port list varies. The uid is
    // set so the refusal can name policy 3.
    kwqgateway::ResourceAuthorizationPolicy wire = toWire(ResourcePolicy());
    wire.uid = 3;
    // Byte positions count from 1 and point at the first byte of the bad sequence. For example,
    // the truncated sequence after "3389" is refused at byte 5, and the encoded surrogate at byte
    // 1.
    const std::string notUtf8 = "The resource policy 3 portList is not UTF-8 text: a malformed sequence at byte ";
    struct Case {
        const char* what;
        std::string field;
        std::wstring text;     // when taken
        std::string refusal;   // when refused
    };
    // The case "text whose bytes read as Latin-1 are UTF-8 too" is taken as UTF-8 and gives the
    // two characters U+00C3 U+00A4. It is not read a second time.
    const std::vector<Case> cases = {
        {"ASCII", "3389;3390", L"3389;3390", ""},
        {"a letter outside ASCII", "3389,\xc3\xa4", L"3389,\u00e4", ""},
        {"text whose bytes read as Latin-1 are UTF-8 too", "\xc3\x83\xc2\xa4", L"\u00c3\u00a4", ""},
        {"beyond U+FFFF", "x\xf0\x9f\x98\x80y", L"x\U0001F600y", ""},
        {"a right-to-left mark", "\xe2\x80\x8f" "3389", L"\u200f3389", ""},
        {"the highest character", "\xf4\x8f\xbf\xbf", L"\U0010FFFF", ""},
        {"bytes that are no UTF-8", "ab\xff\xfe" "cd", L"", notUtf8 + "3."},
        {"Latin-1", "3389,\xe4", L"", notUtf8 + "6."},
        {"a stray continuation byte", "33\x80" "89", L"", notUtf8 + "3."},
        {"a truncated sequence", "3389\xe2\x82", L"", notUtf8 + "5."},
        {"an overlong '/'", "33\xc0\xaf" "89", L"", notUtf8 + "3."},
        {"an overlong NUL", "3389\xc0\x80", L"", notUtf8 + "5."},
        {"an encoded surrogate", "\xed\xa0\x80" "3389", L"", notUtf8 + "1."},
        {"an encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", L"", notUtf8 + "1."},
        {"beyond U+10FFFF", "3389\xf4\x90\x80\x80", L"", notUtf8 + "5."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wire.portList = c.field;
        std::shared_ptr<ResourcePolicy> record;
        // On a refusal the assignment never happens, so record stays empty and the round-trip
        // checks are skipped.
        EXPECT_EQ(failure([&] { record = fromWire(wire, nullptr); }), c.refusal);
        if (!record) continue;
        EXPECT_EQ(record->portList, c.text);
        // Whatever was taken must go out as exactly the bytes that came in.
        EXPECT_EQ(toWire(*record).portList, c.field) << "goes out as it came in";
    }
}

// Wire values are 16-bit signed, so a negative port is refused as it stands, not read as a large
// unsigned port. The connection limit only needs to be at least 1.
TEST(ConfigForms, ServerSettingsOutsideTheirRangeAreRefused) {
    struct Case {
        std::int16_t port;
        std::int16_t maxConnections;
        std::string error;
    };
    const std::vector<Case> cases = {
        {443, 30, ""},
        {1, 1, ""},
        {32767, 32767, ""},
        {0, 30, "The port 0 is outside 1..65535."},
        {-1, 30, "The port -1 is outside 1..65535."},
        {-32768, 30, "The port -32768 is outside 1..65535."},
        {443, 0, "The connection limit 0 is below 1."},
        {443, -5, "The connection limit -5 is below 1."},
    };
    for (const auto& c : cases) {
        kwqgateway::ServerConfig config;
        config.port = c.port;
        config.maxConnections = c.maxConnections;
        ServerSettings settings;
        EXPECT_EQ(failure([&] { settings = fromWire(config); }), c.error) << c.port << " " << c.maxConnections;
        if (c.error.empty()) {
            EXPECT_EQ(settings.port, c.port);
        }
    }
    // Going out, the low 16 bits.
    const auto out = toWire(ServerSettings{50000, 70000});
    EXPECT_EQ(out.port, static_cast<std::int16_t>(50000 - 65536));
    EXPECT_EQ(out.maxConnections, static_cast<std::int16_t>(70000 - 65536));
}

// This is a valid baseline for the message tests. The consent text has no terminator and the
// service text has one, so both forms are read. The two times use different accepted layouts: one
// with a month name, the other with slashes and a fractional second.
kwqgateway::MessageConfig messageConfig() {
    kwqgateway::MessageConfig config;
    config.consentEnabled = true;
    config.consentForced = true;
    config.consentMessage = toBase64Utf16(L"Only for staff.\r\nAll use is logged.");
    config.serviceMessageEnabled = true;
    config.serviceMessageID = 4;
    config.serviceMessage = toBase64Utf16WithTerminator(L"Maintenance at 18:00");
    config.serviceMessageStartString = "2024-Mar-05 14:30:00";
    config.serviceMessageEndString = "2024/03/05 15:30:00.5";
    return config;
}

TEST(ConfigForms, MessageSettingsComingIn) {
    // Unlike the policies, message settings come back as a value, not a pointer.
    const auto settings = fromWire(messageConfig());
    EXPECT_TRUE(settings.consent.enabled);
    EXPECT_TRUE(settings.consent.forced);
    EXPECT_EQ(settings.consent.message, L"Only for staff.\r\nAll use is logged.");
    EXPECT_TRUE(settings.serviceMessage.enabled);
    EXPECT_EQ(settings.serviceMessage.id, 4u);
    EXPECT_EQ(settings.serviceMessage.message, L"Maintenance at 18:00");
    EXPECT_EQ(settings.serviceMessage.start, time_from_string("2024-03-05 14:30:00"));
    EXPECT_EQ(settings.serviceMessage.end, time_from_string("2024-03-05 15:30:00.5"));

    auto negative = messageConfig();
    // The 16-bit -1 is sign-extended into the unsigned 32-bit id, giving 0xFFFFFFFF.
    negative.serviceMessageID = -1;
    EXPECT_EQ(fromWire(negative).serviceMessage.id, 0xFFFFFFFFu) << "sign-extended";
}

TEST(ConfigForms, MessageSettingsThatCannotBeUsedAreRefusedWhole) {
    // 32767 UTF-16 units is the longest text accepted.
    const std::wstring longest(32767, L'x');
    struct Case {
        const char* what;
        std::function<void(kwqgateway::MessageConfig&)> change;
        std::string error;
    };
    // The service case is 32766 'x' plus one character beyond U+FFFF, which is 32766 + 2 = 32768
    // units. It is refused although it is only 32767 characters, because length is counted in
    // UTF-16 units. In the last case, the newline and the byte that is no text each show as '?' in
    // the refusal.
    const std::vector<Case> cases = {
        {"the longest texts a client can be sent",
         [&](auto& c) { c.consentMessage = c.serviceMessage = toBase64Utf16(longest); }, ""},
        {"a consent text one unit too long", [&](auto& c) { c.consentMessage = toBase64Utf16(longest + L"y"); },
         "The consent message is longer than 32767 UTF-16 units, more than a client can be sent."},
        {"a service text of 32767 units and one beyond U+FFFF",
         [&](auto& c) { c.serviceMessage = toBase64Utf16(std::wstring(32766, L'x') + L"\U0001F600"); },
         "The service message is longer than 32767 UTF-16 units, more than a client can be sent."},
        {"a word as start", [](auto& c) { c.serviceMessageStartString = "tomorrow"; },
         "The service message start \"tomorrow\" is not a date and time such as 2024-Mar-05 14:30:00."},
        {"no end", [](auto& c) { c.serviceMessageEndString = ""; },
         "The service message end \"\" is not a date and time such as 2024-Mar-05 14:30:00."},
        {"a day out of range", [](auto& c) { c.serviceMessageEndString = "2024-Feb-30 10:00:00"; },
         "The service message end \"2024-Feb-30 10:00:00\" is not a date and time such as 2024-Mar-05 14:30:00."},
        {"a special value", [](auto& c) { c.serviceMessageStartString = "not-a-date-time"; },
         "The service message start \"not-a-date-time\" is not a date and time such as 2024-Mar-05 14:30:00."},
        {"bytes that are no text are not echoed",
         [](auto& c) { c.serviceMessageStartString = std::string("x\n\xff", 3); },
         "The service message start \"x??\" is not a date and time such as 2024-Mar-05 14:30:00."},
    };
    // Each case changes one field of a fresh baseline, so any refusal comes from that field alone.
    for (const auto& c : cases) {
        auto config = messageConfig();
        c.change(config);
        EXPECT_EQ(failure([&] { fromWire(config); }), c.error) << c.what;
    }
}

TEST(ConfigForms, MessageSettingsGoingOut) {
    // The id 70000 does not fit the 16-bit wire field and goes out as 70000 - 65536 = 4464. The
    // empty service text goes out as "", since no terminator is added on the way out.
    MessageSettings settings;
    settings.consent = ConsentSettings{true, false, L"Bitte best\u00e4tigen"};
    settings.serviceMessage.enabled = true;
    settings.serviceMessage.id = 70000;
    settings.serviceMessage.message = L"";
    settings.serviceMessage.start = time_from_string("2024-03-05 14:30:00");
    settings.serviceMessage.end = time_from_string("2024-03-05 15:30:00");

    const auto out = toWire(settings);
    EXPECT_TRUE(out.consentEnabled);
    EXPECT_FALSE(out.consentForced);
    // The two texts go out without the NUL unit.
    EXPECT_EQ(base64Decode(out.consentMessage), toUtf16le(L"Bitte best\u00e4tigen"));
    EXPECT_EQ(out.serviceMessage, "");
    EXPECT_EQ(out.serviceMessageID, static_cast<std::int16_t>(70000 - 65536));
    EXPECT_EQ(out.serviceMessageStartString, "2024-Mar-05 14:30:00");
    EXPECT_EQ(out.serviceMessageEndString, "2024-Mar-05 15:30:00");
    // What goes out comes back in as it was.
    const auto back = fromWire(out);
    EXPECT_EQ(back.consent.message, settings.consent.message);
    EXPECT_EQ(back.serviceMessage.start, settings.serviceMessage.start);
    EXPECT_EQ(back.serviceMessage.end, settings.serviceMessage.end);
}

}  // namespace
}  // namespace kwq
