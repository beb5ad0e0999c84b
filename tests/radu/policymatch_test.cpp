// How the policies judge a tunnel: group names, the order of the connection
// policies, the redirection they grant, port lists and what the resource
// policies grant each requested name.
#include <gtest/gtest.h>

#include "common/textconv.h"
#include "radu/policymatch.h"
#include "radu/tunnelfixture.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

TEST(PolicyGroupMatch, WholeDomainAndNameWithoutRegardToCase) {
    struct Case {
        std::vector<std::wstring> policy;
        std::vector<std::wstring> token;
        bool match;
    } cases[] = {
        {{L"LAB\\Gateway Users"}, {L"lab\\gateway users"}, true},
        {{L"BUILTIN\\Users"}, {L"Everyone", L"builtin\\USERS"}, true},
        {{L"LAB\\Gateway Users"}, {L"Gateway Users"}, false},
        {{L"Gateway Users"}, {L"LAB\\Gateway Users"}, false},
        {{L"LAB\\Gateway"}, {L"LAB\\Gateway Users"}, false},
        {{L"LAB\\Gateway Users"}, {L"OTHER\\Gateway Users"}, false},
        {{}, {L"LAB\\Gateway Users"}, false},
        {{L"LAB\\Gateway Users"}, {}, false},
        {{L""}, {L""}, true},  // an empty name matches only an empty name
    };
    for (const auto& c : cases) EXPECT_EQ(groupsMatch(c.policy, c.token), c.match) << toUtf8(c.policy.empty() ? L"" : c.policy[0]);
}

// Which policy admits: the first by order; equal orders in list order;
// disabled ones skipped wherever they stand.
TEST(ConnectionPolicyOrder, FirstAdmittingPolicyByOrderThenListPlace) {
    auto late = connectionPolicy({kGroup}, 5);
    auto disabled = connectionPolicy({kGroup}, -1);
    disabled->enabled = false;
    auto first = connectionPolicy({kGroup}, 0);
    auto twin = connectionPolicy({kGroup}, 0);
    auto other = connectionPolicy({L"LAB\\Others"}, -7);
    EXPECT_EQ(findConnectionPolicy({late, disabled, first, twin, other}, {kGroup}, kClient), first);
    EXPECT_EQ(findConnectionPolicy({late, disabled, twin, first, other}, {kGroup}, kClient), twin);
    EXPECT_EQ(findConnectionPolicy({late, disabled}, {kGroup}, kClient), late);
    EXPECT_EQ(findConnectionPolicy({disabled, other}, {kGroup}, kClient), nullptr);
    EXPECT_EQ(findConnectionPolicy({}, {kGroup}, kClient), nullptr);
    EXPECT_EQ(findConnectionPolicy({late}, {}, kClient), nullptr);

    // Many equal orders keep their list order (a sort that is not stable
    // reorders a list this long).
    ConnectionPolicyList many;
    for (int i = 0; i < 64; ++i) many.push_back(connectionPolicy({kGroup}, static_cast<std::int16_t>(i % 2)));
    const auto ordered = inEvaluationOrder(many);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(ordered[i], many[2 * i]);
        EXPECT_EQ(ordered[32 + i], many[2 * i + 1]);
    }
}

TEST(ConnectionPolicyOrder, ComputerGroupsAreRangesOfTheClientAddress) {
    auto tenNet = connectionPolicy({kGroup}, 1, DeviceRedirection::ENABLED, {L"192.168.0.0/16", L"10.0.0.0/8"});
    EXPECT_EQ(findConnectionPolicy({tenNet}, {kGroup}, L"::ffff:10.1.2.3"), tenNet);
    EXPECT_EQ(findConnectionPolicy({tenNet}, {kGroup}, L"::ffff:11.1.2.3"), nullptr);
    EXPECT_EQ(findConnectionPolicy({tenNet}, {kGroup}, L"2001:db8::1"), nullptr);
    auto everyIpv4 = connectionPolicy({kGroup}, 1, DeviceRedirection::ENABLED, {L"0.0.0.0/0"});
    EXPECT_EQ(findConnectionPolicy({everyIpv4}, {kGroup}, L"::ffff:203.0.113.9"), everyIpv4);
    EXPECT_EQ(findConnectionPolicy({everyIpv4}, {kGroup}, L"2001:db8::1"), nullptr);

    // A range that cannot be read admits nobody, and the next policy is
    // tried.
    testutil::CapturedLogger radu("RADU");
    auto broken = connectionPolicy({kGroup}, 1, DeviceRedirection::ENABLED, {L"10.0.0.0/x"});
    auto hostName = connectionPolicy({kGroup}, 2, DeviceRedirection::ENABLED, {L"client-pc/8"});
    auto fallback = connectionPolicy({kGroup}, 3, DeviceRedirection::CUSTOM, {L"10.0.0.0/8"});
    EXPECT_EQ(findConnectionPolicy({broken, hostName}, {kGroup}, kClient), nullptr);
    EXPECT_EQ(findConnectionPolicy({broken, hostName, fallback}, {kGroup}, kClient), fallback);
    EXPECT_TRUE(radu->contains("\"10.0.0.0/x\" matches nothing"));
    EXPECT_TRUE(radu->contains("\"client-pc/8\" matches nothing"));
}

