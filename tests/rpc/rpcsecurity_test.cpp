// RPC packet security of a virtual connection, driven through processPdu
// with hand-built PDUs and the NTLM test client in FreeRDP's place: bind,
// bind_ack and auth3 at the integrity and privacy levels, signed and sealed
// requests and answers with their sequence numbers, the identity written
// into the tunnel record, every refusal, the exact bytes of the answers,
// and both directions at once from two threads.
#include "rpc/rpcsecurity.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "common/bytes.h"
#include "common/textconv.h"
#include "connection/rpcrequest.h"
#include "platform/accounts/accounts.h"
#include "radu/tunnelinfo.h"
#include "rpc/wire/rpcpdu.h"
#include "testutil/accountstore.h"
#include "testutil/hex.h"
#include "testutil/logcapture.h"
#include "testutil/ntlmtestclient.h"
#include "testutil/rpcsecuritydriver.h"
#include "testutil/tempdir.h"

namespace kwq {
namespace {

using namespace platform;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::NtlmTestClient;
using testutil::CapturedLogger;
using testutil::hex;

constexpr std::uint8_t kIntegrity = RpcSecurity::kAuthLevelIntegrity;
constexpr std::uint8_t kPrivacy = RpcSecurity::kAuthLevelPrivacy;
constexpr std::uint8_t kWinNt = testutil::kAuthTypeWinNt;

// ---- what the tests add to the driver ------------------------------------------------------

using Trailer = testutil::SecTrailer;
using Opened = testutil::OpenedAnswer;
using Result = testutil::PduResult;
using testutil::auth3Pdu;
using testutil::bindPdu;
using testutil::makeRpcPdu;
using testutil::requestBody;
using testutil::responsePdu;

Bytes stubOf(std::size_t length, std::uint8_t first = 1) { return testutil::countingStub(length, first); }

Bytes signedRequest(NtlmTestClient& client, Trailer t, std::uint32_t callId, const Bytes& stub) {
    SECURITY_STATUS st = SEC_E_INTERNAL_ERROR;
    Bytes pdu = testutil::clientRequest(client, t, callId, stub, &st);
    EXPECT_EQ(st, SEC_E_OK);
    return pdu;
}

Opened openedAnswer(NtlmTestClient& client, const Bytes& answer) {
    Opened o = testutil::openAnswer(client, answer);
    EXPECT_TRUE(o.framed) << "answer without a sec_trailer and a 16-byte verifier";
    return o;
}

// ---- the fixture -----------------------------------------------------------------------------

class RpcSecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::writeAccountStore(root.path(),
                                    testutil::accountLine("LAB\\alice", L"Alice-Pw1", "LAB\\Gateway Users") +
                                        testutil::accountLine("LAB\\bob", L"Bob-Pw2"));
        aliceSid = sidOf(L"LAB\\alice");
    }

    static std::wstring sidOf(const std::wstring& account) {
        const auto sid = AccountStore::machine()->lookupName(account);
        EXPECT_TRUE(sid);
        return sid ? sid->toString() : std::wstring();
    }

    std::unique_ptr<RpcSecurity> makeSecurity(const std::wstring& owner) {
        return std::make_unique<RpcSecurity>(tunnel, owner, testutil::fixedCredentials());
    }

    static NtlmTestClient makeClient(std::uint8_t level, const wchar_t* user = L"alice",
                                     const wchar_t* password = L"Alice-Pw1") {
        return NtlmTestClient(testutil::fixedClientOptions(user, L"LAB", password, level == kPrivacy));
    }

    static Result inbound(RpcSecurity& security, const Bytes& pdu) { return testutil::inboundPdu(security, pdu); }

    static Result outbound(RpcSecurity& security, const Bytes& answer) {
        Result r = testutil::outboundPdu(security, answer);
        EXPECT_EQ(r.responseLength, r.pdu.size());
        EXPECT_GE(r.responseCapacity, r.responseLength + RPCRequest::kResponseReserve);
        return r;
    }

    // bind, bind_ack and auth3; returns the auth3's result.
    Result logon(RpcSecurity& security, NtlmTestClient& client, Trailer t, Bytes* bindAck = nullptr) {
        const auto legs = testutil::bindAndAck(security, client, t);
        EXPECT_EQ(legs.bind.status, SEC_E_OK);
        EXPECT_TRUE(legs.bind.passOn);
        EXPECT_EQ(legs.bindAck.status, SEC_E_OK);
        if (bindAck) *bindAck = legs.bindAck.pdu;
        if (!legs.authenticate) {
            ADD_FAILURE() << "bind_ack without a CHALLENGE the client takes";
            return {};
        }
        return inbound(security, auth3Pdu(t, *legs.authenticate));
    }

