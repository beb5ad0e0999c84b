// The HTTP-level authentication step: which Authorization values are taken,
// what a malformed one leaves behind, and whole logons of store accounts
// with the NTLM test client, raw and wrapped in SPNEGO.
#include "rpc/ntlmauthenticator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "common/textconv.h"
#include "platform/accounts/accounts.h"
#include "testutil/ntlmtestclient.h"
#include "platform/system.h"
#include "testutil/accountstore.h"
#include "testutil/logcapture.h"
#include "testutil/tempdir.h"

namespace kwq {
namespace {

using platform::testing::NtlmTestClient;
using testutil::CapturedLogger;

// Each test gets a fresh temporary system root holding a two-account store, named in
// KWQ_SYSTEM_ROOT, and an authenticator whose credentials are already acquired; cases that need a
// clean authenticator each build their own.
class NtlmAuth : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is written before credentials are acquired, so acquireCredentials sees both
        // accounts: alice under the local prefix with one group, bob under LAB.
        testutil::writeAccountStore(root_.path(),
                                    testutil::accountLine(".\\alice", L"Alice-Pw1", "LAB\\Gateway Users") +
                                        testutil::accountLine("LAB\\bob", L"Bob-Pw2"));
        ASSERT_TRUE(auth_.acquireCredentials());
    }

    // spnego false gives a raw NTLM client; true wraps its tokens in SPNEGO, as the Negotiate
    // logon case uses.
    static NtlmTestClient::Options account(const wchar_t* user, const wchar_t* domain, const wchar_t* password,
                                           bool spnego = false) {
        NtlmTestClient::Options o;
        o.user = user;
        o.domain = domain;
        o.password = password;
        o.spnego = spnego;
        return o;
    }

    static std::string b64(const std::vector<std::uint8_t>& bytes) { return base64Encode(bytes); }

    // The token after the answer's prefix, decoded.
    static std::vector<std::uint8_t> tokenOf(const std::string& answer, const std::string& prefix) {
        // rfind at position 0 only tests for a prefix; a mismatch is recorded as a failure but the
        // rest is still decoded, so later checks in the caller still run.
        EXPECT_EQ(answer.rfind(prefix, 0), 0u) << answer;
        return base64Decode(answer.substr(prefix.size()));
    }

    testutil::TempDir root_;
    // Declared after root_ so the directory exists when its path is put into the environment,
    // since members are constructed in declaration order; auth_ comes last.
    testutil::ScopedEnv rootEnv_{"KWQ_SYSTEM_ROOT", root_.path().c_str()};
    NtlmAuthenticator auth_;
};

TEST_F(NtlmAuth, SchemesAreTakenWithoutRegardToCase) {
    // One NEGOTIATE token serves every case, since the password plays no part in the first leg.
    const std::string negotiate = b64(NtlmTestClient(account(L"alice", L"", L"x")).firstToken());
    const struct {
        std::string scheme;
        std::string prefix;
    } cases[] = {
        {"NTLM", "NTLM "}, {"ntlm", "NTLM "}, {"Negotiate", "NEGOTIATE "}, {"NEGOTIATE", "NEGOTIATE "},
        {"nEgOtIaTe", "NEGOTIATE "},
    };
    for (const auto& c : cases) {
        // Each scheme is tried with and without the CR that ends a header line, and both must be
        // accepted alike.
        for (const char* end : {"\r", ""}) {
            SCOPED_TRACE(c.scheme + (*end ? " with CR" : " without CR"));
            // A new authenticator for each try, since each is left mid-logon after its first leg.
            NtlmAuthenticator auth;
            ASSERT_TRUE(auth.acquireCredentials());
            const std::string answer = auth.processAuth(c.scheme + " " + negotiate + end);
            EXPECT_EQ(auth.status, platform::SEC_I_CONTINUE_NEEDED);
            EXPECT_TRUE(auth.continueNeeded);
            EXPECT_FALSE(auth.firstRequest);
            const auto challenge = tokenOf(answer, c.prefix);
            ASSERT_GE(challenge.size(), 12u);
            // The first 8 bytes are the NTLMSSP signature with its NUL, and the next 4 the
            // little-endian message type 2.
            EXPECT_EQ(std::memcmp(challenge.data(), "NTLMSSP\0\x02\0\0\0", 12), 0);  // CHALLENGE message
        }
    }
}

