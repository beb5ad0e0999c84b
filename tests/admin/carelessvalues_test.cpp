// What a careless management tool may send: every setting the configuration
// methods take is either refused whole (an exception, nothing changed) or
// kept through a save and a new start exactly as it was read before the
// save. A table of careless values, then random values that must be
// accepted and survive the round trip.
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/configforms.h"
#include "admin/textforms.h"
#include "adminfixture.h"
#include "appcontext/servicetime.h"
#include "common/base64.h"
#include "common/textconv.h"

namespace kwq::testing {
namespace {

// UTF-16 units as a tool may send them, lone surrogates included.
std::string utf16Base64(const std::u16string& units, bool terminator) {
    // Each unit is written low byte first, then high byte, so u"A" (0x0041) gives 0x41 0x00. No
    // unit is checked, so NUL units and lone surrogates pass through unchanged.
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    // With a terminator, one more zero unit is appended: u"ab" becomes six bytes instead of four.
    if (terminator) bytes.insert(bytes.end(), {0, 0});
    return base64Encode(bytes);
}

// UTF-16 units as UTF-8 bytes, as a tool may send them: a lone surrogate
// encoded as if it were a character (which is no UTF-8).
std::string utf8Of(const std::u16string& units) {
    std::string bytes;
    // start marks the first unit of the run that has not been converted yet.
    std::size_t start = 0;
    // flush converts the run [start, end) through fromUtf16 and toUtf8. Every run it is given is
    // free of lone surrogates, though it may hold valid pairs.
    const auto flush = [&](std::size_t end) { bytes += toUtf8(fromUtf16(units.substr(start, end - start))); };
    for (std::size_t at = 0; at < units.size(); ++at) {
        const char16_t unit = units[at];
        // Units outside 0xD800..0xDFFF stay in the pending run.
        if (unit < 0xD800 || unit > 0xDFFF) continue;
        // A high surrogate followed by a low one is a valid pair. Skipping both leaves the pair in
        // the run, so the next flush converts it as one character.
        if (unit <= 0xDBFF && at + 1 < units.size() && units[at + 1] >= 0xDC00 && units[at + 1] <= 0xDFFF) {
            ++at;  // a pair
            continue;
        }
        // What remains is a lone surrogate. The run before it is flushed first, then the surrogate
        // is written as a three-byte sequence: 0xD800 gives 0xE0|0xD = 0xED, 0x80|0x20 = 0xA0 and
        // 0x80|0x00 = 0x80, so ED A0 80.
        flush(at);
        bytes += {static_cast<char>(0xE0 | (unit >> 12)), static_cast<char>(0x80 | ((unit >> 6) & 0x3F)),
                  static_cast<char>(0x80 | (unit & 0x3F))};
        // The next run begins just after the lone surrogate.
        start = at + 1;
    }
    // Converts the tail. An input with no lone surrogate, including an empty one, is converted
    // here in a single call.
    flush(units.size());
    return bytes;
}

// What the file keeps of all the settings, as the methods answer it.
struct Settings {
    kwqgateway::ServerPolicies policies;
    kwqgateway::ServerConfig server;
    kwqgateway::MessageConfig messages;