TEST(PolicyRedirectionFlags, ByRuleAndCustomBits) {
    using tsproxy::RedirectionFlags;
    struct Case {
        DeviceRedirection rule;
        std::int16_t options;
        // enableAll, disableAll, drive, printer, port, clipboard, pnp
        std::array<std::int32_t, 7> flags;
    } cases[] = {
        {DeviceRedirection::ENABLED, 0x1F, {1, 0, 0, 0, 0, 0, 0}},
        {DeviceRedirection::DISABLEDEXSMARTCARD, 0, {0, 1, 1, 1, 1, 1, 1}},
        {static_cast<DeviceRedirection>(0), 0, {0, 1, 1, 1, 1, 1, 1}},
        {static_cast<DeviceRedirection>(9), 0, {0, 1, 1, 1, 1, 1, 1}},
        {DeviceRedirection::CUSTOM, 0, {0, 0, 0, 0, 0, 0, 0}},
        {DeviceRedirection::CUSTOM, 0x01, {0, 0, 1, 0, 0, 0, 0}},
        {DeviceRedirection::CUSTOM, 0x02, {0, 0, 0, 0, 0, 1, 0}},
        {DeviceRedirection::CUSTOM, 0x04, {0, 0, 0, 1, 0, 0, 0}},
        {DeviceRedirection::CUSTOM, 0x08, {0, 0, 0, 0, 1, 0, 0}},
        {DeviceRedirection::CUSTOM, 0x10, {0, 0, 0, 0, 0, 0, 1}},
        {DeviceRedirection::CUSTOM, -1, {0, 0, 1, 1, 1, 1, 1}},  // only the low five bits count
    };
    for (const auto& c : cases) {
        auto policy = connectionPolicy({kGroup}, 1, c.rule);
        policy->customDeviceOptions = c.options;
        const RedirectionFlags f = redirectionFlags(*policy);
        const std::array<std::int32_t, 7> got = {f.enableAllRedirections,       f.disableAllRedirections,
                                                 f.driveRedirectionDisabled,    f.printerRedirectionDisabled,
                                                 f.portRedirectionDisabled,     f.clipboardRedirectionDisabled,
                                                 f.pnpRedirectionDisabled};
        EXPECT_EQ(got, c.flags) << static_cast<int>(c.rule) << " " << c.options;
        EXPECT_EQ(f.reserved, 0);
    }
}

TEST(PolicyPortList, EachPartByItsLeadingNumber) {
    struct Case {
        const wchar_t* list;
        std::uint32_t port;
        bool allowed;
    } cases[] = {
        {L"", 3389, true},        {L"3389;3390", 3390, true}, {L"3389;3390", 3391, false},
        {L" 3389", 3389, true},   {L"3389abc", 3389, true},   {L"abc", 0, true},
        {L"abc", 3389, false},    {L"3389;", 0, true},        {L"-3389", 3389, false},
        {L"4294970685", 3389, false},  // 2^32 + 3389 does not wrap onto 3389
        // A character outside ASCII is none of the digits, signs or spaces
        // whose low byte it carries (U+0133, U+0120, U+012B).
        {L"\u0133\u0133" L"89", 3389, false}, {L"3389\u0133", 33893, false}, {L"3389\u0133", 3389, true},
        {L"\u0120" L"3389", 3389, false},     {L"\u012B" L"3389", 3389, false}, {L"\u00e43389", 3389, false},
    };
    for (const auto& c : cases) EXPECT_EQ(portListAllows(c.list, c.port), c.allowed) << toUtf8(c.list) << " " << c.port;
}

