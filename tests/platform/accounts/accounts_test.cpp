/*
 * Exercises AccountStore against a plain text file of accounts, one "DOMAIN\name:hash:groups" line
 * each, which the fixture replaces by atomic rename before querying the store. Each test writes
 * the file, then asks the store to find accounts, build tokens, resolve SIDs and names, check
 * logons, or reread the file after a change. The store is constructed on a path that may not exist
 * yet, so every query is expected to see the latest write without any reload call. The two Sid
 * tests stand apart from the fixture and check the SID text form and the well-known SIDs with
 * their names.
 */
#include "platform/accounts/accounts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/textconv.h"
#include "platform/accounts/ntcrypto.h"
#include "platform/eventlog/eventlog.h"
#include "platform/system.h"
#include "testutil/accountstore.h"
#include "testutil/tempdir.h"

namespace kwq::platform {
namespace {

using testutil::ntHashHex;

class Accounts : public ::testing::Test {
protected:
    // Every test calls this before its first query; the 0600 mode keeps the file readable by its
    // owner only.
    void write(const std::string& text) {
        // Replaced by rename, as an editor or the admin would do.
        ASSERT_TRUE(writeFileAtomically(file, text, 0600));
    }
    // lookupSid fills the domain before the name, the reverse of LookupAccountSid in the Sid
    // tests; any non-zero result becomes "?", which is how the unnamed logon SID shows up in the
    // expected lists.
    std::wstring name(const Sid& sid) {
        std::wstring n, d;
        return store.lookupSid(sid, d, n) == 0 ? d + L"\\" + n : L"?";
    }