    // The round-trip checks compare all three parts together, each through its own operator==.
    bool operator==(const Settings& other) const {
        return policies == other.policies && server == other.server && messages == other.messages;
    }
};

// gtest uses this to print both sides when an EXPECT_EQ on Settings fails.
std::ostream& operator<<(std::ostream& out, const Settings& settings) {
    return out << settings.policies << "\n" << settings.server << "\n" << settings.messages;
}

// Reads the three parts from the handler, then blanks the fields the file does not keep. Both
// sides of every comparison pass through here, so those fields cannot cause a mismatch.
Settings readSettings(RADUAdminHandler& handler) {
    Settings settings;
    handler.getServerPolicy(settings.policies);
    handler.getServerConfig(settings.server);
    handler.getMessageConfig(settings.messages);
    // The service message's id is not kept in the file (a start gives a
    // kept message id 1), and texts of a disabled block are not written.
    auto& messages = settings.messages;
    // Zeroed on every read, so a sent id such as 2 compares equal to what a new start answers.
    messages.serviceMessageID = 0;
    if (!messages.consentEnabled) {
        messages.consentForced = false;
        messages.consentMessage.clear();
    }
    if (!messages.serviceMessageEnabled) {
        messages.serviceMessage.clear();
        messages.serviceMessageStartString.clear();
        messages.serviceMessageEndString.clear();
    }
    return settings;
}

// A policy accepted as it is. The tests change one field of it at a time, so a refusal can be tied
// to that field.
kwqgateway::ConnectionAuthorizationPolicy validConnectionPolicy() {
    kwqgateway::ConnectionAuthorizationPolicy policy;
    policy.uid = 5;
    policy.policyName = toBase64Utf16WithTerminator(L"Staff");
    policy.policyOrder = 1;
    policy.enabled = true;
    // PASSWORD and CUSTOM lie inside 1..3, the values the first test expects to be kept.
    policy.methodes = kwqgateway::AuthenticationMethodes::PASSWORD;
    policy.userGroupMemebership = encodeTextList({L"BUILTIN\\Users"});
    policy.clientComputerGroupMembership = encodeTextList({L"LAB\\Laptops"});
    policy.redirection = kwqgateway::DeviceRedirection::CUSTOM;
    policy.customDeviceOptions = 3;
    return policy;
}

// Baseline resource policy, used the same way as validConnectionPolicy.
kwqgateway::ResourceAuthorizationPolicy validResourcePolicy() {
    kwqgateway::ResourceAuthorizationPolicy policy;
    policy.uid = 7;
    policy.policyName = toBase64Utf16WithTerminator(L"Servers");
    policy.policyDescription = toBase64Utf16WithTerminator(L"All servers");
    policy.enabled = true;
    policy.userGroups = encodeTextList({L"BUILTIN\\Users"});
    policy.computerIps = encodeTextList({L"10.1.0.0/16"});
    // portList is sent as plain text, not as UTF-16 Base64.
    policy.portList = "3389";
    return policy;
}

// Both blocks are enabled, so readSettings keeps their texts and the comparisons cover them.
kwqgateway::MessageConfig validMessageConfig() {
    kwqgateway::MessageConfig config;
    config.consentEnabled = true;
    config.consentForced = true;
    config.consentMessage = toBase64Utf16(L"Consent");
    config.serviceMessageEnabled = true;
    config.serviceMessageID = 2;
    config.serviceMessage = toBase64Utf16(L"Maintenance");
    // The times use the "YYYY-Mon-DD HH:MM:SS" form that the limits test also accepts.
    config.serviceMessageStartString = "2030-Mar-05 14:30:00";
    config.serviceMessageEndString = "2030-Mar-05 16:30:00";
    return config;
}

class CarelessValuesTest : public HandlerTest {
protected:
    CarelessValuesTest() {
        // Each test starts logged on, with port 8443 set on the context.
        context().setPort(8443);
        logOn();
    }

    // Either the call raises and nothing changed, or what it set is read
    // back equal after a save and a new start of the context.
    void expectRefusedOrKept(const std::string& what, const std::function<void(RADUAdminHandler&)>& set) {
        // Tags every failure inside this call with the case's name.
        SCOPED_TRACE(what);
        const Settings before = readSettings(handler_);
        // An empty string from failure is taken to mean that set raised nothing. Any other result
        // counts as a refusal.
        const std::string error = failure([&] { set(handler_); });
        if (!error.empty()) {
            // A refusal must leave every setting as it was.
            EXPECT_EQ(readSettings(handler_), before) << "refused (" << error << "), but changed";
            // refused_ lets tests check exactly which cases were refused, by comparing the count
            // before and after a call.
            ++refused_;
            return;
        }
        // The comparison uses what the handler answers after the call, not what was sent. The
        // handler may reshape a value; the file only has to keep it.
        const Settings accepted = readSettings(handler_);
        handler_.saveConfig();
        EXPECT_EQ(restartedSettings(), accepted) << "accepted, but not kept";
    }

