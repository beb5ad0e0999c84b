/*
 * Tests the policy lists: merging a new connection policy list into a kept one, turning texts into
 * the policy enumerations, and how a context publishes merged lists and hands out new uids. Small
 * helpers build connection policies from uid and name pairs and reduce a list to those pairs, so
 * expected results can be written as literals. The context tests rely on a fresh context holding
 * one default connection policy and one default resource policy with uid 1 and counters at 0, and
 * on merges that replace whole records, so a list copy taken earlier keeps showing the old ones.
 */
#include <atomic>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/policy.h"
#include "common/textconv.h"
#include "contextfixture.h"

namespace kwq::testing {
namespace {

// Builds a record with only uid and name set; everything else keeps its default.
std::shared_ptr<ConnectionPolicy> cap(std::int32_t uid, const std::wstring& name) {
    auto policy = std::make_shared<ConnectionPolicy>();
    policy->uid = uid;
    policy->policyName = name;
    return policy;
}

ConnectionPolicyList caps(std::initializer_list<std::pair<std::int32_t, const wchar_t*>> records) {
    ConnectionPolicyList list;
    for (const auto& [uid, name] : records) list.push_back(cap(uid, name));
    return list;
}

// Reduces a list to uid and name pairs so two lists compare by content, not by pointer.
std::vector<std::pair<std::int32_t, std::wstring>> shape(const ConnectionPolicyList& list) {
    std::vector<std::pair<std::int32_t, std::wstring>> result;
    for (const auto& policy : list) result.emplace_back(policy->uid, policy->policyName);
    return result;
}

TEST(PolicyMerge, ResultHoldsOneRecordPerNewUidInKeptOrderThenNewOrder) {
    struct Case {
        const char* name;
        ConnectionPolicyList kept;
        ConnectionPolicyList incoming;
        std::vector<std::pair<std::int32_t, std::wstring>> expected;
    };
    const Case cases[] = {
        {"4 and 1 into 1..4", caps({{1, L"a"}, {2, L"b"}, {3, L"c"}, {4, L"d"}}), caps({{4, L"D"}, {1, L"A"}}),
         {{1, L"A"}, {4, L"D"}}},
        {"new uid twice: the later wins", caps({{1, L"a"}}), caps({{7, L"x"}, {1, L"a"}, {7, L"y"}}),
         {{1, L"a"}, {7, L"y"}}},
        {"kept uid twice: first updated, second dropped", caps({{3, L"c"}, {3, L"c2"}}), caps({{3, L"C"}}),
         {{3, L"C"}}},
        {"new uids follow in new order", caps({{2, L"b"}}), caps({{9, L"i"}, {2, L"B"}, {5, L"e"}}),
         {{2, L"B"}, {9, L"i"}, {5, L"e"}}},
        {"empty new list empties", caps({{1, L"a"}, {2, L"b"}}), {}, {}},
        {"into an empty list", {}, caps({{1, L"a"}}), {{1, L"a"}}},
    };
    // Kept uids that the new list repeats stay in kept order with the new record, other kept uids
    // vanish, new uids follow in the new list's order, and for a repeated new uid the last wins; 4
    // and 1 into 1 to 4 gives 1 then 4 with the new names.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape(mergePolicyLists(c.kept, c.incoming)), c.expected);
    }
}

TEST(PolicyMerge, KeptRecordsAreReplacedNotChanged) {
    ConnectionPolicyList kept = caps({{1, L"a"}, {2, L"b"}});
    auto incoming = cap(1, L"A");
    // The merged list holds the incoming pointer itself, while the kept record still has its old
    // name.
    ConnectionPolicyList merged = mergePolicyLists(kept, {incoming});
    EXPECT_EQ(kept[0]->policyName, L"a");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0], incoming) << "the new record itself takes the place";
}

TEST(PolicyTexts, EnumerationsAcceptExactlyOneTwoThree) {
    EXPECT_EQ(deviceRedirectionFromString(L"1"), DeviceRedirection::ENABLED);
    EXPECT_EQ(deviceRedirectionFromString(L"2"), DeviceRedirection::DISABLEDEXSMARTCARD);
    EXPECT_EQ(deviceRedirectionFromString(L"3"), DeviceRedirection::CUSTOM);
    EXPECT_EQ(authenticationMethodesFromString(L"1"), AuthenticationMethodes::PASSWORD);
    EXPECT_EQ(authenticationMethodesFromString(L"3"), AuthenticationMethodes::BOTH);
    // Only the exact texts are accepted; leading zeros, signs, blanks, names, 0, 4 and empty text
    // all throw std::runtime_error.
    for (const wchar_t* bad : {L"03", L" 3", L"3 ", L"CUSTOM", L"+3", L"0", L"4", L""}) {
        SCOPED_TRACE(kwq::toUtf8(bad));
        EXPECT_THROW(deviceRedirectionFromString(bad), std::runtime_error);
        EXPECT_THROW(authenticationMethodesFromString(bad), std::runtime_error);
    }
    // The error message ends with the rejected text in parentheses, blanks kept.
    try {
        deviceRedirectionFromString(L"CUSTOM");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to convert given string to kwqgateway::DeviceRedirection enum (CUSTOM)");
    }
    try {
        authenticationMethodesFromString(L" 3");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to convert given string to kwqgateway::AuthenticationMethodes enum ( 3)");
    }
}