    testutil::TempDir root;
    testutil::ScopedEnv rootEnv{"KWQ_SYSTEM_ROOT", root.path().c_str()};
    std::wstring aliceSid;
    TunnelInfo tunnel;
};

// ---- sessions --------------------------------------------------------------------------------

TEST_F(RpcSecurityTest, SignedAndSealedSessionsCountFromZeroInEachDirection) {
    for (const std::uint8_t level : {kIntegrity, kPrivacy}) {
        SCOPED_TRACE(int(level));
        auto security = makeSecurity(aliceSid);
        EXPECT_FALSE(security->securityActive());
        auto client = makeClient(level);
        const Trailer t{kWinNt, level, 0, 7};
        const Result auth3 = logon(*security, client, t);
        ASSERT_EQ(auth3.status, SEC_E_OK);
        EXPECT_FALSE(auth3.passOn);  // the auth3 ends here
        EXPECT_TRUE(security->securityActive());
        EXPECT_EQ(security->authLevel(), level);

        // Requests and answers interleaved; the first of each is sequence 0.
        const std::size_t stubLengths[] = {108, 20, 32, 0, 4000};
        for (std::uint32_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const Bytes stub = stubOf(stubLengths[i], static_cast<std::uint8_t>(i));
            const Bytes request = signedRequest(client, t, 2 + i, stub);
            const Bytes sent(request.begin() + 24, request.begin() + 24 + static_cast<std::ptrdiff_t>(stub.size()));
            if (level == kPrivacy && !stub.empty()) {
                EXPECT_NE(sent, stub);  // sealed on the wire
            }
            const Result in = inbound(*security, request);
            ASSERT_EQ(in.status, SEC_E_OK);
            EXPECT_TRUE(in.passOn);
            // The stub is in clear for the dispatcher; the trailer says the
            // protection was dealt with.
            EXPECT_EQ(Bytes(in.pdu.begin() + 24, in.pdu.begin() + 24 + static_cast<std::ptrdiff_t>(stub.size())), stub);
            EXPECT_EQ(in.pdu[in.pdu.size() - 24 + 1], RpcSecurity::kAuthLevelConnect);

            const Result out = outbound(*security, responsePdu(2 + i, stub));
            ASSERT_EQ(out.status, SEC_E_OK);
            const Opened opened = openedAnswer(client, out.pdu);
            EXPECT_EQ(opened.status, SEC_E_OK);
            EXPECT_EQ(opened.sequence, i);
            EXPECT_EQ(opened.level, level);
            EXPECT_EQ(opened.stub, stub);
            EXPECT_EQ(opened.pad, (16 - stub.size() % 16) % 16);
        }
    }
}

TEST_F(RpcSecurityTest, CompletedContextWritesTheOwnersIdentityIntoTheTunnel) {
    CapturedLogger log("RPCSec");
    tunnel.setIdentity(L"LAB\\stale", {L"LAB\\Old Group", L"LAB\\Gateway Users"});
    auto security = makeSecurity(aliceSid);
    auto client = makeClient(kIntegrity);
    ASSERT_EQ(logon(*security, client, {}).status, SEC_E_OK);

    const std::vector<std::wstring> groups = {L"\\Everyone", L"LAB\\Gateway Users", L"BUILTIN\\Users",
                                              L"NT AUTHORITY\\NETWORK", L"NT AUTHORITY\\Authenticated Users"};
    const auto texts = tunnel.texts();
    EXPECT_EQ(texts.userName, L"LAB\\alice");
    EXPECT_EQ(texts.groupNames, groups);  // replaced, the stale ones gone; no logon SID
    EXPECT_EQ(security->userName(), L"LAB\\alice");
    EXPECT_EQ(security->groupNames(), groups);

    EXPECT_TRUE(log->hasLevelled("TRACE bind packet, creating security context"));
    EXPECT_TRUE(log->hasLevelled("TRACE AcceptSecurityContext OK, but more data is needed."));
    EXPECT_TRUE(log->hasLevelled("DEBUG AcceptSecurityContext OK!"));
    EXPECT_TRUE(log->hasLevelled("DEBUG User identified as LAB\\alice"));
    EXPECT_TRUE(log->hasLevelled("TRACE User sid is  " + toUtf8(aliceSid)));
    EXPECT_TRUE(log->hasLevelled("DEBUG Groups identified as LAB\\Gateway Users"));
    EXPECT_FALSE(log->contains("S-1-5-5-"));  // the logon SID is skipped quietly

    // A second context on the same connection replaces the identity again:
    // the groups are not appended twice.
    auto again = makeClient(kIntegrity);
    ASSERT_EQ(logon(*security, again, {}).status, SEC_E_OK);
    EXPECT_EQ(tunnel.texts().groupNames, groups);
}