    // Members are initialised in declaration order, so dir must come before file, and file before
    // store, which is built on that path.
    testutil::TempDir dir;
    std::filesystem::path file = dir.path() / "accounts";
    AccountStore store{file};
    // Accounts written with "." or with no domain are expected under this machine name, so the
    // expected names are built from it.
    const std::wstring computer = fromUtf8(computerName());
};

const std::string kStore =
    "# accounts of the test machine\n"
    "\n"
    ".\\alice:" + ntHashHex(L"Alice-Pw1") + ":BUILTIN\\Administrators, LAB\\Gateway Users ,Everyone\n"
    "LAB\\Bob:" + ntHashHex(L"bob") + ":\n"
    "carol:" + ntHashHex(L"carol") + "\n"
    "this line is not an account\n"
    "LAB\\dave:not-a-hash:\n"
    ".\\erin:" + ntHashHex(L"erin") + ":BUILTIN\\No Such Alias,.\\Local Staff\n"
    "OTHER\\bob:" + ntHashHex(L"bob2") + ":\n";

TEST_F(Accounts, ParsesTheStoreAndFindsAccountsWithoutRegardToCase) {
    write(kStore);
    struct Row {
        const wchar_t* domain;
        const wchar_t* user;
        const wchar_t* found;  // DOMAIN\name, or null
    };
    const std::wstring alice = computer + L"\\alice", carol = computer + L"\\carol";
    // A domain of ".", "" or the machine name all find alice, and domain and name match without
    // regard to case; with no domain, bob is refused because LAB and OTHER both hold one.
    const Row rows[] = {
        {L".", L"ALICE", alice.c_str()},
        {L"", L"alice", alice.c_str()},
        {computer.c_str(), L"Alice", alice.c_str()},
        {L"lab", L"bob", L"LAB\\Bob"},
        {L"other", L"BOB", L"OTHER\\bob"},
        {L"", L"bob", nullptr},  // two accounts of that name: ambiguous without a domain
        {L"", L"carol", carol.c_str()},
        {L"LAB", L"alice", nullptr},
        {L"LAB", L"dave", nullptr},  // malformed line skipped
        {L"", L"this line is not an account", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(toUtf8(std::wstring(row.domain) + L"\\" + row.user));
        const auto a = store.findAccount(row.domain, row.user);
        if (row.found == nullptr) {
            EXPECT_FALSE(a);
        } else {
            ASSERT_TRUE(a);
            EXPECT_EQ(a->qualifiedName(), row.found);
        }
    }
    // The hash field is compared against ntcrypto's NT hash of the password, so the store keeps
    // the hash exactly as written in the file.
    EXPECT_EQ(store.findAccount(L"", L"alice")->ntHash, ntcrypto::ntHash(L"Alice-Pw1"));
}

TEST_F(Accounts, TokenHoldsUserFileGroupsBuiltinsAndALogonSid) {
    write(kStore);
    const auto alice = store.findAccount(L".", L"alice");
    ASSERT_TRUE(alice);
    const auto token = store.createToken(*alice);
    EXPECT_EQ(name(token.user.sid), computer + L"\\alice");
    std::vector<std::wstring> names;
    for (const auto& g : token.groups) names.push_back(name(g.sid));
    // Token group order: Everyone first, then the file's groups in their listed order, then
    // BUILTIN\Users, NETWORK and Authenticated Users, and the logon SID last.
    const std::vector<std::wstring> expected = {L"\\Everyone",
                                                L"BUILTIN\\Administrators",
                                                L"LAB\\Gateway Users",
                                                L"BUILTIN\\Users",
                                                L"NT AUTHORITY\\NETWORK",
                                                L"NT AUTHORITY\\Authenticated Users",
                                                L"?"};
    EXPECT_EQ(names, expected);  // Everyone only once; the logon SID is not named
    // Only the last group, the logon SID, is exempt; it is checked separately below.
    for (std::size_t i = 0; i + 1 < token.groups.size(); ++i)
        EXPECT_EQ(token.groups[i].attributes, SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED);
    const auto& logon = token.groups.back();
    // The logon SID is derived from the token's logonId, and a second createToken gets a new
    // logonId, so no two tokens share one.
    EXPECT_EQ(logon.sid, logonSid(token.logonId));
    EXPECT_EQ(logon.attributes & SE_GROUP_LOGON_ID, SE_GROUP_LOGON_ID);
    std::wstring n, d;
    EXPECT_EQ(store.lookupSid(logon.sid, d, n), ERROR_NONE_MAPPED);
    EXPECT_NE(store.createToken(*alice).logonId, token.logonId);

    // Unknown BUILTIN aliases are left out; "." groups live in the machine domain.
    const auto erin = store.createToken(*store.findAccount(L"", L"erin"));
    std::vector<std::wstring> erinGroups;
    for (const auto& g : erin.groups) erinGroups.push_back(name(g.sid));
    // Erin's groups work out to Everyone, the machine's Local Staff, Users, NETWORK, Authenticated
    // Users and the logon SID, which is 6, because "No Such Alias" is dropped.
    EXPECT_EQ(erinGroups[1], computer + L"\\Local Staff");
    EXPECT_EQ(erinGroups.size(), 6u);
}

TEST_F(Accounts, SidsAreSyntheticAndStable) {
    write(kStore);
    const auto alice = store.findAccount(L"", L"alice")->sid;
    const auto bob = store.findAccount(L"LAB", L"bob")->sid;
    const auto machine = store.machineSid();
    // The machine SID has the form S-1-5-21-a-b-c, which is four sub-authorities counting the 21.
    EXPECT_EQ(machine.toString().rfind(L"S-1-5-21-", 0), 0u);
    EXPECT_EQ(machine.subAuthorities.size(), 4u);
    EXPECT_EQ(alice, machine.withRid(alice.subAuthorities.back()));
    // An account's SID is the machine SID plus a RID of 1000 or more; bob's SID with its RID
    // removed must not equal the machine SID, since LAB is another domain.
    EXPECT_GE(alice.subAuthorities.back(), 1000u);
    EXPECT_NE(Sid(bob.authority, {bob.subAuthorities.begin(), bob.subAuthorities.end() - 1}), machine);
    const auto group = store.lookupName(L"lab\\gateway users");
    ASSERT_TRUE(group);
    EXPECT_EQ(name(*group), L"LAB\\Gateway Users");

    // Another store reading the lines in another order gives the same SIDs.
    testutil::TempDir other;
    std::string reordered;
    std::vector<std::string> lines;
    std::istringstream in(kStore);
    // Each line is inserted at the front, so the file is written in reverse order; the SIDs must
    // still match, which means they cannot depend on line position.
    for (std::string l; std::getline(in, l);) lines.insert(lines.begin(), l);
    for (const auto& l : lines) reordered += l + "\n";
    ASSERT_TRUE(writeFileAtomically(other.path() / "accounts", reordered, 0600));
    AccountStore second(other.path() / "accounts");
    EXPECT_EQ(second.findAccount(L"", L"alice")->sid, alice);
    EXPECT_EQ(second.findAccount(L"lab", L"bob")->sid, bob);
    EXPECT_EQ(second.lookupName(L"LAB\\Gateway Users"), group);
}

TEST_F(Accounts, ReloadsWhenTheFileChanges) {
    // The store's file does not exist yet, so it must answer with no accounts rather than fail.
    EXPECT_FALSE(store.findAccount(L"", L"alice"));  // no file yet: no accounts
    write(kStore);
    EXPECT_TRUE(store.findAccount(L"", L"alice"));
    EXPECT_FALSE(store.findAccount(L"", L"frank"));
    write(kStore + "frank:" + ntHashHex(L"frank") + ":BUILTIN\\Administrators\n");
    EXPECT_TRUE(store.findAccount(L"", L"frank"));
    // Frank's line has no domain, yet logging on with "." works, and his BUILTIN\Administrators
    // group makes the logon an administrator logon.
    EXPECT_TRUE(store.isAdministratorLogon(L"frank", L".", L"frank"));
    write("# emptied\n");
    EXPECT_FALSE(store.findAccount(L"", L"frank"));
    EXPECT_FALSE(store.isAdministratorLogon(L"frank", L".", L"frank"));
}

// Accounts are added and changed by appending a line: of the lines of one
// account the last counts, and the event log names the account and its
// lines once for each change of the file.
TEST_F(Accounts, AnAppendedLineChangesThePasswordAndTheEventLogNamesTheLines) {
    testutil::TempDir root;
    testutil::ScopedEnv rootEnv("KWQ_SYSTEM_ROOT", root.path().c_str());
    // Rereads the whole event log each time it is called; the log lives under the root set by
    // rootEnv for this test.
    const auto events = [&] {
        std::ifstream in(eventLogPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    write(kStore);
    ASSERT_TRUE(store.logonUser(L"carol", L"", L"carol"));
    // Carol appears on one line only, so a logon writes no event.
    EXPECT_TRUE(events().empty());

    // kStore has 9 lines; the appended ones are lines 10 and 11.
    const std::string changed =
        kStore + "Carol:" + ntHashHex(L"carol-new") + ":BUILTIN\\Administrators\n" + "# done\n";
    write(changed);
    EXPECT_FALSE(store.logonUser(L"carol", L"", L"carol")) << "the old password is refused";
    EXPECT_TRUE(store.logonUser(L"carol", L"", L"carol-new"));
    EXPECT_TRUE(store.isAdministratorLogon(L"carol", L"", L"carol-new")) << "the groups of the last line";
    for (int i = 0; i < 3; ++i) store.findAccount(L"", L"carol");  // no change of the file: no new event
    auto lines = events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARNING "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("account " + toUtf8(computer) + "\\Carol is listed on lines 5 and 10; line 10 counts"),
              std::string::npos)
        << lines[0];

    write(changed + "carol:" + ntHashHex(L"third") + ":\n");
    EXPECT_TRUE(store.logonUser(L"carol", L"", L"third"));
    lines = events();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("lines 5, 10 and 12; line 12 counts"), std::string::npos) << lines[1];
}

TEST_F(Accounts, AdministratorLogonNeedsPasswordAndAdministrators) {
    write(kStore);
    EXPECT_TRUE(store.isAdministratorLogon(L"alice", L"", L"Alice-Pw1"));
    EXPECT_TRUE(store.isAdministratorLogon(L"ALICE", L".", L"Alice-Pw1"));
    // The password is compared with its case, so "alice-pw1" fails where "Alice-Pw1" succeeds.
    EXPECT_FALSE(store.isAdministratorLogon(L"alice", L"", L"alice-pw1"));
    EXPECT_FALSE(store.isAdministratorLogon(L"bob", L"LAB", L"bob"));  // valid, not an administrator
    EXPECT_TRUE(store.logonUser(L"bob", L"LAB", L"bob"));
    EXPECT_FALSE(store.isAdministratorLogon(L"nobody", L"", L""));
    EXPECT_FALSE(store.logonUser(L"bob", L"LAB", L"bob2"));
}

TEST(Sid, TextFormRoundTripsAndRejectsMalformedText) {
    struct Row {
        const wchar_t* text;
        bool valid;
    };
    // Authorities beyond 32 bits are written in hex and round-trip that way. 4294967296 (2^32) is
    // too large for a sub-authority and 2^48 too large for the authority, sixteen sub-authorities
    // are too many, and zero sub-authorities ("S-1-5") is allowed.
    const Row rows[] = {
        {L"S-1-1-0", true},
        {L"S-1-5-32-544", true},
        {L"S-1-5-21-1-2-3-1001", true},
        {L"S-1-5-5-0-65537", true},
        {L"S-1-0x123456789ABC-1", true},
        {L"S-1-5", true},
        {L"S-1", false},
        {L"S-2-5-32", false},
        {L"X-1-5-32", false},
        {L"S-1-5-32-", false},
        {L"S-1-5-4294967296", false},
        {L"S-1-281474976710656-1", false},
        {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
        {L"S-1-5-3x", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(toUtf8(row.text));
        const auto sid = Sid::fromString(row.text);
        EXPECT_EQ(sid.has_value(), row.valid);
        if (sid) {
            EXPECT_EQ(sid->toString(), row.text);
        }
    }
}

TEST(Sid, WellKnownSidsAndTheirNames) {
    struct Row {
        std::uint32_t type;
        const wchar_t* sid;
        const wchar_t* name;
    };
    const Row rows[] = {
        {1, L"S-1-1-0", L"\\Everyone"},
        {9, L"S-1-5-2", L"NT AUTHORITY\\NETWORK"},
        {17, L"S-1-5-11", L"NT AUTHORITY\\Authenticated Users"},
        {26, L"S-1-5-32-544", L"BUILTIN\\Administrators"},
        {27, L"S-1-5-32-545", L"BUILTIN\\Users"},
        {36, L"S-1-5-32-555", L"BUILTIN\\Remote Desktop Users"},
    };
    testutil::TempDir dir;
    testutil::ScopedEnv root("KWQ_SYSTEM_ROOT", dir.path().c_str());
    // The table pairs each type number with the SID text and name expected of it, read as they
    // stand.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        const auto sid = createWellKnownSid(row.type);
        ASSERT_TRUE(sid);
        EXPECT_EQ(ConvertSidToStringSid(*sid), row.sid);
        std::wstring name, domain;
        // Returns 0 on success; note the argument order name, domain.
        ASSERT_EQ(LookupAccountSid(*sid, name, domain), 0u);
        EXPECT_EQ(domain + L"\\" + name, row.name);
    }
    // A type with no entry gives no SID.
    EXPECT_FALSE(createWellKnownSid(9999));
    std::wstring name, domain;
    // A SID shaped like an account in the machine domain is not mapped by the free function, which
    // has no account store to consult.
    EXPECT_EQ(LookupAccountSid(*Sid::fromString(L"S-1-5-21-1-2-3-500"), name, domain), ERROR_NONE_MAPPED);
}

}  // namespace
}  // namespace kwq::platform
