// The policy, configuration and message methods on one connection's handler,
// against a context on a throw-away machine: the round trip of a management
// tool, the uid counters, the save and a new start, and settings that are
// refused whole.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/configforms.h"
#include "admin/textforms.h"
#include "adminfixture.h"
#include "appcontext/servicetime.h"
#include "common/base64.h"

namespace kwq::testing {
namespace {

using boost::posix_time::hours;
using boost::posix_time::seconds;

// Builds a resource policy in the form a management tool sends it: names go as Base64 UTF-16 with
// a terminator, group and address lists go through encodeTextList, and the port list stays plain
// text. Every policy built here is enabled, allows the BUILTIN\Users group and lists the single
// port 3389.
kwqgateway::ResourceAuthorizationPolicy resourcePolicy(std::int32_t uid, const std::wstring& name,
                                                       const std::vector<std::wstring>& addresses) {
    kwqgateway::ResourceAuthorizationPolicy policy;
    policy.uid = uid;
    policy.policyName = toBase64Utf16WithTerminator(name);
    policy.policyDescription = toBase64Utf16WithTerminator(L"");
    policy.enabled = true;
    policy.userGroups = encodeTextList({L"BUILTIN\\Users"});
    policy.computerIps = encodeTextList(addresses);  // as a client writes them
    policy.portList = "3389";
    return policy;
}

kwqgateway::ConnectionAuthorizationPolicy connectionPolicy(std::int32_t uid, const std::wstring& name) {
    kwqgateway::ConnectionAuthorizationPolicy policy;
    policy.uid = uid;
    policy.policyName = toBase64Utf16WithTerminator(name);
    policy.policyOrder = 1;
    policy.enabled = true;
    policy.methodes = kwqgateway::AuthenticationMethodes::PASSWORD;
    policy.userGroupMemebership = encodeTextList({L"BUILTIN\\Users"});
    policy.redirection = kwqgateway::DeviceRedirection::ENABLED;
    return policy;
}

// Keeps the list order, so a comparison of the result checks the order of the policies as well as
// their uids.
std::vector<std::int32_t> uids(const std::vector<kwqgateway::ResourceAuthorizationPolicy>& list) {
    std::vector<std::int32_t> out;
    for (const auto& policy : list) out.push_back(policy.uid);
    return out;
}

// The consent text is the service text with "Consent: " in front, so the two fields can be told
// apart on read-back. The service window runs two hours from start. Both ends go through
// timeToText and then toLowByteText, the text form the setter parses. The service message is
// Base64 UTF-16 without a terminator, unlike the policy names.
kwqgateway::MessageConfig messageConfig(const boost::posix_time::ptime& start, const std::wstring& text) {
    kwqgateway::MessageConfig config;
    config.consentEnabled = true;
    config.consentForced = false;
    config.consentMessage = toBase64Utf16(L"Consent: " + text);
    config.serviceMessageEnabled = true;
    config.serviceMessageID = 2;
    config.serviceMessage = toBase64Utf16(text);
    config.serviceMessageStartString = toLowByteText(timeToText(start));
    config.serviceMessageEndString = toLowByteText(timeToText(start + hours(2)));
    return config;
}

// The fixture logs on in its constructor, so every handler method passes the administrator gate.
// The three helpers turn the handler's out-parameter getters into return values.
class ConfigMethodsTest : public HandlerTest {
protected:
    ConfigMethodsTest() {
        context().setPort(8443);  // a port a saved file may hold
        logOn();
    }