// The logon of the bind names the client's address, as the logons of its
// channels do.
TEST_F(RpcSecurityTest, TheBindsLogonNamesTheClientsAddress) {
    CapturedLogger log("NTLMSSP");
    auto security = makeSecurity(aliceSid);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(49151);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    security->setClientAddress(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    auto client = makeClient(kIntegrity);
    ASSERT_EQ(logon(*security, client, {}).status, SEC_E_OK);
    EXPECT_TRUE(log->hasLevelled("INFO NTLM logon of LAB\\alice from 127.0.0.1:49151"));
}

TEST_F(RpcSecurityTest, AnotherAccountThanTheChannelsOwnerIsRefused) {
    for (const std::wstring& owner : {sidOf(L"LAB\\bob"), std::wstring()}) {
        SCOPED_TRACE(toUtf8(owner));
        CapturedLogger log("RPCSec");
        tunnel.setIdentity(L"LAB\\bob", {});
        auto security = makeSecurity(owner);
        auto client = makeClient(kIntegrity);
        const Result auth3 = logon(*security, client, {});
        EXPECT_EQ(auth3.status, SEC_E_LOGON_DENIED);
        EXPECT_FALSE(auth3.passOn);
        EXPECT_TRUE(log->contains("RPC logon of LAB\\alice (" + toUtf8(aliceSid) + ") refused"));
        EXPECT_EQ(tunnel.userName(), L"LAB\\bob");  // untouched
        EXPECT_TRUE(security->userName().empty());
        // The context is gone: nothing it would sign is accepted.
        const Result request = inbound(*security, signedRequest(client, {}, 3, stubOf(8)));
        EXPECT_EQ(request.status, SEC_E_INVALID_HANDLE);
    }
}

TEST_F(RpcSecurityTest, WrongPasswordInTheAuth3IsRefused) {
    auto security = makeSecurity(aliceSid);
    auto client = makeClient(kIntegrity, L"alice", L"not-her-password");
    const Result auth3 = logon(*security, client, {});
    EXPECT_EQ(auth3.status, SEC_E_LOGON_DENIED);
    EXPECT_FALSE(auth3.passOn);
    EXPECT_TRUE(tunnel.userName().empty());
}

// A bind without an auth value: nothing is verified, answers go out as
// they are, no identity is taken, an auth3 is passed on.
TEST_F(RpcSecurityTest, UnauthenticatedBindLeavesEverythingInClear) {
    auto security = makeSecurity(aliceSid);
    const Result bind = inbound(*security, bindPdu(std::nullopt, {}));
    EXPECT_EQ(bind.status, SEC_E_OK);
    EXPECT_TRUE(bind.passOn);
    EXPECT_EQ(bind.pdu, bindPdu(std::nullopt, {}));
    EXPECT_FALSE(security->securityActive());
    EXPECT_EQ(security->authLevel(), 0);

    const Bytes ack = rpcpdu::writeBindAck({2, 4088, 4088, 1, {{}}});
    EXPECT_EQ(outbound(*security, ack).pdu, ack);
    const Result auth3 = inbound(*security, auth3Pdu(std::nullopt, {}));
    EXPECT_EQ(auth3.status, SEC_E_OK);
    EXPECT_TRUE(auth3.passOn);
    const Bytes request = makeRpcPdu(0, 3, 3, requestBody(1, stubOf(20)));
    const Result in = inbound(*security, request);
    EXPECT_EQ(in.status, SEC_E_OK);
    EXPECT_EQ(in.pdu, request);
    const Bytes answer = responsePdu(3, stubOf(20));
    EXPECT_EQ(outbound(*security, answer).pdu, answer);
    EXPECT_TRUE(tunnel.userName().empty());
}

// Alter context passes untouched both ways, also on a secured connection.
TEST_F(RpcSecurityTest, AlterContextAndItsAnswerPassUntouched) {
    auto security = makeSecurity(aliceSid);
    auto client = makeClient(kIntegrity);
    ASSERT_EQ(logon(*security, client, {}).status, SEC_E_OK);
    Bytes alter = bindPdu(std::nullopt, {});
    alter[2] = rpcpdu::kPtypeAlterContext;
    const Result in = inbound(*security, alter);
    EXPECT_EQ(in.status, SEC_E_OK);
    EXPECT_EQ(in.pdu, alter);
    const Bytes resp = rpcpdu::writeAlterContextResp({3, 4088, 4088, 1, {{}}});
    EXPECT_EQ(outbound(*security, resp).pdu, resp);
    // The request counter was not disturbed.
    EXPECT_EQ(inbound(*security, signedRequest(client, {}, 4, stubOf(12))).status, SEC_E_OK);
}

// ---- refusals --------------------------------------------------------------------------------

struct RefusalRow {
    const char* what;
    // Changes the genuine first request (signed by the client with sequence 0).
    std::function<void(Bytes& pdu, NtlmTestClient& client)> change;
    std::int32_t status;
    const char* logged;
};

void setU16(Bytes& pdu, std::size_t at, std::size_t value) {
    pdu[at] = static_cast<std::uint8_t>(value);
    pdu[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

TEST_F(RpcSecurityTest, RequestsThatFailTheBindsProtectionAreRefused) {
    // The genuine request: a 30-byte stub, 2 pad bytes, trailer at 56, frag_length 80.
    const RefusalRow rows[] = {
        {"tampered stub byte", [](Bytes& p, NtlmTestClient&) { p[30] ^= 1; }, SEC_E_MESSAGE_ALTERED,
         "VerifySignature was failed with error = -2146893041 with count = 0"},
        {"tampered opnum in the clear header", [](Bytes& p, NtlmTestClient&) { p[22] ^= 1; }, SEC_E_MESSAGE_ALTERED,
         "VerifySignature was failed"},
        {"tampered verifier", [](Bytes& p, NtlmTestClient&) { p[70] ^= 1; }, SEC_E_MESSAGE_ALTERED,
         "VerifySignature was failed"},
        {"wrong sequence: the client's second request first",
         [](Bytes& p, NtlmTestClient& c) { p = signedRequest(c, {}, 3, stubOf(30)); }, SEC_E_OUT_OF_SEQUENCE,
         "VerifySignature was failed with error = -2146893040 with count = 0"},
        {"short auth_length", [](Bytes& p, NtlmTestClient&) { setU16(p, 10, 8); }, SEC_E_MESSAGE_ALTERED,
         "another auth level or context id"},
        {"auth_length beyond the PDU", [](Bytes& p, NtlmTestClient&) { setU16(p, 10, 60); }, SEC_E_INVALID_TOKEN,
         "auth_length does not fit inside the PDU"},
        {"auth_length reaching into the request header", [](Bytes& p, NtlmTestClient&) { setU16(p, 10, 49); },
         SEC_E_INVALID_TOKEN, "auth_length does not fit inside the PDU"},
        {"pad length beyond the stub", [](Bytes& p, NtlmTestClient&) { p[58] = 33; }, SEC_E_INVALID_TOKEN,
         "auth_pad_length is longer than the PDU body"},
        {"frag_length longer than the PDU", [](Bytes& p, NtlmTestClient&) { setU16(p, 8, 96); }, SEC_E_INVALID_TOKEN,
         "frag_length differs from the bytes received"},
        {"PDU cut inside its header", [](Bytes& p, NtlmTestClient&) { p.resize(12); }, SEC_E_INVALID_TOKEN,
         "PDU shorter than its fixed part"},
        {"no verifier after a secured bind",
         [](Bytes& p, NtlmTestClient&) { p = makeRpcPdu(0, 3, 2, requestBody(1, stubOf(30))); }, SEC_E_MESSAGE_ALTERED,
         "request without a verifier after a secured bind"},
        {"another auth level", [](Bytes& p, NtlmTestClient& c) { p = signedRequest(c, {kWinNt, 4, 0, 0}, 2, stubOf(30)); },
         SEC_E_MESSAGE_ALTERED, "another auth level or context id than the bind's"},
        {"another context id", [](Bytes& p, NtlmTestClient& c) { p = signedRequest(c, {kWinNt, 5, 0, 1}, 2, stubOf(30)); },
         SEC_E_MESSAGE_ALTERED, "another auth level or context id than the bind's"},
        {"privacy asked of a signing context",
         [](Bytes& p, NtlmTestClient& c) { p = signedRequest(c, {kWinNt, kPrivacy, 0, 0}, 2, stubOf(30)); },
         SEC_E_MESSAGE_ALTERED, "another auth level"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto security = makeSecurity(aliceSid);
        auto client = makeClient(kIntegrity);
        ASSERT_EQ(logon(*security, client, {}).status, SEC_E_OK);
        Bytes pdu = signedRequest(client, {}, 2, stubOf(30));
        ASSERT_EQ(pdu.size(), 80u);
        row.change(pdu, client);
        CapturedLogger log("RPCSec");
        const Result r = inbound(*security, pdu);
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(log->contains(row.logged)) << log->lines().size();
    }
}

// A sealed request is decrypted only inside its PDU, and a failed check
// leaves its bytes as they came.
TEST_F(RpcSecurityTest, SealedRequestThatFailsIsLeftAsItCame) {
    auto security = makeSecurity(aliceSid);
    auto client = makeClient(kPrivacy);
    const Trailer t{kWinNt, kPrivacy, 0, 0};
    ASSERT_EQ(logon(*security, client, t).status, SEC_E_OK);
    Bytes pdu = signedRequest(client, t, 2, stubOf(40));
    pdu[24] ^= 0x80;
    CapturedLogger log("RPCSec");
    const Result r = inbound(*security, pdu);
    EXPECT_EQ(r.status, SEC_E_MESSAGE_ALTERED);
    EXPECT_EQ(r.pdu, pdu);
    EXPECT_TRUE(log->hasLevelled("FATAL DecryptMessage was failed with error = -2146893041"));
    pdu[24] ^= 0x80;
    EXPECT_EQ(inbound(*security, pdu).status, SEC_E_OK);
}

TEST_F(RpcSecurityTest, BindAndAuth3WhoseLengthsDoNotFitAreRefused) {
    auto client = makeClient(kIntegrity);
    const Bytes token = client.firstToken();
    struct Row {
        const char* what;
        Bytes pdu;
        bool first;  // a bind, not an auth3 after a good bind
        std::int32_t status;
    };
    Bytes longAuth = bindPdu(Trailer{}, token);
    setU16(longAuth, 10, token.size() + 45);  // the trailer would start inside the bind's fixed part
    Bytes cut = bindPdu(Trailer{}, token);
    cut.resize(cut.size() - 1);
    Bytes longAuth3 = auth3Pdu(Trailer{}, Bytes(40, 1));
    setU16(longAuth3, 10, 45);
    const Row rows[] = {
        {"bind auth_length beyond its fixed part", longAuth, true, SEC_E_INVALID_TOKEN},
        {"bind shorter than its frag_length", cut, true, SEC_E_INVALID_TOKEN},
        {"auth3 auth_length beyond the PDU", longAuth3, false, SEC_E_INVALID_TOKEN},
        {"auth3 without an auth value after a secured bind", auth3Pdu(std::nullopt, {}), false,
         SEC_E_MESSAGE_ALTERED},
        {"bind without an auth value after a secured bind", bindPdu(std::nullopt, {}), false,
         SEC_E_MESSAGE_ALTERED},
        {"bind with a token that is no NTLM message", bindPdu(Trailer{}, Bytes(40, 7)), true, SEC_E_INVALID_TOKEN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto security = makeSecurity(aliceSid);
        if (!row.first) {
            auto other = makeClient(kIntegrity);
            ASSERT_EQ(inbound(*security, bindPdu(Trailer{}, other.firstToken())).status, SEC_E_OK);
        }
        EXPECT_EQ(inbound(*security, row.pdu).status, row.status);
    }
}

// The gateway's own constructor acquires the credentials of "Negotiate"
// itself, once.
TEST_F(RpcSecurityTest, CredentialsAreAcquiredOnceAtTheFirstPdu) {
    CapturedLogger log("RPCSec");
    RpcSecurity security(tunnel, aliceSid);
    auto client = makeClient(kIntegrity);
    ASSERT_EQ(logon(security, client, {}).status, SEC_E_OK);
    EXPECT_EQ(log->countStartingWith("AcquireCredentialsHandle was successful!"), 1u);
    EXPECT_TRUE(log->hasLevelled("TRACE AcquireCredentialsHandle was successful!"));
    EXPECT_EQ(tunnel.userName(), L"LAB\\alice");
    EXPECT_EQ(inbound(security, signedRequest(client, {}, 2, stubOf(108))).status, SEC_E_OK);
}

// ---- the identity ----------------------------------------------------------------------------

TEST_F(RpcSecurityTest, GroupsThatGrantNothingAreLeftOut) {
    CapturedLogger log("RPCSec");
    const auto store = AccountStore::machine();
    AccessToken token;
    const Sid unknown(5, {21, 1, 2, 3, 4242});
    const auto users = createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::BuiltinUsers));
    const auto admins = createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::BuiltinAdministrators));
    const auto guests = createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::BuiltinGuests));
    constexpr std::uint32_t on = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    token.groups = {
        {*store->lookupName(L"LAB\\Gateway Users"), on},
        {*admins, SE_GROUP_USE_FOR_DENY_ONLY},  // deny-only: grants nothing
        {*guests, SE_GROUP_MANDATORY},          // disabled
        {unknown, on},                          // cannot be looked up: left out, logged
        {*users, on},
        {logonSid(0x10042), on | SE_GROUP_LOGON_ID},  // the logon session: skipped quietly
    };
    EXPECT_EQ(grantingGroupNames(token), (std::vector<std::wstring>{L"LAB\\Gateway Users", L"BUILTIN\\Users"}));
    EXPECT_TRUE(log->hasLevelled("ERROR Failed to lookup SID: S-1-5-21-1-2-3-4242 with errorcode 1332"));
    EXPECT_FALSE(log->contains("S-1-5-5-"));
    EXPECT_FALSE(log->contains("Administrators"));

    std::wstring name, domain;
    EXPECT_FALSE(lookupAccountName(logonSid(7), name, domain));
    EXPECT_TRUE(lookupAccountName(*users, name, domain));
    EXPECT_EQ(domain + L"\\" + name, L"BUILTIN\\Users");
}