    void expectKept(const std::string& what, const std::function<void(RADUAdminHandler&)>& set) {
        SCOPED_TRACE(what);
        const std::string error = failure([&] { set(handler_); });
        // A refusal ends this helper, not the test, and the test continues with its next case.
        ASSERT_EQ(error, "");
        const Settings accepted = readSettings(handler_);
        handler_.saveConfig();
        EXPECT_EQ(restartedSettings(), accepted);
    }

    // The settings a new start reads from the file.
    Settings restartedSettings() {
        // A new context reads the saved file, which stands in for a new start of the service.
        TestContext restarted;
        // Built on the same gate_, with a fresh session.
        RADUAdminHandler handler(restarted, gate_, std::make_shared<AdminSession>(nullptr, AdminLimits{}));
        // The reads below are made only after a successful logon.
        EXPECT_TRUE(handler.logon(credentials("admin", kAdminPassword)));
        return readSettings(handler);
    }

    // Replaces all policies with exactly one connection and one resource policy.
    static void setPolicies(RADUAdminHandler& handler, const kwqgateway::ConnectionAuthorizationPolicy& connection,
                            const kwqgateway::ResourceAuthorizationPolicy& resource) {
        kwqgateway::ServerPolicies policies;
        policies.ConnectionAuthorization = {connection};
        policies.ResourceAuthorization = {resource};
        handler.setServerPolicy(policies);
    }