    kwqgateway::ServerPolicies policies() {
        kwqgateway::ServerPolicies result;
        handler_.getServerPolicy(result);
        return result;
    }
    kwqgateway::MessageConfig messages() {
        kwqgateway::MessageConfig result;
        handler_.getMessageConfig(result);
        return result;
    }
    kwqgateway::ServerConfig serverConfig() {
        kwqgateway::ServerConfig result;
        handler_.getServerConfig(result);
        return result;
    }
};

// The defaults are exactly one connection policy and one resource policy. The connection policy
// has uid 1 and allows both authentication methods. Its wire group list, once decoded, must equal
// the context's own record. The resource policy carries no addresses and an empty port list.
TEST_F(ConfigMethodsTest, AFreshInstallationAnswersTheDefaultPolicies) {
    const auto read = policies();
    ASSERT_EQ(read.ConnectionAuthorization.size(), 1u);
    ASSERT_EQ(read.ResourceAuthorization.size(), 1u);
    const auto& connection = read.ConnectionAuthorization[0];
    EXPECT_EQ(connection.uid, 1);
    EXPECT_EQ(connection.policyName, toBase64Utf16WithTerminator(L"Allow Users"));
    EXPECT_EQ(connection.methodes, kwqgateway::AuthenticationMethodes::BOTH);
    EXPECT_EQ(decodeTextList(connection.userGroupMemebership), context().getConnectionPolicies()[0]->userGroups);
    const auto& resource = read.ResourceAuthorization[0];
    EXPECT_EQ(resource.policyDescription, toBase64Utf16WithTerminator(L"Allow all Users"));
    EXPECT_TRUE(resource.computerIps.empty());
    EXPECT_EQ(resource.portList, "");
}

// Uids from getNextRapUID are consecutive. setServerPolicy keeps the list exactly as sent, so the
// default policy with uid 1 stays first, followed by b and then a, and the list is not sorted by
// uid.
TEST_F(ConfigMethodsTest, ReadChangeWriteBackKeepsUidsOrderAndAddresses) {
    // A tool adds two resource policies with new uids ...
    const std::int32_t a = handler_.getNextRapUID();
    const std::int32_t b = handler_.getNextRapUID();
    EXPECT_EQ(b, a + 1);
    auto read = policies();
    read.ResourceAuthorization.push_back(resourcePolicy(b, L"Servers", {L"10.1.0.0/16", L"rdhost01"}));
    read.ResourceAuthorization.push_back(resourcePolicy(a, L"Desktops", {L"fe80::/10"}));
    handler_.setServerPolicy(read);
    read = policies();
    ASSERT_EQ(uids(read.ResourceAuthorization), (std::vector<std::int32_t>{1, b, a}));
    EXPECT_EQ(read.ResourceAuthorization[1].computerIps, (std::vector<std::string>{"10.1.0.0/16", "rdhost01"}));

    // ... then renames one and writes back everything else as it read it.
    read.ResourceAuthorization[2].policyName = toBase64Utf16WithTerminator(L"Desktops (new)");
    // A second write of what was just read must keep the uids, the order and the addresses, and
    // change only the renamed entry.
    handler_.setServerPolicy(read);
    const auto again = policies();
    EXPECT_EQ(uids(again.ResourceAuthorization), (std::vector<std::int32_t>{1, b, a}));
    EXPECT_EQ(again.ResourceAuthorization[1].computerIps, (std::vector<std::string>{"10.1.0.0/16", "rdhost01"}));
    EXPECT_EQ(again.ResourceAuthorization[2].computerIps, (std::vector<std::string>{"fe80::/10"}));
    EXPECT_EQ(fromBase64Utf16(again.ResourceAuthorization[2].policyName), L"Desktops (new)");
    // The context stores the addresses as wide strings, one per entry, not as the encoded wire
    // list.
    const auto records = context().getResourcePolicies();
    EXPECT_EQ(records[1]->computerIPs, (std::vector<std::wstring>{L"10.1.0.0/16", L"rdhost01"}));

    // Smaller uids do not lower the counter.
    handler_.setServerPolicy(kwqgateway::ServerPolicies());
    EXPECT_EQ(handler_.getNextRapUID(), b + 1);
    EXPECT_EQ(handler_.getNextCapUID(), 1);
    EXPECT_EQ(handler_.getNextCapUID(), 2);
}

// setServerPolicy changes only memory; the configuration file gains the policies only at
// saveConfig. The restarted context reads the saved file. It must keep the sent order (uid 5
// before uid 2), and its counters must come out as the largest uids it saw: 5 for connections
// (from 5 and 2) and 7 for resources.
TEST_F(ConfigMethodsTest, PoliciesReachTheFileOnlyWithASave) {
    kwqgateway::ServerPolicies set;
    set.ConnectionAuthorization = {connectionPolicy(5, L"Staff"), connectionPolicy(2, L"Guests")};
    set.ResourceAuthorization = {resourcePolicy(7, L"Servers", {L"10.1.0.0/16"})};
    handler_.setServerPolicy(set);
    EXPECT_EQ(readFile(configPath()).find("Staff"), std::string::npos)
        << "not saved yet";

    handler_.saveConfig();
    TestContext restarted;
    const auto connections = restarted.getConnectionPolicies();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0]->uid, 5);
    EXPECT_EQ(connections[0]->policyName, L"Staff");
    EXPECT_EQ(connections[1]->uid, 2);
    const auto resources = restarted.getResourcePolicies();
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0]->computerIPs, (std::vector<std::wstring>{L"10.1.0.0/16"}));
    EXPECT_EQ(restarted.getCapUidCounter(), 5);
    EXPECT_EQ(restarted.getRapUidCounter(), 7);
}