TEST_F(NtlmAuth, MalformedValuesAreRefusedWithStatusOne) {
    // A value with no space is one word and is answered with an empty string; a known scheme
    // followed by a space but no token is answered with its upper-case prefix; in both, nothing
    // reaches the package.
    const struct {
        const char* title;
        std::string value;
        std::string answer;
        std::string logLine;
    } cases[] = {
        {"Basic", "Basic xyz\r", "", "Received auth methode was not NTLM or NEGOTIATE, it was Basic"},
        {"Digest", "Digest username=\"a\"\r", "", "Received auth methode was not NTLM or NEGOTIATE, it was Digest"},
        {"scheme alone with CR", "NTLM\r", "", "Received auth methode was not NTLM or NEGOTIATE, it was NTLM\\r"},
        {"empty value", "", "", "Received auth methode was not NTLM or NEGOTIATE, it was "},
        // A value without a space is one word, token and all: the log shows
        // its first 32 bytes, escaped.
        {"NTLM token without a space", "NTLMTlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw==\r", "",
         "Received auth methode was not NTLM or NEGOTIATE, it was NTLMTlRMTVNTUAABAAAAB4IIogAAAAAA..."},
        {"control and non-ASCII bytes", std::string("Bas\x01ic\t\xc3\xa4\\\x7f", 11) + " x", "",
         "Received auth methode was not NTLM or NEGOTIATE, it was Bas\\x01ic\\t\\xc3\\xa4\\x5c\\x7f"},
        {"two spaces", "NTLM  x", "NTLM ", "no auth token was sent! "},
        {"scheme and one space", "Negotiate ", "NEGOTIATE ", "no auth token was sent! "},
        {"scheme alone without CR", "ntlm", "NTLM ", "no auth token was sent! "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        CapturedLogger log("NTLMAuth", CapturedLogger::Levels::LoggersOwn);
        NtlmAuthenticator auth;
        // A step that asked for more must not leave the connection continuing.
        auth.continueNeeded = true;
        EXPECT_EQ(auth.processAuth(c.value), c.answer);
        EXPECT_EQ(auth.status, 1);
        EXPECT_FALSE(auth.continueNeeded);
        EXPECT_TRUE(auth.firstRequest);  // the package was not asked
        EXPECT_TRUE(log->has(c.logLine));
    }
}

TEST_F(NtlmAuth, TokenThePackageCannotReadFails) {
    CapturedLogger log("NTLMAuth", CapturedLogger::Levels::LoggersOwn);
    // Valid base64 of bytes without the NTLMSSP signature, so the scheme is accepted and only the
    // package refuses it, and the answer is the bare prefix.
    const std::string answer = auth_.processAuth("NTLM " + b64({'n', 'o', 't', ' ', 'n', 't', 'l', 'm'}) + "\r");
    EXPECT_EQ(answer, "NTLM ");
    EXPECT_NE(auth_.status, 0);
    EXPECT_NE(auth_.status, platform::SEC_I_CONTINUE_NEEDED);
    EXPECT_FALSE(auth_.continueNeeded);
    // The log gives the failing status in decimal after two spaces.
    EXPECT_TRUE(log->has("AcceptSecurityContext failed, error was  " + std::to_string(auth_.status)));
}

// A whole logon: NEGOTIATE, CHALLENGE, AUTHENTICATE; the client's address
// is handed to the package as the connector does.
TEST_F(NtlmAuth, FullLogonGivesTheStoreAccount) {
    const struct {
        const char* title;
        NtlmTestClient::Options options;
        const char* scheme;
        std::wstring name;
        std::wstring domain;
    } cases[] = {
        {"raw NTLM, own computer", account(L"ALICE", L"", L"Alice-Pw1"), "NTLM", L"alice",
         fromUtf8(platform::computerName())},
        {"SPNEGO, domain account", account(L"bob", L"lab", L"Bob-Pw2", true), "Negotiate", L"bob", L"LAB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        NtlmAuthenticator auth;
        ASSERT_TRUE(auth.acquireCredentials());
        // The address lives on the stack through the whole case, which covers every call that uses
        // the pointer and length handed over below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(50000);
        inet_pton(AF_INET, "192.0.2.7", &address.sin_addr);
        auth.clientAddress = reinterpret_cast<sockaddr*>(&address);
        auth.clientAddressLength = sizeof address;

        NtlmTestClient client(c.options);
        const std::string prefix = std::string(c.scheme == std::string("NTLM") ? "NTLM " : "NEGOTIATE ");
        std::string answer = auth.processAuth(std::string(c.scheme) + " " + b64(client.firstToken()) + "\r");
        // The bound stops the loop if the package keeps asking; raw NTLM ends after the
        // AUTHENTICATE leg.
        for (int legs = 0; auth.continueNeeded && legs < 3; ++legs) {
            const auto next = client.nextToken(tokenOf(answer, prefix));
            ASSERT_TRUE(next);
            answer = auth.processAuth(std::string(c.scheme) + " " + b64(*next) + "\r");
        }
        ASSERT_EQ(auth.status, 0);
        EXPECT_FALSE(auth.continueNeeded);
        // finish checks the last answer's token, so the server's final leg is verified on the
        // client side too.
        EXPECT_TRUE(client.finish(tokenOf(answer, prefix)));

        // Expected name and SID come from the same store the authenticator read: the raw case sent
        // ALICE with an empty domain and is expected as alice under this computer's name, and the
        // SPNEGO case sent lab and is expected under LAB.
        const auto store = platform::AccountStore::machine();
        const auto expected = store->findAccount(c.domain, c.name);
        ASSERT_TRUE(expected);
        EXPECT_EQ(auth.userName(), expected->qualifiedName());
        EXPECT_EQ(auth.userSid(), expected->sid.toString());
        EXPECT_FALSE(auth.userSid().empty());
    }
}

// The NEGOTIATE leg succeeds whatever the password; only the AUTHENTICATE leg is refused.
TEST_F(NtlmAuth, WrongPasswordIsRefusedAndNamesNobody) {
    NtlmTestClient client(account(L"alice", L"", L"wrong"));
    std::string answer = auth_.processAuth("NTLM " + b64(client.firstToken()) + "\r");
    ASSERT_TRUE(auth_.continueNeeded);
    const auto next = client.nextToken(tokenOf(answer, "NTLM "));
    ASSERT_TRUE(next);
    auth_.processAuth("NTLM " + b64(*next) + "\r");
    EXPECT_NE(auth_.status, 0);
    EXPECT_NE(auth_.status, platform::SEC_I_CONTINUE_NEEDED);
    EXPECT_FALSE(auth_.continueNeeded);
    // A refused logon leaves no SID behind.
    EXPECT_EQ(auth_.userSid(), L"");
}

// The identity stays empty both before any leg and after the first, while the logon still
// continues.
TEST_F(NtlmAuth, NoIdentityBeforeTheLogonEnds) {
    EXPECT_EQ(auth_.userName(), L"");
    EXPECT_EQ(auth_.userSid(), L"");
    NtlmTestClient client(account(L"alice", L"", L"Alice-Pw1"));
    auth_.processAuth("NTLM " + b64(client.firstToken()) + "\r");
    ASSERT_TRUE(auth_.continueNeeded);
    EXPECT_EQ(auth_.userSid(), L"");
}

}  // namespace
}  // namespace kwq