    int refused_ = 0;
};

TEST_F(CarelessValuesTest, EnumerationsUnsetOrOutOfRangeAreRefused) {
    // Each of the four values is tried in both fields.
    for (const int value : {0, 4, -1, 0x7FFFFFFF}) {
        const auto name = std::to_string(value);
        expectRefusedOrKept("methodes " + name, [&](RADUAdminHandler& h) {
            auto connection = validConnectionPolicy();
            connection.methodes = static_cast<kwqgateway::AuthenticationMethodes::type>(value);
            setPolicies(h, connection, validResourcePolicy());
        });
        expectRefusedOrKept("redirection " + name, [&](RADUAdminHandler& h) {
            auto connection = validConnectionPolicy();
            connection.redirection = static_cast<kwqgateway::DeviceRedirection::type>(value);
            setPolicies(h, connection, validResourcePolicy());
        });
    }
    // Eight refusals, one for each of four values times two fields.
    EXPECT_EQ(refused_, 8);
    // A policy that a tool left entirely unset.
    expectRefusedOrKept("unset policy", [&](RADUAdminHandler& h) {
        // A default-constructed connection policy, with its enumerations unset.
        setPolicies(h, kwqgateway::ConnectionAuthorizationPolicy(), validResourcePolicy());
    });
    EXPECT_EQ(refused_, 9);
    // Values 1, 2 and 3 are expected to be accepted in both fields and kept.
    for (const int value : {1, 2, 3}) {
        expectKept("methodes and redirection " + std::to_string(value), [&](RADUAdminHandler& h) {
            auto connection = validConnectionPolicy();
            connection.methodes = static_cast<kwqgateway::AuthenticationMethodes::type>(value);
            connection.redirection = static_cast<kwqgateway::DeviceRedirection::type>(value);
            setPolicies(h, connection, validResourcePolicy());
        });
    }
}

// Every text field that goes to the file, with characters XML cannot carry
// (NUL, control characters, U+FFFE and U+FFFF) and the ones
// it can (line ends, tabs, spaces at either end, markup characters).
TEST_F(CarelessValuesTest, TextsWithCharactersTheFileCannotCarryAreRefused) {
    using Setter = std::function<void(RADUAdminHandler&, const std::u16string&)>;
    // Turns a field writer into a Setter that sends the text as terminated UTF-16 Base64 inside an
    // otherwise valid connection policy.
    const auto connectionField = [](std::function<void(kwqgateway::ConnectionAuthorizationPolicy&, std::string)> put) {
        return Setter([put](RADUAdminHandler& h, const std::u16string& text) {
            auto connection = validConnectionPolicy();
            put(connection, utf16Base64(text, true));
            setPolicies(h, connection, validResourcePolicy());
        });
    };
    // The form a resource policy's field is sent in.
    enum class Form { Utf16Base64, LowByte, Utf8 };
    // LowByte keeps only the low 8 bits of each unit, so 0xFFFE becomes 0xFE. Utf8 goes through
    // utf8Of, so lone surrogates arrive as three-byte sequences.
    const auto resourceField = [](std::function<void(kwqgateway::ResourceAuthorizationPolicy&, std::string)> put,
                                  Form form) {
        return Setter([put, form](RADUAdminHandler& h, const std::u16string& text) {
            auto resource = validResourcePolicy();
            std::string bytes;
            for (char16_t unit : text) bytes.push_back(static_cast<char>(unit & 0xFF));
            put(resource, form == Form::LowByte ? bytes : form == Form::Utf8 ? utf8Of(text) : utf16Base64(text, true));
            setPolicies(h, validConnectionPolicy(), resource);
        });
    };
    // Message texts are sent without a terminating zero unit.
    const auto messageField = [](std::function<void(kwqgateway::MessageConfig&, std::string)> put) {
        return Setter([put](RADUAdminHandler& h, const std::u16string& text) {
            auto config = validMessageConfig();
            put(config, utf16Base64(text, false));
            h.setMessageConfig(config);
        });
    };
    // The expected rules are chosen from these names by substring, "low-byte" and "computerIp", so
    // renaming an entry changes what it is checked against.
    const std::vector<std::pair<const char*, Setter>> fields = {
        {"connection policyName", connectionField([](auto& p, std::string v) { p.policyName = v; })},
        {"connection userGroup", connectionField([](auto& p, std::string v) { p.userGroupMemebership = {v}; })},
        {"connection computerGroup",
         connectionField([](auto& p, std::string v) { p.clientComputerGroupMembership = {v}; })},
        {"resource policyName", resourceField([](auto& p, std::string v) { p.policyName = v; }, Form::Utf16Base64)},
        {"resource policyDescription",
         resourceField([](auto& p, std::string v) { p.policyDescription = v; }, Form::Utf16Base64)},
        {"resource userGroup", resourceField([](auto& p, std::string v) { p.userGroups = {v}; }, Form::Utf16Base64)},
        {"resource computerIp", resourceField([](auto& p, std::string v) { p.computerIps = {v}; }, Form::Utf16Base64)},
        {"resource computerIp as low-byte text",
         resourceField([](auto& p, std::string v) { p.computerIps = {"10.0.0.1" + v}; }, Form::LowByte)},
        {"resource portList as UTF-8", resourceField([](auto& p, std::string v) { p.portList = v; }, Form::Utf8)},
        {"consent message", messageField([](auto& c, std::string v) { c.consentMessage = v; })},
        {"service message", messageField([](auto& c, std::string v) { c.serviceMessage = v; })},
    };
    // None of these texts is expected to be carried in any field's form. In low-byte form 0xD800
    // becomes 0x00 and 0xFFFE becomes 0xFE, which is outside ASCII.
    const std::vector<std::u16string> carelessTexts = {
        std::u16string(u"a\0b", 3), u"a\x01", u"\x08", u"a\x0B", u"\x0C", u"a\x1F" u"b", u"\xFFFE", u"x\xFFFF",
        u"a\xD800" u"b", u"\xDC00",
    };
    // Characters XML can hold, which must come back exactly, edge spaces and line ends included.
    const std::vector<std::u16string> carriedTexts = {
        u"a\tb", u"a\nb", u"a\rb", u"\r\n", u" ", u"  lead", u"trail  ", u"&<>\"'", u"]]>", u"\x7F\x85\xFF",
    };
    const auto ascii = [](const std::u16string& text) {
        return std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; });
    };
    for (const auto& [field, set] : fields) {
        const bool lowByte = std::string(field).find("low-byte") != std::string::npos;
        // A host name or address is ASCII: any other character is refused.
        const bool asciiOnly = std::string(field).find("computerIp") != std::string::npos;
        for (const auto& text : carelessTexts) {
            // A UTF-16 Base64 text that cannot be read as it should be (a
            // NUL unit inside it, an unpaired surrogate) is refused whole,
            // and so is UTF-8 with an encoded surrogate; low-byte text keeps
            // one byte a unit.
            const auto nul = text.find(u'\0');
            // Example: for u"a\0b" the NUL is at index 1 and 1 + 1 < 3, so the text is unreadable.
            // A NUL in the last unit is not counted here. Low-byte text is never counted as
            // unreadable.
            const bool unreadable =
                !lowByte && ((nul != std::u16string::npos && nul + 1 < text.size()) ||
                             std::any_of(text.begin(), text.end(),
                                         [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }));
            std::u16string sent;
            // sent is what the field actually holds, one unit per unit sent: 0xFFFF in low-byte
            // form becomes 0xFF.
            for (char16_t unit : text) sent.push_back(lowByte ? static_cast<char16_t>(unit & 0xFF) : unit);
            // Carried means readable, ASCII where the field requires it, and every unit at least
            // 0x20 or a tab, LF or CR, and below 0xFFFE. For example, u"a\x1Fb" fails on 0x1F, so
            // exactly one refusal is expected.
            const bool carried = !unreadable && (!asciiOnly || ascii(sent)) &&
                                 std::all_of(sent.begin(), sent.end(), [](char16_t unit) {
                                     return (unit >= 0x20 || unit == u'\t' || unit == u'\n' || unit == u'\r') &&
                                            unit < 0xFFFE;
                                 });
            const int before = refused_;
            // The case name ends with the text's last unit as a number, which tells the cases
            // apart in a failure message.
            expectRefusedOrKept(std::string(field) + " with unit " + std::to_string(static_cast<int>(text.back())),
                                [&](RADUAdminHandler& h) { set(h, text); });
            EXPECT_EQ(refused_, before + (carried ? 0 : 1)) << field;
        }
        for (const auto& text : carriedTexts) {
            // An ASCII-only field must refuse carried text outside ASCII. u"\x7F\x85\xFF" is
            // refused for its 0x85 and 0xFF; 0x7F alone is ASCII.
            if (asciiOnly && !ascii(text)) {
                const int before = refused_;
                expectRefusedOrKept(std::string(field) + " outside ASCII", [&](RADUAdminHandler& h) { set(h, text); });
                EXPECT_EQ(refused_, before + 1) << field;
                continue;
            }
            expectKept(std::string(field) + " with a character the file carries",
                       [&](RADUAdminHandler& h) { set(h, text); });
        }
        // Low-byte and ASCII-only fields skip the case beyond U+FFFF.
        if (lowByte || asciiOnly) continue;
        expectKept(std::string(field) + " beyond U+FFFF",
                   [&](RADUAdminHandler& h) { set(h, u"\xD83D\xDE00 \x00E4\x4E2D\xFFFD"); });
    }
}