// ---- what the engine needs to fragment ---------------------------------------------------------

TEST_F(RpcSecurityTest, FragmentsPlannedWithTheRoomFitAfterProtection) {
    auto security = makeSecurity(aliceSid);
    EXPECT_EQ(security->fragmentRoom().trailerLength, 0u);
    EXPECT_EQ(security->answerGrowth(44), 0u);
    auto client = makeClient(kIntegrity);
    ASSERT_EQ(logon(*security, client, {}).status, SEC_E_OK);
    const auto room = security->fragmentRoom();
    EXPECT_EQ(room.trailerLength, 24u);
    EXPECT_EQ(room.padAlignment, 16u);
    EXPECT_EQ(security->answerGrowth(44), 36u);  // 12 pad, 8 trailer, 16 verifier
    EXPECT_EQ(security->answerGrowth(56), 24u);

    const Bytes stub = stubOf(10000);
    std::vector<rpcpdu::Fragment> plan;
    ASSERT_EQ(rpcpdu::planFragments(stub.size(), 4088, room, plan), rpcpdu::PduError::None);
    ASSERT_GT(plan.size(), 2u);
    Bytes joined;
    for (std::uint32_t i = 0; i < plan.size(); ++i) {
        const auto& f = plan[i];
        rpcpdu::ResponseHeader h;
        h.callId = 2;
        h.pfcFlags = f.pfcFlags;
        h.fragLength = static_cast<std::uint16_t>(24 + f.length);
        h.allocHint = f.allocHint;
        const auto head = rpcpdu::writeResponseHeader(h);
        Bytes fragment(head.begin(), head.end());
        fragment.insert(fragment.end(), stub.begin() + static_cast<std::ptrdiff_t>(f.offset),
                        stub.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length));
        EXPECT_EQ(security->answerGrowth(fragment.size()), f.fragLength - fragment.size());
        const Result out = outbound(*security, fragment);
        ASSERT_EQ(out.status, SEC_E_OK);
        EXPECT_EQ(out.pdu.size(), f.fragLength);
        EXPECT_LE(out.pdu.size(), 4088u);
        const Opened opened = openedAnswer(client, out.pdu);
        EXPECT_EQ(opened.status, SEC_E_OK);
        EXPECT_EQ(opened.sequence, i);  // each fragment takes a number of its own
        joined.insert(joined.end(), opened.stub.begin(), opened.stub.end());
    }
    EXPECT_EQ(joined, stub);
}