TEST_F(ConfigMethodsTest, ServerConfigIsSavedAndRefusedWholeWhenOutOfRange) {
    kwqgateway::ServerConfig config;
    config.port = 8443;
    config.maxConnections = 5;
    // saveServerConfig both applies the settings and writes the file, and the written file is
    // checked for the port element.
    handler_.saveServerConfig(config);
    EXPECT_EQ(serverConfig().port, 8443);
    EXPECT_EQ(serverConfig().maxConnections, 5);
    const std::string saved = readFile(configPath());
    EXPECT_NE(saved.find("<port>8443</port>"), std::string::npos);

    // Each pair is refused: port 0, the negative i16 port -1, and a connection limit of 0. After
    // every refusal the port, the limit and the file must be exactly as after the first save.
    for (const auto& [port, limit] : std::vector<std::pair<std::int16_t, std::int16_t>>{{0, 5}, {-1, 5}, {443, 0}}) {
        config.port = port;
        config.maxConnections = limit;
        // failure yields the text of the exception the call throws, and an empty string when the
        // call succeeds.
        EXPECT_NE(failure([&] { handler_.saveServerConfig(config); }), "") << port << " " << limit;
        EXPECT_EQ(context().getPort(), 8443) << "nothing changed";
        EXPECT_EQ(context().getMaxConnections(), 5);
        EXPECT_EQ(readFile(configPath()), saved) << "nothing written";
    }
    TestContext restarted;
    EXPECT_EQ(restarted.getPort(), 8443);
    EXPECT_EQ(restarted.getMaxConnections(), 5);
}

TEST_F(ConfigMethodsTest, MessageSettingsAreSavedAndABadOneChangesNothing) {
    const auto start = utcNowSeconds() + hours(1);
    handler_.setMessageConfig(messageConfig(start, L"Maintenance tonight"));
    const auto read = messages();
    EXPECT_EQ(fromBase64Utf16(read.consentMessage), L"Consent: Maintenance tonight");
    // The service message comes back in exactly the form it was sent, Base64 UTF-16 with no
    // terminator unit added.
    EXPECT_EQ(read.serviceMessage, toBase64Utf16(L"Maintenance tonight")) << "no NUL unit";
    EXPECT_EQ(read.serviceMessageStartString, toLowByteText(timeToText(start)));
    EXPECT_EQ(read.serviceMessageID, 2);
    // setMessageConfig writes the file itself; this copy is the baseline for the refused setting
    // below.
    const std::string saved = readFile(configPath());

    // The bad setting also changes the text and the window, so a partial store of any field would
    // show in the comparisons that follow.
    auto bad = messageConfig(start + hours(5), L"Other text");
    bad.serviceMessageStartString = "tomorrow";
    EXPECT_EQ(failure([&] { handler_.setMessageConfig(bad); }),
              "The service message start \"tomorrow\" is not a date and time such as 2024-Mar-05 14:30:00.");
    const auto after = messages();
    EXPECT_EQ(after.consentMessage, read.consentMessage) << "nothing changed";
    EXPECT_EQ(after.serviceMessage, read.serviceMessage);
    EXPECT_EQ(after.serviceMessageEndString, read.serviceMessageEndString);
    EXPECT_EQ(readFile(configPath()), saved) << "nothing written";

    // What getMessageConfig answers is accepted back as it stands.
    handler_.setMessageConfig(after);
    // What getMessageConfig answers must parse again unchanged, the time strings included.
    EXPECT_EQ(messages(), after);

    TestContext restarted;
    const auto message = restarted.getServiceMessageSettings();
    EXPECT_TRUE(message.enabled);
    EXPECT_EQ(message.message, L"Maintenance tonight");
    EXPECT_EQ(message.start, start);
    EXPECT_EQ(restarted.getConsentSettings().message, L"Consent: Maintenance tonight");
}

// Base64-encodes raw bytes as they are, so the cases can build UTF-16 that is malformed. Each
// character is two bytes, low byte first.
std::string utf16Base64(const std::vector<std::uint8_t>& bytes) { return base64Encode(bytes); }