TEST_F(CarelessValuesTest, ValuesAtTheLimitsAreKeptOneBeyondIsRefused) {
    // 32767 units in both messages together must be kept.
    expectKept("message texts of 32767 units", [](RADUAdminHandler& h) {
        auto config = validMessageConfig();
        config.consentMessage = toBase64Utf16(std::wstring(32767, L'c'));
        config.serviceMessage = toBase64Utf16(std::wstring(32767, L's'));
        h.setMessageConfig(config);
    });
    // Each field gets 32768 units on its own, while the other keeps its short valid text.
    for (const auto field : {&kwqgateway::MessageConfig::consentMessage, &kwqgateway::MessageConfig::serviceMessage}) {
        const int before = refused_;
        expectRefusedOrKept("a message text of 32768 units", [&](RADUAdminHandler& h) {
            auto config = validMessageConfig();
            config.*field = toBase64Utf16(std::wstring(32768, L'x'));
            h.setMessageConfig(config);
        });
        EXPECT_EQ(refused_, before + 1);
    }
    const struct {
        std::int16_t port, limit;
        bool kept;
    } servers[] = {{1, 1, true}, {32767, 32767, true}, {0, 5, false}, {-1, 5, false}, {443, 0, false}, {443, -1, false}};
    for (const auto& row : servers) {
        const int before = refused_;
        expectRefusedOrKept("port " + std::to_string(row.port) + ", limit " + std::to_string(row.limit),
                            [&](RADUAdminHandler& h) {
                                // A fresh ServerConfig with only these two fields set.
                                kwqgateway::ServerConfig config;
                                config.port = row.port;
                                config.maxConnections = row.limit;
                                h.saveServerConfig(config);
                            });
        EXPECT_EQ(refused_, before + (row.kept ? 0 : 1));
    }
    const struct {
        const char* start;
        bool kept;
    } times[] = {{"1400-Jan-01 00:00:00", true},       {"9999-Dec-31 23:59:59", true},
                 {"2030-Mar-05 14:30:00.123456", true}, {"2030-03-05 14:30", true},
                 {"1399-Dec-31 23:59:59", false},       {"2030-Feb-30 00:00:00", false},
                 {"2030-Mar-05 24:00:00", true} /* the next day, 00:00 */, {"not-a-date-time", false},
                 {"+infinity", false},                  {"", false}};
    for (const auto& row : times) {
        const int before = refused_;
        expectRefusedOrKept(std::string("start ") + row.start, [&](RADUAdminHandler& h) {
            auto config = validMessageConfig();
            config.serviceMessageStartString = row.start;
            h.setMessageConfig(config);
        });
        EXPECT_EQ(refused_, before + (row.kept ? 0 : 1)) << row.start;
    }
}