TEST_F(ContextTest, ACopyTakenBeforeAMergeKeepsTheOldRecords) {
    TestContext context;
    ConnectionPolicyList start = caps({{1, L"a"}, {2, L"b"}});
    // This first merge swaps the default record with uid 1 for the new one.
    context.mergeConnectionPolicies(start);
    ConnectionPolicyList before = context.getConnectionPolicies();
    ASSERT_EQ(shape(before), shape(start)) << "the default policy (uid 1) took the values of the new uid 1";

    // Merging builds a new list, so before still points at the old records.
    context.mergeConnectionPolicies(caps({{1, L"renamed"}}));
    EXPECT_EQ(shape(before), shape(start)) << "an old copy still shows whole old records";
    EXPECT_EQ(shape(context.getConnectionPolicies()), (std::vector<std::pair<std::int32_t, std::wstring>>{{1, L"renamed"}}));

    auto resource = std::make_shared<ResourcePolicy>();
    resource->uid = 4;
    // The resource list starts with its default record, and the merge replaces it with uid 4.
    ResourcePolicyList resourcesBefore = context.getResourcePolicies();
    context.mergeResourcePolicies({resource});
    ASSERT_EQ(resourcesBefore.size(), 1u);
    EXPECT_EQ(resourcesBefore[0]->policyDescription, L"Allow all Users");
    ASSERT_EQ(context.getResourcePolicies().size(), 1u);
    EXPECT_EQ(context.getResourcePolicies()[0]->uid, 4);
    EXPECT_EQ(context.getRapUidCounter(), 0) << "merges leave the uid counters alone";
}

TEST_F(ContextTest, MergesRaceWithReadersWithoutTornRecords) {
    TestContext context;
    // The default record with uid 1 has another name; replace it before
    // the reader starts.
    auto first = cap(1, L"0");
    first->policyOrder = 0;
    context.mergeConnectionPolicies({first});
    std::atomic<bool> stop{false};
    // Each merge publishes a record whose name is its order as text, so a reader seeing a mismatch
    // would have caught a record mid-change.
    std::thread reader([&] {
        while (!stop) {
            for (const auto& policy : context.getConnectionPolicies()) {
                // Every record a merge publishes has a name that matches its order.
                if (policy->uid == 1) {
                    ASSERT_EQ(policy->policyName, std::to_wstring(policy->policyOrder));
                }
            }
        }
    });
    for (std::int16_t i = 0; i < 500; ++i) {
        auto policy = cap(1, std::to_wstring(i));
        policy->policyOrder = i;
        context.mergeConnectionPolicies({policy});
    }
    stop = true;
    reader.join();
}

TEST_F(ContextTest, NewUidsLieAboveTheCounterAndEveryUidInTheList) {
    TestContext context;  // a first start: the default policies carry uid 1, the counters 0
    // Worked example: the list's highest uid is 1 and the counter 0, so the next uid is 2.
    EXPECT_EQ(context.getNextCapUID(), 2);
    EXPECT_EQ(context.getNextRapUID(), 2);
    // Uids a client chose itself are not handed out again ...
    context.mergeConnectionPolicies(caps({{40, L"a"}, {7, L"b"}}));
    // The highest uid, 40, is above the counter, so 41 is handed out.
    EXPECT_EQ(context.getNextCapUID(), 41);
    // ... and smaller ones do not lower the counter.
    context.mergeConnectionPolicies(caps({{3, L"c"}}));
    // The list now holds only uid 3, but the counter already stands at 41, so 42 follows.
    EXPECT_EQ(context.getNextCapUID(), 42);
    // With the largest int32 uid in the list there is no next uid left.
    context.mergeConnectionPolicies(caps({{std::numeric_limits<std::int32_t>::max(), L"last"}}));
    EXPECT_THROW(context.getNextCapUID(), std::runtime_error) << "never wraps to a negative uid";
}

TEST(PolicyDefaults, NameTheBuiltInUsersThenAdministrators) {
    auto connection = defaultConnectionPolicy();
    auto resource = defaultResourcePolicy();
    const std::vector<std::wstring> groups{L"BUILTIN\\Users", L"BUILTIN\\Administrators"};
    // Both defaults list the same two groups in this order.
    EXPECT_EQ(connection->userGroups, groups);
    EXPECT_EQ(resource->userGroups, groups);
    EXPECT_EQ(connection->methodes, AuthenticationMethodes::BOTH);
    EXPECT_EQ(connection->redirection, DeviceRedirection::ENABLED);
    // An id with no known account name gives an empty string.
    EXPECT_EQ(wellKnownSidAccountName(12345), L"");
}

}  // namespace
}  // namespace kwq::testing