// Text the interface cannot read as it should be is refused whole, with an
// exception naming the field; nothing is stored, nothing written.
TEST_F(ConfigMethodsTest, TextThatCannotBeReadIsRefusedNamingTheFieldAndNothingIsStored) {
    // A policy of each kind with a known uid (50 and 60) is added and saved first, so each refusal
    // names that uid and the file has a fixed content to compare with.
    kwqgateway::ServerPolicies sent = policies();
    sent.ConnectionAuthorization.push_back(connectionPolicy(50, L"Admins"));
    sent.ResourceAuthorization.push_back(resourcePolicy(60, L"Desktops", {L"10.0.0.0/8"}));
    handler_.setServerPolicy(sent);
    handler_.saveConfig();
    const auto stored = policies();
    const std::string saved = readFile(configPath());

    // "ab", a NUL unit, "cd" and the terminator.
    const std::string nulInside = utf16Base64({'a', 0, 'b', 0, 0, 0, 'c', 0, 'd', 0, 0, 0});
    using Change = std::function<void(kwqgateway::ServerPolicies&)>;
    // Each accessor returns a reference to the last entry, which is the policy added above, so a
    // case edits that policy inside its own copy.
    auto connection = [](kwqgateway::ServerPolicies& p) -> auto& { return p.ConnectionAuthorization.back(); };
    auto resource = [](kwqgateway::ServerPolicies& p) -> auto& { return p.ResourceAuthorization.back(); };
    struct Case {
        const char* what;
        Change change;
        std::string refusal;
    };
    // Positions count from 1. "Admins" has 6 characters and "Desktops!" has 9, neither a multiple
    // of 4. The '*' (0x2A) is the 5th character of "QQBk*G0A". nulInside holds the units a, b,
    // NUL, c, d and a terminator, so its NUL is the 3rd unit. The existing user group makes the
    // appended one entry 2. "QUJD=" has 5 characters. The port list is UTF-8 bytes: in "3389;"
    // followed by an encoded surrogate, the surrogate starts at byte 6.
    const std::vector<Case> cases = {
        {"a policy name that is not Base64", [&](auto& p) { connection(p).policyName = "Admins"; },
         "The connection policy 50 policyName is not Base64: its length 6 is not a multiple of 4."},
        {"a policy name with a foreign character", [&](auto& p) { connection(p).policyName = "QQBk*G0A"; },
         "The connection policy 50 policyName is not Base64: the character 0x2A at position 5 is outside the "
         "alphabet."},
        {"a policy name with a NUL inside", [&](auto& p) { connection(p).policyName = nulInside; },
         "The connection policy 50 policyName holds a NUL character inside its text, at position 3."},
        {"a policy name of an odd byte count", [&](auto& p) { connection(p).policyName = utf16Base64({'a', 0, 'b'}); },
         "The connection policy 50 policyName is not UTF-16 text: it decodes to an odd number of bytes (3)."},
        {"a policy name with an unpaired surrogate",
         [&](auto& p) { connection(p).policyName = utf16Base64({0x3d, 0xd8, 'a', 0}); },
         "The connection policy 50 policyName is not UTF-16 text: an unpaired surrogate at position 1."},
        {"a user group that is not Base64",
         [&](auto& p) { connection(p).userGroupMemebership.push_back("BUILTIN\\Users"); },
         "The connection policy 50 userGroupMemebership entry 2 is not Base64: its length 13 is not a multiple of 4."},
        {"a computer group with a NUL inside",
         [&](auto& p) { connection(p).clientComputerGroupMembership = {nulInside}; },
         "The connection policy 50 clientComputerGroupMembership entry 1 holds a NUL character inside its text, at "
         "position 3."},
        {"a resource policy name that is not Base64", [&](auto& p) { resource(p).policyName = "Desktops!"; },
         "The resource policy 60 policyName is not Base64: its length 9 is not a multiple of 4."},
        {"a description with a NUL inside", [&](auto& p) { resource(p).policyDescription = nulInside; },
         "The resource policy 60 policyDescription holds a NUL character inside its text, at position 3."},
        {"a resource user group that is not Base64", [&](auto& p) { resource(p).userGroups = {"QUJD="}; },
         "The resource policy 60 userGroups entry 1 is not Base64: its length 5 is not a multiple of 4."},
        {"an address with a NUL inside", [&](auto& p) { resource(p).computerIps = {nulInside}; },
         "The resource policy 60 computerIps entry 1 holds a NUL character inside its text, at position 3."},
        {"ports with a NUL", [&](auto& p) { resource(p).portList = std::string("33\0" "89", 5); },
         "The resource policy 60 portList holds the character U+0000 at position 3, which the configuration file "
         "cannot hold."},
        {"ports that are no UTF-8", [&](auto& p) { resource(p).portList = "ab\xff\xfe" "cd"; },
         "The resource policy 60 portList is not UTF-8 text: a malformed sequence at byte 3."},
        {"ports with an encoded surrogate", [&](auto& p) { resource(p).portList = "3389;\xed\xa0\x80"; },
         "The resource policy 60 portList is not UTF-8 text: a malformed sequence at byte 6."},
    };
    // Each case starts from a fresh copy of stored, so no change carries over into the next case.
    // After every refusal the handler must still answer the stored policies unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto changed = stored;
        c.change(changed);
        EXPECT_EQ(failure([&] { handler_.setServerPolicy(changed); }), c.refusal);
        EXPECT_EQ(policies(), stored) << "nothing stored";
    }
    // The file changes only at a save, so an unchanged file shows that no refusal saved anything.
    EXPECT_EQ(readFile(configPath()), saved);

    const auto start = utcNowSeconds() + hours(1);
    handler_.setMessageConfig(messageConfig(start, L"Maintenance tonight"));
    const auto messagesBefore = messages();
    // The message set above has already been written to the file, so this baseline differs from
    // saved.
    const std::string savedMessages = readFile(configPath());
    struct MessageCase {
        const char* what;
        std::function<void(kwqgateway::MessageConfig&)> change;
        std::string refusal;
    };
    // "Consent: read this" has 18 characters. The NUL in the start string sits at byte 21 and is
    // shown as '?' in the refusal, as the expected text shows.
    const std::vector<MessageCase> messageCases = {
        {"a consent text that is not Base64", [](auto& m) { m.consentMessage = "Consent: read this"; },
         "The consent message is not Base64: its length 18 is not a multiple of 4."},
        {"a service text with a NUL inside", [&](auto& m) { m.serviceMessage = nulInside; },
         "The service message holds a NUL character inside its text, at position 3."},
        {"a start time with a NUL inside",
         [](auto& m) { m.serviceMessageStartString = std::string("2030-Mar-05 14:30:00\0x", 22); },
         "The service message start \"2030-Mar-05 14:30:00?x\" is not a date and time such as 2024-Mar-05 "
         "14:30:00."},
    };
    for (const auto& c : messageCases) {
        SCOPED_TRACE(c.what);
        // Each case begins from different text and a different window, so a wrong partial store
        // would change what messages() answers.
        auto changed = messageConfig(start + hours(3), L"Other text");
        c.change(changed);
        EXPECT_EQ(failure([&] { handler_.setMessageConfig(changed); }), c.refusal);
        EXPECT_EQ(messages(), messagesBefore) << "nothing stored";
        EXPECT_EQ(readFile(configPath()), savedMessages) << "nothing written";
    }
}