// Random settings of the kinds a tool may send, each accepted and read back
// equal after a save and a new start.
TEST_F(CarelessValuesTest, RandomAcceptedSettingsSurviveSaveAndRestart) {
    // The seed goes into the trace, so a failing round can be reproduced by fixing it.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Both bounds are inclusive.
    const auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // Characters the file carries, some of them awkward for XML.
    const std::u16string alphabet = u"aZ09 \t\r\n&<>\"';:=/\\.-_]\x7F\x85\xA0\x00E4\x4E2D\xFFFD";
    const auto text = [&](int longest) {
        std::u16string units;
        // A length of n gives n entries, each either one alphabet unit or, one time in ten, a
        // surrogate pair, so up to 2n units.
        const int length = number(0, longest);
        for (int i = 0; i < length; ++i) {
            if (number(0, 9) == 0) {
                units += u"\xD83D\xDE00";  // beyond U+FFFF
            } else {
                units.push_back(alphabet[static_cast<std::size_t>(number(0, static_cast<int>(alphabet.size()) - 1))]);
            }
        }
        return units;
    };
    // Host names and addresses: ASCII, with a '.' (so that none of them is
    // also the UTF-16 Base64 of another text).
    const auto addresses = [&]() {
        std::vector<std::string> list;
        for (int i = number(0, 3); i > 0; --i) {
            std::u16string address = u"h.";
            for (char16_t unit : text(20))
                if (unit < 0x80 && unit != u'\0') address.push_back(unit);
            list.push_back(utf16Base64(address, true));
        }
        return list;
    };
    const auto texts = [&]() {
        std::vector<std::string> list;
        // Zero to three entries each time.
        for (int i = number(0, 3); i > 0; --i) list.push_back(utf16Base64(text(20), true));
        return list;
    };
    // Each of the 12 rounds saves and starts again once.
    for (int round = 0; round < 12; ++round) {
        kwqgateway::ServerPolicies policies;
        for (int i = number(0, 3); i > 0; --i) {
            kwqgateway::ConnectionAuthorizationPolicy p;
            // uids may be negative or repeat between policies; all of them must be accepted.
            p.uid = number(-5, 1000);
            p.policyName = utf16Base64(text(30), true);
            p.policyOrder = static_cast<std::int16_t>(number(-32768, 32767));
            p.enabled = number(0, 1) == 1;
            // Enumerations stay within 1..3, the range the first test expects to be kept.
            p.methodes = static_cast<kwqgateway::AuthenticationMethodes::type>(number(1, 3));
            p.userGroupMemebership = texts();
            p.clientComputerGroupMembership = texts();
            p.redirection = static_cast<kwqgateway::DeviceRedirection::type>(number(1, 3));
            p.customDeviceOptions = static_cast<std::int16_t>(number(-32768, 32767));
            policies.ConnectionAuthorization.push_back(p);
        }
        for (int i = number(0, 3); i > 0; --i) {
            kwqgateway::ResourceAuthorizationPolicy p;
            p.uid = number(-5, 1000);
            p.policyName = utf16Base64(text(30), true);
            p.policyDescription = utf16Base64(text(60), true);
            p.enabled = number(0, 1) == 1;
            p.userGroups = texts();
            p.computerIps = addresses();
            // No lone surrogate can appear, so utf8Of gives well-formed UTF-8 here.
            p.portList = utf8Of(text(20));
            policies.ResourceAuthorization.push_back(p);
        }
        kwqgateway::MessageConfig messages;
        messages.consentEnabled = number(0, 1) == 1;
        messages.consentForced = number(0, 1) == 1;
        messages.consentMessage = utf16Base64(text(200), false);
        messages.serviceMessageEnabled = number(0, 1) == 1;
        // Any value; readSettings zeroes it on both sides.
        messages.serviceMessageID = static_cast<std::int16_t>(number(-32768, 32767));
        messages.serviceMessage = utf16Base64(text(200), false);
        // Days 1..28 are valid in every month, seconds 0..86399 stay within the day, and the
        // microseconds are zero half the time. Year 9998 plus at most 48 hours stays within year
        // 9999.
        const auto start = boost::posix_time::ptime(boost::gregorian::date(number(1400, 9998), number(1, 12), number(1, 28)),
                                                    boost::posix_time::seconds(number(0, 86399)) +
                                                        boost::posix_time::microseconds(number(0, 1) * number(0, 999999)));
        messages.serviceMessageStartString = toLowByteText(timeToText(start));
        // The end is 0 to 48 hours after the start, so it is never before it.
        messages.serviceMessageEndString = toLowByteText(timeToText(start + boost::posix_time::hours(number(0, 48))));
        kwqgateway::ServerConfig server;
        // Both stay within 1..32767, the range the limits test expects to be kept.
        server.port = static_cast<std::int16_t>(number(1, 32767));
        server.maxConnections = static_cast<std::int16_t>(number(1, 32767));

        // All three parts are set in one call, so a single save and new start checks them
        // together.
        expectKept("round " + std::to_string(round), [&](RADUAdminHandler& h) {
            h.setServerPolicy(policies);
            h.setMessageConfig(messages);
            h.saveServerConfig(server);
        });
    }
}

}  // namespace
}  // namespace kwq::testing