TEST(PolicyResourceGrant, EachNameOnItsOwn) {
    auto byName = resourcePolicy({kGroup}, {L"  RDHOST  ", L"10.0.0.7"}, L"3389");
    auto byRange = resourcePolicy({kGroup}, {L"10.0.0.0/24"}, L"");
    auto open = resourcePolicy({kGroup}, {}, L"");
    auto foreign = resourcePolicy({L"LAB\\Others"}, {}, L"");
    auto disabled = resourcePolicy({kGroup}, {}, L"");
    disabled->enabled = false;
    const std::vector<std::wstring> groups{kGroup};

    EXPECT_TRUE(resourceGrant({byName}, groups, 3389, L"rdhost").byName);
    EXPECT_TRUE(resourceGrant({byName}, groups, 3389, L" rdhost ").byName);
    EXPECT_TRUE(resourceGrant({byName}, groups, 3389, L"10.0.0.7").byName);
    EXPECT_FALSE(resourceGrant({byName}, groups, 3390, L"rdhost").byName);  // the port is not open
    EXPECT_FALSE(resourceGrant({byName}, groups, 3389, L"otherhost").byName);
    EXPECT_FALSE(resourceGrant({byName}, groups, 3389, L"otherhost").needsAddresses());  // no range to try
    EXPECT_TRUE(resourceGrant({open}, groups, 1234, L"anyhost").byName);
    EXPECT_FALSE(resourceGrant({foreign, disabled}, groups, 3389, L"anyhost").byName);
    EXPECT_FALSE(resourceGrant({open}, groups, 3389, L"   ").byName);  // no host at all

    const ResourceGrant ranged = resourceGrant({byName, byRange}, groups, 3389, L"otherhost");
    EXPECT_FALSE(ranged.byName);
    EXPECT_TRUE(ranged.needsAddresses());
    EXPECT_EQ(ranged.ranges, std::vector<std::wstring>{L"10.0.0.0/24"});

    // Only the resolved addresses within range may be connected.
    using boost::asio::ip::make_address;
    const std::vector<tcp::endpoint> resolved = {
        {make_address("10.0.1.7"), 3389}, {make_address("10.0.0.7"), 3389}, {make_address("2001:db8::7"), 3389}};
    EXPECT_EQ(grantedEndpoints(ranged, resolved), std::vector<tcp::endpoint>{resolved[1]});
    EXPECT_EQ(grantedEndpoints(resourceGrant({open}, groups, 3389, L"x"), resolved), resolved);
    EXPECT_TRUE(grantedEndpoints(ranged, {resolved[0], resolved[2]}).empty());
}


// A name with a character outside ASCII is never narrowed to the low bytes
// of its characters: it matches no policy entry, not even a policy open to
// every host, and leaves nothing for the resolver.
TEST(PolicyResourceGrant, NameOutsideAsciiIsRefused) {
    auto byName = resourcePolicy({kGroup}, {L"localhost", L"rdhost"}, L"");
    auto byRange = resourcePolicy({kGroup}, {L"127.0.0.0/8"}, L"");
    auto open = resourcePolicy({kGroup}, {}, L"");
    const std::vector<std::wstring> groups{kGroup};
    const struct {
        const wchar_t* name;
        const char* what;
    } cases[] = {
        {L"\u016Cocalhost", "U+016C narrows to 'l'"},
        {L"loca\u016Chost", "U+016C inside"},
        {L"rdhos\u0174", "U+0174 narrows to 't'"},
        {L"rdhost\u0100", "U+0100 narrows to NUL"},
        {L"r\u00E9host", "Latin-1 e acute"},
        {L"\U0001D42Bdhost", "a character beyond U+FFFF"},
        {L"localhost\uFF0E", "a full-width dot"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resourceNameText(c.name), "") << c.what;
        for (const auto& policy : {byName, byRange, open}) {
            const ResourceGrant grant = resourceGrant({policy}, groups, 3389, c.name);
            EXPECT_FALSE(grant.byName) << c.what;
            EXPECT_FALSE(grant.needsAddresses()) << c.what;
        }
    }
    // ASCII names still pass as before.
    EXPECT_TRUE(resourceGrant({byName}, groups, 3389, L"LocalHost").byName);
}

}  // namespace
}  // namespace kwq::testing