// The two connections are the targets of a delivery. A start one hour ahead sends nothing within
// 200 ms. A start 30 seconds in the past is delivered to both connections, in the order they were
// added.
TEST_F(ConfigMethodsTest, AMessageWhoseStartHasPassedGoesOutAtOnce) {
    context().addConnection(L"c1");
    context().addConnection(L"c2");
    handler_.setMessageConfig(messageConfig(utcNowSeconds() + hours(1), L"later"));
    context().getIoService().run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(context().deliveries().empty()) << "the start lies ahead";

    handler_.setMessageConfig(messageConfig(utcNowSeconds() - seconds(30), L"now"));
    // An io_context whose run returned because it ran out of work answers every later run at once,
    // unless restart is called first.
    context().getIoService().restart();
    context().getIoService().run_for(std::chrono::seconds(10));
    EXPECT_EQ(context().deliveries(), (std::vector<std::wstring>{L"c1", L"c2"}));
}

// Putting a directory where the file should be makes the write fail. The save must throw an error
// that contains "write error" and must leave the directory in place.
TEST_F(ConfigMethodsTest, AFileThatCannotBeWrittenFailsTheSave) {
    std::filesystem::remove(configPath());
    std::filesystem::create_directory(configPath());
    const std::string error = failure([this] { handler_.saveConfig(); });
    EXPECT_NE(error.find("write error"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_directory(configPath()));
}

}  // namespace
}  // namespace kwq::testing