TEST_F(RpcSecurityTest, AnswerTooLongToProtectIsReportedNotOverrun) {
    auto security = makeSecurity(aliceSid);
    auto client = makeClient(kIntegrity);
    ASSERT_EQ(logon(*security, client, {}).status, SEC_E_OK);
    CapturedLogger log("RPCSec");
    const Result out = outbound(*security, responsePdu(2, Bytes(65500, 0)));
    EXPECT_EQ(out.status, SEC_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(out.pdu.size(), 65524u);  // unchanged
    EXPECT_TRUE(log->contains("Answer not protected"));
}

// ---- exact bytes -----------------------------------------------------------------------------

// The bind_ack of FreeRDP's bind: the bind's sec_trailer and the CHALLENGE,
// pfc_flags 0x17, frag_length 60 + 8 + token, auth_length the token's.
TEST_F(RpcSecurityTest, BindAckBytes) {
    auto security = makeSecurity(aliceSid);
    auto client = makeClient(kIntegrity);
    Bytes ack;
    ASSERT_EQ(logon(*security, client, {kWinNt, kIntegrity, 0, 0}, &ack).status, SEC_E_OK);
    const char* expected =
        // bind_ack: pfc_flags 0x17, frag_length 238, auth_length 170, call 2,
        // fragment sizes 4088, association group 1, "3388", one result (NDR)
        "05000c17 10000000 ee00 aa00 02000000 f80f f80f 01000000 0500 3333383800 00"
        "01000000 0000 0000 045d888aeb1cc9119fe808002b104860 02000000"
        // the bind's sec_trailer at 60: NTLM, integrity, no padding, context 0
        "0a050000 00000000"
        // the CHALLENGE: KEY_EXCH, 128, VERSION, TARGET_INFO, ESS, ALWAYS_SIGN,
        // NTLM, SIGN, REQUEST_TARGET, UNICODE; challenge 0102030405060708
        "4e544c4d53535000 02000000 0e000e0038000000 15828a62 0102030405060708 0000000000000000"
        "6400640046000000 0a007c4f0000000f 470041005400450057004100590002000600"
        "4c004100420001000e004700410054004500570041005900040010006c00610062002e00"
        "7400650073007400030020006700610074006500770061007900 2e006c00610062002e00"
        "74006500730074000700080000 80209bcb82d801 00000000";
    EXPECT_EQ(hex(ack), hex(testutil::unhex(expected)));
}

struct AnswerFixture {
    std::uint8_t level;
    std::size_t stubLength;
    const char* bytes;
};

// The first answer of a session (sequence 0): stub padded to 16 from the
// end of the header, the trailer at 56 with its pad length, frag_length 80,
// auth_length 16, the verifier last.
TEST_F(RpcSecurityTest, SignedAndSealedAnswerBytes) {
    const AnswerFixture fixtures[] = {
        // header (frag_length 80, auth_length 16, alloc_hint the stub's) | stub |
        // zero padding | sec_trailer at 56 with the pad length | verifier (seq 0)
        {kIntegrity, 20,
         "05000203 10000000 5000 1000 02000000 14000000 0000 00 00"
         "0102030405060708090a0b0c0d0e0f1011121314 000000000000000000000000"
         "0a050c00 00000000 01000000 463b9fdffc5532a7 00000000"},
        {kIntegrity, 32,
         "05000203 10000000 5000 1000 02000000 20000000 0000 00 00"
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
         "0a050000 00000000 01000000 617c7925d2c85fa3 00000000"},
        // sealed: the stub and its padding are encrypted, the rest in clear
        {kPrivacy, 20,
         "05000203 10000000 5000 1000 02000000 14000000 0000 00 00"
         "470a1eb354bc1ae121ce2cdb2e552337e8c2079f 2103641815d26db8c2186936"
         "0a060c00 00000000 01000000 5f26da5bef4e7b05 00000000"},
        {kPrivacy, 32,
         "05000203 10000000 5000 1000 02000000 20000000 0000 00 00"
         "470a1eb354bc1ae121ce2cdb2e552337e8c2079f341573000cc876a4df067616"
         "0a060000 00000000 01000000 ccd252e2b80b7c46 00000000"},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(std::to_string(f.level) + "/" + std::to_string(f.stubLength));
        auto security = makeSecurity(aliceSid);
        auto client = makeClient(f.level);
        ASSERT_EQ(logon(*security, client, {kWinNt, f.level, 0, 0}).status, SEC_E_OK);
        const Result out = outbound(*security, responsePdu(2, stubOf(f.stubLength)));
        ASSERT_EQ(out.status, SEC_E_OK);
        EXPECT_EQ(hex(out.pdu), hex(testutil::unhex(f.bytes)));
        ASSERT_EQ(out.pdu.size(), 80u);
        EXPECT_EQ(out.pdu[56 + 2], (16 - f.stubLength % 16) % 16);
        EXPECT_EQ(openedAnswer(client, out.pdu).status, SEC_E_OK);
    }
}

// The DCE/RPC PDUs computed for the MS-NLMP 4.2.4 session (exported
// session key 55..55, 128-bit keys, key exchange), which the test client's
// fixed session key reproduces: the gateway accepts the client's request
// at both levels and seals its answer to the same bytes.
TEST_F(RpcSecurityTest, PduVectorsOfTheMsNlmpSession) {
    const Bytes plaintext = toUtf16le(L"Plaintext");
    const char* request[] = {
        // integrity: the body in clear
        "05000003100000005000100001000000120000000000000050006c0061006900"
        "6e00740065007800740000000000000000000000000000000a050e0000000000"
        "01000000f60e3c4dfc5500e800000000",
        // privacy
        "05000003100000005000100001000000120000000000000054e50165bf1936dc"
        "996020c1811b0f06fb5f0f86a694370b0a7f34c364e0ffa20a060e0000000000"
        "01000000bfea2b7a95b562b100000000",
    };
    for (const std::uint8_t level : {kIntegrity, kPrivacy}) {
        SCOPED_TRACE(int(level));
        auto security = makeSecurity(aliceSid);
        auto client = makeClient(level);
        ASSERT_EQ(logon(*security, client, {kWinNt, level, 0, 0}).status, SEC_E_OK);
        const Result in = inbound(*security, testutil::unhex(request[level == kPrivacy]));
        ASSERT_EQ(in.status, SEC_E_OK);
        EXPECT_EQ(Bytes(in.pdu.begin() + 24, in.pdu.begin() + 42), plaintext);
        if (level != kPrivacy) continue;
        const Result out = outbound(*security, responsePdu(1, plaintext));
        EXPECT_EQ(hex(out.pdu), "050002031000000050001000010000001200000000000000160871b730ba74e9"
                                "46c453d7465b54278dd0148b2103641815d26db8c21869360a060e0000000000"
                                "010000008b7a4ac23688cdf500000000");
    }
}

// ---- two threads -----------------------------------------------------------------------------

// The IN channel's thread checks requests while a tunnel thread protects
// answers, signed or sealed, and a third asks what answers need; each
// direction keeps its own order, and what each side opens is what the other
// sent.
TEST_F(RpcSecurityTest, InboundAndOutboundFromTwoThreads) {
    for (const std::uint8_t level : {kIntegrity, kPrivacy}) {
        SCOPED_TRACE(int(level));
        auto security = makeSecurity(aliceSid);
        auto client = makeClient(level);
        const Trailer t{kWinNt, level, 0, 0};
        ASSERT_EQ(logon(*security, client, t).status, SEC_E_OK);
        constexpr std::uint32_t kEach = 200;
        // Stubs of up to ~4 KiB, so that checks and protections overlap.
        const auto stubLength = [](std::uint32_t i) { return 24 + (i * 97) % 4000; };
        std::atomic<int> failures{0};
        std::thread in([&] {
            for (std::uint32_t i = 0; i < kEach; ++i) {
                const Bytes stub = stubOf(stubLength(i), static_cast<std::uint8_t>(i));
                const Result r = inbound(*security, signedRequest(client, t, 2 + i, stub));
                const auto body = r.pdu.begin() + 24;
                if (r.status != SEC_E_OK || !r.passOn || r.pdu.size() < 24 + stub.size() ||
                    !std::equal(stub.begin(), stub.end(), body))
                    ++failures;
            }
        });
        std::thread out([&] {
            for (std::uint32_t i = 0; i < kEach; ++i) {
                const Bytes stub = stubOf(stubLength(kEach - i), static_cast<std::uint8_t>(i));
                const Result r = outbound(*security, responsePdu(2 + i, stub));
                const Opened opened = openedAnswer(client, r.pdu);
                if (r.status != SEC_E_OK || opened.status != SEC_E_OK || opened.sequence != i || opened.stub != stub)
                    ++failures;
            }
        });
        for (int i = 0; i < 200; ++i) {
            if (!security->securityActive() || security->authLevel() != level ||
                security->fragmentRoom().trailerLength != 24)
                ++failures;
        }
        in.join();
        out.join();
        EXPECT_EQ(failures, 0);
    }
}

// A new bind and auth3 on the IN channel's thread while a writer protects
// answers: every answer is either refused (the new context is not complete
// yet) or whole under one context, the old one's in its order and then the
// new one's from sequence 0 on.
TEST_F(RpcSecurityTest, NewLogonWhileAnswersGoOut) {
    auto security = makeSecurity(aliceSid);
    auto oldClient = makeClient(kIntegrity);
    ASSERT_EQ(logon(*security, oldClient, {}).status, SEC_E_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<std::uint32_t> answers{0};
    std::vector<Bytes> notOld;  // protected answers the old client cannot open
    std::uint32_t oldOpened = 0;
    std::thread out([&] {
        for (std::uint32_t i = 0; !stop || i < 50; i = ++answers) {
            const Result r = outbound(*security, responsePdu(2 + i, stubOf(64 + i % 512)));
            if (r.status != SEC_E_OK) continue;
            const Opened opened = openedAnswer(oldClient, r.pdu);
            if (opened.status == SEC_E_OK && notOld.empty() && opened.sequence == oldOpened)
                ++oldOpened;
            else if (opened.status == SEC_E_OK)
                ++failures;  // an old-context answer after a new-context one, or out of order
            else
                notOld.push_back(r.pdu);
        }
    });
    // Another session key than the old client's, so that the contexts differ.
    auto options = testutil::fixedClientOptions(L"alice", L"LAB", L"Alice-Pw1", false);
    options.randomSessionKey->fill(0x66);
    NtlmTestClient newClient(options);
    while (answers < 5) std::this_thread::yield();
    const Result auth3 = logon(*security, newClient, {});
    stop = true;
    out.join();
    ASSERT_EQ(auth3.status, SEC_E_OK);
    EXPECT_EQ(failures, 0);
    std::uint32_t sequence = 0;
    for (const Bytes& answer : notOld) {
        const Opened opened = openedAnswer(newClient, answer);
        EXPECT_EQ(opened.status, SEC_E_OK);
        EXPECT_EQ(opened.sequence, sequence++);
    }
    const Opened next = openedAnswer(newClient, outbound(*security, responsePdu(9, stubOf(20))).pdu);
    EXPECT_EQ(next.status, SEC_E_OK);
    EXPECT_EQ(next.sequence, sequence);
    EXPECT_EQ(inbound(*security, signedRequest(newClient, {}, 9, stubOf(20))).status, SEC_E_OK);
}

}  // namespace
}  // namespace kwq
