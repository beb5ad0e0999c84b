// The package through its SSPI-shaped API, against the test client: logons
// of store accounts, refusals, malformed messages, message protection in
// both directions, SPNEGO, and what FreeRDP needs of the CHALLENGE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "common/textconv.h"
#include "platform/accounts/accounts.h"
#include "platform/secpkg/ntlmmessages.h"
#include "testutil/ntlmtestclient.h"
#include "platform/secpkg/spnego.h"
#include "platform/secpkg/sspi.h"
#include "platform/system.h"
#include "testutil/accountstore.h"
#include "testutil/hex.h"
#include "testutil/tempdir.h"

namespace kwq::platform {
namespace {

using ntlm::Bytes;
using testing::NtlmTestClient;
using testutil::accountLine;
using testutil::hex;
using testutil::writeAccountStore;

// Negotiate flag sets of the two client setups used here, one for the RPC channel and one for
// HTTP; the refusal rows show that the RPC set does not ask for sealing.
constexpr std::uint32_t kFreeRdpRpcFlags = 0xE2088297;
constexpr std::uint32_t kFreeRdpHttpFlags = 0xE20882B7;

class SecPkg : public ::testing::Test {
protected:
    // Before each test, writes a store of four accounts. alice is in the administrators and a LAB
    // group, bob belongs to the LAB domain and has a non-ASCII password, and visitor is in
    // BUILTIN\Guests. The comment line and blank line must be skipped by the store reader for any
    // logon to work.
    void SetUp() override {
        writeAccountStore(dir.path(),
                          "# gateway accounts\n\n" +
                              accountLine(".\\alice", L"Alice-Pw1", "BUILTIN\\Administrators,LAB\\Gateway Users") +
                              accountLine("LAB\\bob", L"b\u00f6b-pw") + accountLine(".\\Guest", L"guest") +
                              accountLine(".\\visitor", L"visit", "BUILTIN\\Guests"));
    }

    // Alice's client options; the empty domain matches the local .\alice account, which is then
    // reported under the computer's name.
    static NtlmTestClient::Options alice() {
        NtlmTestClient::Options o;
        o.user = L"ALICE";  // user and domain match without regard to case
        o.domain = L"";
        o.password = L"Alice-Pw1";
        return o;
    }

    // One Accept step with a package-allocated answer.
    static SECURITY_STATUS step(CredHandle& cred, CtxtHandle& ctx, const Bytes& in, Bytes& out,
                                std::uint32_t req = ASC_REQ_ALLOCATE_MEMORY) {
        // SecBuffer takes a non-const pointer; the input token is only read.
        SecBuffer inBuf{static_cast<std::uint32_t>(in.size()), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(in.data())};
        SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc inDesc{1, &inBuf}, outDesc{1, &outBuf};
        std::uint32_t attrs = 0;
        // An empty context handle marks the first leg, so no existing context is passed; later
        // legs pass the same handle in and out. ASC_REQ_ALLOCATE_MEMORY is always added so the
        // package allocates the answer.
        const auto st = AcceptSecurityContext(&cred, ctx ? &ctx : nullptr, &inDesc, req | ASC_REQ_ALLOCATE_MEMORY,
                                              SECURITY_NATIVE_DREP, &ctx, &outDesc, &attrs);
        const auto* p = static_cast<const std::uint8_t*>(outBuf.pvBuffer);
        // The answer is copied before the package's buffer is released; a leg that produced
        // nothing leaves the pointer null and out empty.
        out.assign(p, p + outBuf.cbBuffer);
        if (outBuf.pvBuffer) FreeContextBuffer(outBuf.pvBuffer);
        return st;
    }

    // A whole logon; `tamper` may change the client's second token.
    SECURITY_STATUS logon(NtlmTestClient& client, const wchar_t* package = L"NTLM", std::uint32_t req = 0,
                          const std::function<void(Bytes&)>& tamper = nullptr) {
        // Both handles are reset so each logon starts with a new credential and context, even when
        // one test runs several logons.
        cred = {};
        ctx = {};
        EXPECT_EQ(AcquireCredentialsHandle(package, SECPKG_CRED_INBOUND, &cred), SEC_E_OK);
        Bytes out;
        auto st = step(cred, ctx, client.firstToken(), out, req);
        // At most three further legs keep a faulty exchange from looping; raw NTLM needs one, and
        // SPNEGO with Kerberos offered first needs more.
        for (int legs = 0; st == SEC_I_CONTINUE_NEEDED && legs < 3; ++legs) {
            auto next = client.nextToken(out);
            // The client could not build an answer to the package's last token.
            if (!next) return SEC_E_INTERNAL_ERROR;
            // The hook sees every token after the first, which for raw NTLM is only the
            // AUTHENTICATE.
            if (tamper) tamper(*next);
            st = step(cred, ctx, *next, out, req);
        }
        if (st == SEC_E_OK) {
            // On success the client also gets the final answer, which may be empty, and must
            // accept it.
            EXPECT_TRUE(client.finish(out));
        }
        return st;
    }

    std::vector<std::wstring> groupNames() {
        SecPkgContext_AccessToken tok;
        EXPECT_EQ(QueryContextAttributes(&ctx, SECPKG_ATTR_ACCESS_TOKEN, &tok), SEC_E_OK);
        std::vector<std::wstring> names;
        // Groups whose SID maps to no name, such as the logon SID, are left out, so this list is
        // one shorter than the token's.
        for (const auto& g : tok.token->groups) {
            std::wstring name, domain;
            if (LookupAccountSid(g.sid, name, domain) == 0) names.push_back(domain + L"\\" + name);
        }
        return names;
    }

    testutil::TempDir dir;
    testutil::ScopedEnv root{"KWQ_SYSTEM_ROOT", dir.path().c_str()};
    CredHandle cred;
    CtxtHandle ctx;
};

bool contains(const std::vector<std::wstring>& v, const std::wstring& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(SecPkg, LogonOfStoreAccountGivesIdentityAndGroups) {
    NtlmTestClient client(alice());
    ASSERT_EQ(logon(client), SEC_E_OK);
    // Local accounts are reported under the computer's name, converted here from UTF-8.
    const std::wstring computer = fromUtf8(computerName());

    SecPkgContext_Names names;
    ASSERT_EQ(QueryContextAttributes(&ctx, SECPKG_ATTR_NAMES, &names), SEC_E_OK);
    EXPECT_EQ(names.sUserName, computer + L"\\alice");

    SecPkgContext_AccessToken tok;
    ASSERT_EQ(QueryContextAttributes(&ctx, SECPKG_ATTR_ACCESS_TOKEN, &tok), SEC_E_OK);
    std::wstring name, domain;
    ASSERT_EQ(LookupAccountSid(tok.token->user.sid, name, domain), 0u);
    EXPECT_EQ(domain + L"\\" + name, computer + L"\\alice");

    const auto groups = groupNames();
    // The token carries the groups of a network logon as well as the store's own groups; Everyone
    // has an empty domain part.
    for (const auto* expected : {L"\\Everyone", L"BUILTIN\\Users", L"BUILTIN\\Administrators", L"LAB\\Gateway Users",
                                 L"NT AUTHORITY\\Authenticated Users", L"NT AUTHORITY\\NETWORK"})
        EXPECT_TRUE(contains(groups, expected)) << toUtf8(expected);
    // The logon SID is in the token, flagged, and not named.
    const auto& last = tok.token->groups.back();
    EXPECT_EQ(last.attributes & SE_GROUP_LOGON_ID, SE_GROUP_LOGON_ID);
    // rfind with position 0 is a prefix test: the SID must start with S-1-5-5-0-.
    EXPECT_EQ(last.sid.toString().rfind(L"S-1-5-5-0-", 0), 0u);
    EXPECT_EQ(LookupAccountSid(last.sid, name, domain), ERROR_NONE_MAPPED);
    EXPECT_EQ(groups.size(), tok.token->groups.size() - 1);

    SecPkgContext_Sizes sizes;
    ASSERT_EQ(QueryContextAttributes(&ctx, SECPKG_ATTR_SIZES, &sizes), SEC_E_OK);
    // Both sizes are 16 bytes, matching the signature buffers the later tests pass.
    EXPECT_EQ(sizes.cbMaxSignature, 16u);
    EXPECT_EQ(sizes.cbSecurityTrailer, 16u);

    // A completed context takes no further token.
    Bytes out;
    // A first token sent to a completed context is refused with SEC_E_INVALID_HANDLE; no new
    // handshake starts.
    EXPECT_EQ(step(cred, ctx, client.firstToken(), out), SEC_E_INVALID_HANDLE);
}

TEST_F(SecPkg, NonAsciiPasswordAndOtherDomain) {
    NtlmTestClient::Options o;
    o.user = L"Bob";
    o.domain = L"lab";
    o.password = L"b\u00f6b-pw";
    NtlmTestClient client(o);
    // Success needs the non-ASCII password and the lower-case domain lab to match the store's
    // LAB\bob.
    ASSERT_EQ(logon(client), SEC_E_OK);
    SecPkgContext_Names names;
    ASSERT_EQ(QueryContextAttributes(&ctx, SECPKG_ATTR_NAMES, &names), SEC_E_OK);
    EXPECT_EQ(names.sUserName, L"LAB\\bob");
    // bob's store line lists no groups, so his token has no administrators group.
    EXPECT_FALSE(contains(groupNames(), L"BUILTIN\\Administrators"));
}

struct DenialRow {
    const char* what;
    std::function<void(NtlmTestClient::Options&)> change;
    std::function<void(Bytes&)> tamper;
    std::uint32_t contextReq;
    SECURITY_STATUS expected;
};

TEST_F(SecPkg, RefusedLogons) {
    // Each row changes alice's options, tampers with the AUTHENTICATE, or sets a context
    // requirement, and every row must end in SEC_E_LOGON_DENIED. Even a correct password is
    // refused for the Guest account and for a member of BUILTIN\Guests. A demand for integrity or
    // confidentiality fails when the client did not negotiate what it needs.
    const DenialRow rows[] = {
        {"wrong password", [](auto& o) { o.password = L"alice-pw1"; }, nullptr, 0, SEC_E_LOGON_DENIED},
        {"unknown user", [](auto& o) { o.user = L"mallory"; }, nullptr, 0, SEC_E_LOGON_DENIED},
        {"account of another domain", [](auto& o) { o.domain = L"LAB"; }, nullptr, 0, SEC_E_LOGON_DENIED},
        {"anonymous", [](auto& o) { o.response = NtlmTestClient::Response::Anonymous; }, nullptr, 0,
         SEC_E_LOGON_DENIED},
        {"NTLMv1 response", [](auto& o) { o.response = NtlmTestClient::Response::NtlmV1; }, nullptr, 0,
         SEC_E_LOGON_DENIED},
        {"LM response only", [](auto& o) { o.response = NtlmTestClient::Response::LmOnly; }, nullptr, 0,
         SEC_E_LOGON_DENIED},
        {"tampered MIC", nullptr, [](Bytes& b) { b[ntlm::kMicOffset + 3] ^= 1; }, 0, SEC_E_LOGON_DENIED},
        {"tampered NTLMv2 blob", nullptr, [](Bytes& b) { b[b.size() - 20] ^= 1; }, 0, SEC_E_LOGON_DENIED},
        {"guest account",
         [](auto& o) {
             o.user = L"guest";
             o.password = L"guest";
         },
         nullptr, 0, SEC_E_LOGON_DENIED},
        {"member of BUILTIN\\Guests",
         [](auto& o) {
             o.user = L"visitor";
             o.password = L"visit";
         },
         nullptr, 0, SEC_E_LOGON_DENIED},
        {"no extended session security",
         [](auto& o) { o.negotiateFlags &= ~ntlm::NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY; }, nullptr, 0,
         SEC_E_LOGON_DENIED},
        {"integrity demanded, no key exchange", [](auto& o) { o.negotiateFlags &= ~ntlm::NTLMSSP_NEGOTIATE_KEY_EXCH; },
         nullptr, ASC_REQ_INTEGRITY, SEC_E_LOGON_DENIED},
        {"confidentiality demanded, no sealing", [](auto& o) { o.negotiateFlags = kFreeRdpRpcFlags; }, nullptr,
         ASC_REQ_CONFIDENTIALITY, SEC_E_LOGON_DENIED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto o = alice();
        if (row.change) row.change(o);
        NtlmTestClient client(o);
        EXPECT_EQ(logon(client, L"NTLM", row.contextReq, row.tamper), row.expected);
        SecPkgContext_Names names;
        // After a refusal the context must not answer attribute queries, so a failed logon yields
        // no identity.
        EXPECT_NE(QueryContextAttributes(&ctx, SECPKG_ATTR_NAMES, &names), SEC_E_OK);
    }
}

TEST_F(SecPkg, WrongPasswordsLockTheAccountLikeTheLocalLockoutPolicy) {
    auto store = AccountStore::machine();
    std::atomic<long> now{0};
    // The store's clock is replaced by one that reads the atomic second count, so the lock period
    // can be stepped without waiting; the count starts at zero.
    store->setClock([&now] { return LogonLockout::Clock::time_point{} + std::chrono::seconds(now.load()); });
    auto attempt = [&](const wchar_t* password) {
        auto o = alice();
        o.password = password;
        NtlmTestClient client(o);
        return logon(client);
    };
    // Nine failures stay below the lock threshold, and the success that follows resets the count.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(attempt(L"wrong"), SEC_E_LOGON_DENIED);
    EXPECT_EQ(attempt(L"Alice-Pw1"), SEC_E_OK) << "a success clears the count";
    for (int i = 0; i < 9; ++i) EXPECT_EQ(attempt(L"wrong"), SEC_E_LOGON_DENIED);
    EXPECT_EQ(attempt(L"Alice-Pw1"), SEC_E_OK);
    // The tenth failure in a row locks the account.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt(L"wrong"), SEC_E_LOGON_DENIED);
    // Refused as a wrong password is, until the lock ends.
    EXPECT_EQ(attempt(L"Alice-Pw1"), SEC_E_LOGON_DENIED);
    // The clock never moved during the failures, so the lock dates from second 0: at 599 it still
    // holds, and at 600 it has ended.
    now = 599;
    EXPECT_EQ(attempt(L"Alice-Pw1"), SEC_E_LOGON_DENIED);
    now = 600;
    EXPECT_EQ(attempt(L"Alice-Pw1"), SEC_E_OK);
    // The store's own clock is put back so later tests do not see the test clock.
    store->setClock(nullptr);
}

TEST_F(SecPkg, ClientWithoutMicOrKeyExchangeStillLogsOnOverHttp) {
    // As curl does: no MIC, no key exchange, no signing.
    auto o = alice();
    // No MIC is sent; with no context requirements the logon still succeeds.
    o.sendMic = false;
    o.negotiateFlags = 0x00088207;  // UNICODE OEM REQUEST_TARGET NTLM ALWAYS_SIGN ESS
    NtlmTestClient client(o);
    EXPECT_EQ(logon(client), SEC_E_OK);
    // Signing was not negotiated.
    std::uint8_t data[4] = {1, 2, 3, 4}, sig[16];
    SecBuffer b[2] = {{4, SECBUFFER_DATA, data}, {16, SECBUFFER_TOKEN, sig}};
    SecBufferDesc d{2, b};
    // On a context without negotiated signing, MakeSignature refuses with
    // SEC_E_UNSUPPORTED_FUNCTION rather than producing a signature.
    EXPECT_EQ(MakeSignature(&ctx, 0, &d, 0), SEC_E_UNSUPPORTED_FUNCTION);
}

// Rows of (what, message, expected status): each a valid message with one
// thing broken. The first step gets NEGOTIATE rows; the AUTHENTICATE rows go
// after a valid NEGOTIATE.
struct MalformedRow {
    const char* what;
    std::function<Bytes(Bytes)> make;
    SECURITY_STATUS expected;
};

// Little-endian writes at a byte offset that must lie inside the vector, since operator[] does not
// check.
void putU16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    // For example, putU32(b, 20, 36) stores the bytes 24 00 00 00 (hex) at offsets 20 to 23.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST_F(SecPkg, MalformedNegotiateIsRefused) {
    // Each row breaks the 40-byte NEGOTIATE. The domain descriptor is read at 16 (length) and 20
    // (offset), the workstation one at 24. Length 8 at offset 36 ends at 44, past the message.
    // Offset 0xFFFFFFFF checks a sum of offset and length that does not fit 32 bits.
    const MalformedRow rows[] = {
        {"empty token", [](Bytes) { return Bytes(); }, SEC_E_INVALID_TOKEN},
        {"truncated header", [](Bytes b) { return Bytes(b.begin(), b.begin() + 10); }, SEC_E_INVALID_TOKEN},
        {"flags cut off", [](Bytes b) { return Bytes(b.begin(), b.begin() + 14); }, SEC_E_INVALID_TOKEN},
        {"bad signature", [](Bytes b) { b[0] = 'X'; return b; }, SEC_E_INVALID_TOKEN},
        {"wrong message type", [](Bytes b) { b[8] = 3; return b; }, SEC_E_INVALID_TOKEN},
        {"domain beyond the message", [](Bytes b) { putU16(b, 16, 8); putU32(b, 20, 36); return b; },
         SEC_E_INVALID_TOKEN},
        {"huge domain offset", [](Bytes b) { putU16(b, 16, 4); putU32(b, 20, 0xFFFFFFFF); return b; },
         SEC_E_INVALID_TOKEN},
        {"huge workstation length", [](Bytes b) { putU16(b, 24, 0xFFFF); return b; }, SEC_E_INVALID_TOKEN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new credential and context for each row, so no row sees state left by the one before.
        ASSERT_EQ(AcquireCredentialsHandle(L"NTLM", SECPKG_CRED_INBOUND, &cred), SEC_E_OK);
        ctx = {};
        Bytes out;
        EXPECT_EQ(step(cred, ctx, row.make(ntlm::buildNegotiate(kFreeRdpHttpFlags)), out), row.expected);
        // A refused first leg produces no output token.
        EXPECT_TRUE(out.empty());
    }
}

// Each row rewrites the AUTHENTICATE of an otherwise valid logon of alice. Rows whose offsets or
// lengths cannot be parsed end in SEC_E_INVALID_TOKEN. The 30-byte NT response and the user name
// moved to offset 72 still parse but fail the logon, so they end in SEC_E_LOGON_DENIED.
TEST_F(SecPkg, MalformedAuthenticateIsRefused) {
    // Field descriptors of the AUTHENTICATE: LM 12, NT 20, domain 28, user 36.
    const MalformedRow rows[] = {
        {"truncated header", [](Bytes b) { return Bytes(b.begin(), b.begin() + 40); }, SEC_E_INVALID_TOKEN},
        {"cut before the flags", [](Bytes b) { return Bytes(b.begin(), b.begin() + 62); }, SEC_E_INVALID_TOKEN},
        {"bad signature", [](Bytes b) { b[3] = 0; return b; }, SEC_E_INVALID_TOKEN},
        {"message cut in the payload", [](Bytes b) { b.resize(b.size() - 1); return b; }, SEC_E_INVALID_TOKEN},
        {"NT response beyond the message", [](Bytes b) { putU32(b, 24, static_cast<std::uint32_t>(b.size())); return b; },
         SEC_E_INVALID_TOKEN},
        {"huge NT length", [](Bytes b) { putU16(b, 20, 0xFFFF); return b; }, SEC_E_INVALID_TOKEN},
        {"huge user offset", [](Bytes b) { putU32(b, 40, 0xFFFFFFF0); return b; }, SEC_E_INVALID_TOKEN},
        {"NT response shorter than a blob", [](Bytes b) { putU16(b, 20, 30); return b; }, SEC_E_LOGON_DENIED},
        {"MIC announced, payload over it", [](Bytes b) { putU32(b, 40, 72); return b; }, SEC_E_LOGON_DENIED},
        {"NEGOTIATE type where AUTHENTICATE expected, cut", [](Bytes b) { b[8] = 1; b.resize(12); return b; },
         SEC_E_INVALID_TOKEN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NtlmTestClient client(alice());
        // The hook replaces the whole AUTHENTICATE with the row's version.
        EXPECT_EQ(logon(client, L"NTLM", 0, [&](Bytes& b) { b = row.make(b); }), row.expected);
    }
}

// Four buffers as an RPC PDU: read-only header, body, read-only trailer,
// signature.
struct Pdu {
    // A 24-byte header and an 8-byte trailer of fixed bytes, and a 16-byte signature slot.
    Bytes header = Bytes(24, 0x05);
    Bytes body;
    Bytes trailer = {0x0a, 0x05, 0, 0, 0, 0, 0, 0};
    std::array<std::uint8_t, 16> sig{};
    SecBuffer buffers[4];
    SecBufferDesc desc{4, buffers};

    // The given flag goes on the header and trailer only; the body is always plain data and is the
    // only buffer that sealing changes.
    explicit Pdu(const std::string& text, std::uint32_t headerFlag = SECBUFFER_READONLY) : body(text.begin(), text.end()) {
        buffers[0] = {24, SECBUFFER_DATA | headerFlag, header.data()};
        buffers[1] = {static_cast<std::uint32_t>(body.size()), SECBUFFER_DATA, body.data()};
        buffers[2] = {8, SECBUFFER_DATA | headerFlag, trailer.data()};
        buffers[3] = {16, SECBUFFER_TOKEN, sig.data()};
    }
    // The descriptors point into this object's own members, so a copy would point at the
    // original's bytes; deleting the copy constructor also removes the implicit move.
    Pdu(const Pdu&) = delete;
    std::string text() const { return std::string(body.begin(), body.end()); }
};

TEST_F(SecPkg, SignAndSealBothWaysWithSequenceNumbers) {
    auto o = alice();
    o.negotiateFlags = kFreeRdpHttpFlags;
    NtlmTestClient client(o);
    ASSERT_EQ(logon(client, L"NTLM", ASC_REQ_INTEGRITY | ASC_REQ_CONFIDENTIALITY), SEC_E_OK);
    // Each round sends a signed and a sealed request from the client, then a signed and a sealed
    // answer from the package.
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The sequence number a caller passes is not used (here: 100 + i).
        Pdu in("request " + std::to_string(i));
        ASSERT_EQ(client.makeSignature(&in.desc), SEC_E_OK);
        // The package ignores the 100 + i and keeps its own count.
        EXPECT_EQ(VerifySignature(&ctx, &in.desc, 100 + i, nullptr), SEC_E_OK);

        Pdu sealedIn("sealed request " + std::to_string(i));
        ASSERT_EQ(client.encrypt(&sealedIn.desc), SEC_E_OK);
        EXPECT_NE(sealedIn.text(), "sealed request " + std::to_string(i));
        // The 7 is ignored as well.
        ASSERT_EQ(DecryptMessage(&ctx, &sealedIn.desc, 7, nullptr), SEC_E_OK);
        EXPECT_EQ(sealedIn.text(), "sealed request " + std::to_string(i));

        Pdu out("response " + std::to_string(i));
        ASSERT_EQ(MakeSignature(&ctx, 0, &out.desc, 0), SEC_E_OK);
        EXPECT_EQ(client.verifySignature(&out.desc), SEC_E_OK);
        // Signature layout, all little-endian: version, then 8 bytes, then the sequence number at
        // offset 12.
        ByteReader sig(out.sig.data(), 16);
        std::uint32_t version = 0, seq = 0;
        sig.readU32LE(version);
        sig.skip(8);
        sig.readU32LE(seq);
        EXPECT_EQ(version, 1u);
        // Worked: in round 0 the signature takes number 0 and the sealed answer 1; round 1 signs
        // with 2, so the signed answer of round i carries 2i.
        EXPECT_EQ(seq, 2 * i);  // one counter per direction, shared by signing and sealing

        Pdu sealedOut("sealed response " + std::to_string(i));
        ASSERT_EQ(EncryptMessage(&ctx, 0, &sealedOut.desc, 0), SEC_E_OK);
        ASSERT_EQ(client.decrypt(&sealedOut.desc), SEC_E_OK);
        EXPECT_EQ(sealedOut.text(), "sealed response " + std::to_string(i));
    }
}

TEST_F(SecPkg, ReplayedReorderedOrAlteredMessagesFail) {
    NtlmTestClient client(alice());
    ASSERT_EQ(logon(client, L"NTLM", ASC_REQ_INTEGRITY), SEC_E_OK);
    Pdu m0("first"), m1("second");
    ASSERT_EQ(client.makeSignature(&m0.desc), SEC_E_OK);
    ASSERT_EQ(client.makeSignature(&m1.desc), SEC_E_OK);
    // Reordered: the second arrives first. A failed check changes nothing,
    // so the messages still verify in their order.
    EXPECT_EQ(VerifySignature(&ctx, &m1.desc, 0, nullptr), SEC_E_OUT_OF_SEQUENCE);
    EXPECT_EQ(VerifySignature(&ctx, &m0.desc, 0, nullptr), SEC_E_OK);
    EXPECT_EQ(VerifySignature(&ctx, &m0.desc, 0, nullptr), SEC_E_OUT_OF_SEQUENCE);  // replayed
    m1.body[0] ^= 1;
    EXPECT_EQ(VerifySignature(&ctx, &m1.desc, 0, nullptr), SEC_E_MESSAGE_ALTERED);
    m1.body[0] ^= 1;
    m1.header[2] ^= 1;  // read-only buffers are covered too
    EXPECT_EQ(VerifySignature(&ctx, &m1.desc, 0, nullptr), SEC_E_MESSAGE_ALTERED);
    m1.header[2] ^= 1;
    EXPECT_EQ(VerifySignature(&ctx, &m1.desc, 0, nullptr), SEC_E_OK);
}

TEST_F(SecPkg, ReadOnlyBuffersAreSignedButNotEncrypted) {
    auto o = alice();
    o.negotiateFlags = kFreeRdpHttpFlags;
    NtlmTestClient client(o);
    ASSERT_EQ(logon(client), SEC_E_OK);
    // Both read-only flags must behave the same: covered by the checksum and left as clear text.
    for (std::uint32_t flag : {SECBUFFER_READONLY, SECBUFFER_READONLY_WITH_CHECKSUM}) {
        SCOPED_TRACE(flag);
        Pdu pdu("stub data", flag);
        // Copies of the clear parts, to compare with after sealing.
        const Bytes header = pdu.header, trailer = pdu.trailer;
        ASSERT_EQ(EncryptMessage(&ctx, 0, &pdu.desc, 0), SEC_E_OK);
        EXPECT_EQ(pdu.header, header);
        EXPECT_EQ(pdu.trailer, trailer);
        EXPECT_NE(pdu.text(), "stub data");
        // Altering the clear header breaks the checksum; the failed check
        // leaves the sealed body as it was, so the intact one then opens.
        pdu.header[0] ^= 0x80;
        const Bytes sealed = pdu.body;
        // The failed unseal must leave the body sealed, or the retry below could not succeed.
        EXPECT_EQ(client.decrypt(&pdu.desc), SEC_E_MESSAGE_ALTERED);
        EXPECT_EQ(pdu.body, sealed);
        pdu.header[0] ^= 0x80;
        ASSERT_EQ(client.decrypt(&pdu.desc), SEC_E_OK);
        EXPECT_EQ(pdu.text(), "stub data");
    }
}

// One thread signs and seals answers while another verifies and unseals
// requests on the same context, as the gateway's writers and its IN channel
// do: each direction keeps its own key stream and sequence numbers, so every
// message opens at the client (and the client's at the context) in order.
TEST_F(SecPkg, BothDirectionsOfOneContextAtOnce) {
    auto o = alice();
    o.negotiateFlags = kFreeRdpHttpFlags;
    NtlmTestClient client(o);
    ASSERT_EQ(logon(client, L"NTLM", ASC_REQ_INTEGRITY | ASC_REQ_CONFIDENTIALITY), SEC_E_OK);
    // 400 messages each way; the sending thread seals the odd ones and the receiving thread seals
    // every third one.
    constexpr std::uint32_t kEach = 400;
    // Bodies of 1 to ~4 KiB, so that the two directions overlap.
    const auto textOf = [](const char* what, std::uint32_t i) {
        // Worked: for i = 1 the text is the prefix, "1" and 38 letters b; the repeated part runs
        // from 1 to 4000 characters.
        return what + std::to_string(i) + std::string(1 + (i * 37) % 4000, static_cast<char>('a' + i % 26));
    };
    std::atomic<std::uint32_t> sendFailures{0}, receiveFailures{0};
    std::thread sending([&] {
        for (std::uint32_t i = 0; i < kEach; ++i) {
            const bool seal = i % 2 == 1;
            const std::string text = textOf("answer ", i);
            Pdu pdu(text);
            const auto st = seal ? EncryptMessage(&ctx, 0, &pdu.desc, 0) : MakeSignature(&ctx, 0, &pdu.desc, 0);
            ByteReader sig(pdu.sig.data(), 16);
            std::uint32_t seq = 0;
            // Skips the version and the 8 bytes before the sequence number.
            sig.skip(12);
            sig.readU32LE(seq);
            const auto opened = seal ? client.decrypt(&pdu.desc) : client.verifySignature(&pdu.desc);
            // seq must equal i because this thread alone uses the outbound counter, and each
            // message, signed or sealed, takes one number.
            if (st != SEC_E_OK || opened != SEC_E_OK || seq != i || pdu.text() != text) ++sendFailures;
        }
    });
    std::thread receiving([&] {
        for (std::uint32_t i = 0; i < kEach; ++i) {
            const bool seal = i % 3 == 0;
            const std::string text = textOf("request ", i);
            Pdu pdu(text);
            const auto made = seal ? client.encrypt(&pdu.desc) : client.makeSignature(&pdu.desc);
            // These inbound checks run on the context while the other thread uses its outbound
            // side; the sequence argument is ignored.
            const auto st =
                seal ? DecryptMessage(&ctx, &pdu.desc, 0, nullptr) : VerifySignature(&ctx, &pdu.desc, 0, nullptr);
            if (made != SEC_E_OK || st != SEC_E_OK || pdu.text() != text) ++receiveFailures;
        }
    });
    sending.join();
    receiving.join();
    // Failures are counted inside the threads rather than asserted there, and checked only after
    // both threads have joined.
    EXPECT_EQ(sendFailures, 0u);
    EXPECT_EQ(receiveFailures, 0u);
    // Both counters went on in step: the next message of each direction is the next number.
    Pdu last("after");
    // After 400 answers and 400 requests, both sides still agree on the next number in each
    // direction.
    ASSERT_EQ(MakeSignature(&ctx, 0, &last.desc, 0), SEC_E_OK);
    EXPECT_EQ(client.verifySignature(&last.desc), SEC_E_OK);
    Pdu next("next request");
    ASSERT_EQ(client.makeSignature(&next.desc), SEC_E_OK);
    EXPECT_EQ(VerifySignature(&ctx, &next.desc, 0, nullptr), SEC_E_OK);
}

TEST_F(SecPkg, CallsOnIncompleteOrMissingContexts) {
    Pdu pdu("x");
    CtxtHandle none;
    // A default handle names no context.
    EXPECT_EQ(MakeSignature(&none, 0, &pdu.desc, 0), SEC_E_INVALID_HANDLE);
    ASSERT_EQ(AcquireCredentialsHandle(L"Negotiate", SECPKG_CRED_BOTH, &cred), SEC_E_OK);
    Bytes out;
    NtlmTestClient client(alice());
    // After the first leg the context is still in its handshake, so the message calls and the name
    // query must refuse it.
    ASSERT_EQ(step(cred, ctx, client.firstToken(), out), SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(MakeSignature(&ctx, 0, &pdu.desc, 0), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(DecryptMessage(&ctx, &pdu.desc, 0, nullptr), SEC_E_INVALID_HANDLE);
    SecPkgContext_Names names;
    EXPECT_EQ(QueryContextAttributes(&ctx, SECPKG_ATTR_NAMES, &names), SEC_E_INVALID_HANDLE);
    // Deleting a half-done context succeeds and clears the handle.
    EXPECT_EQ(DeleteSecurityContext(&ctx), SEC_E_OK);
    EXPECT_FALSE(ctx);
    // Kerberos is not offered as a package. NTLM credentials cannot be outbound only, though
    // SECPKG_CRED_BOTH was accepted above.
    EXPECT_EQ(AcquireCredentialsHandle(L"Kerberos", SECPKG_CRED_INBOUND, &cred), SEC_E_SECPKG_NOT_FOUND);
    EXPECT_EQ(AcquireCredentialsHandle(L"NTLM", SECPKG_CRED_OUTBOUND, &cred), SEC_E_UNKNOWN_CREDENTIALS);
}

// The RPC caller hands in a fixed 1024-byte output buffer, asks for
// integrity, and passes the peer address around the call.
TEST_F(SecPkg, RpcStyleCallerBuffersAndPeerAddress) {
    ASSERT_EQ(AcquireCredentialsHandle(L"Negotiate", SECPKG_CRED_BOTH, &cred), SEC_E_OK);
    auto o = alice();
    o.negotiateFlags = kFreeRdpRpcFlags;
    NtlmTestClient client(o);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(50000);
    inet_pton(AF_INET, "192.0.2.7", &peer.sin_addr);
    void* callContext = nullptr;
    // The peer address is attached to a call context before the handshake and released with
    // SeciFreeCallContext after it.
    ASSERT_EQ(SeciAllocateAndSetIPAddress(reinterpret_cast<sockaddr*>(&peer), sizeof peer, &callContext), SEC_E_OK);
    EXPECT_NE(callContext, nullptr);

    std::vector<std::uint8_t> buffer(1024);
    // Each leg writes into the caller's fixed buffer: size sets how much of it the package may
    // use, and cbBuffer comes back as the length written.
    auto rpcStep = [&](const Bytes& in, std::uint32_t size) {
        SecBuffer inBuf{static_cast<std::uint32_t>(in.size()), SECBUFFER_TOKEN, const_cast<std::uint8_t*>(in.data())};
        SecBuffer outBuf{size, SECBUFFER_TOKEN, buffer.data()};
        SecBufferDesc inDesc{1, &inBuf}, outDesc{1, &outBuf};
        std::uint32_t attrs = 0;
        const auto st = AcceptSecurityContext(&cred, ctx ? &ctx : nullptr, &inDesc, ASC_REQ_INTEGRITY,
                                              SECURITY_NATIVE_DREP, &ctx, &outDesc, &attrs);
        return std::make_pair(st, Bytes(buffer.begin(), buffer.begin() + outBuf.cbBuffer));
    };
    // 16 bytes cannot hold the CHALLENGE, so the leg fails and leaves no context behind, and the
    // same first token can then be sent again.
    EXPECT_EQ(rpcStep(client.firstToken(), 16).first, SEC_E_BUFFER_TOO_SMALL);
    EXPECT_FALSE(ctx);
    auto [st, challenge] = rpcStep(client.firstToken(), 1024);
    ASSERT_EQ(st, SEC_I_CONTINUE_NEEDED);
    const auto auth = client.nextToken(challenge);
    ASSERT_TRUE(auth);
    auto [st2, none] = rpcStep(*auth, 1024);
    EXPECT_EQ(st2, SEC_E_OK);
    // The last leg accepts the AUTHENTICATE and writes no token.
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(SeciFreeCallContext(), SEC_E_OK);

    // The first request after the handshake is sequence 0 on both sides.
    Pdu request("TsProxyCreateTunnel");
    ASSERT_EQ(client.makeSignature(&request.desc), SEC_E_OK);
    // The 2 passed here is ignored by the package.
    EXPECT_EQ(VerifySignature(&ctx, &request.desc, 2, nullptr), SEC_E_OK);
    Pdu response("answer");
    ASSERT_EQ(MakeSignature(&ctx, 0, &response.desc, 0), SEC_E_OK);
    EXPECT_EQ(client.verifySignature(&response.desc), SEC_E_OK);
}

// What FreeRDP 2's NTLM client needs of our CHALLENGE: KEY_EXCH, ESS and 128
// set (never LM_KEY or 56), TargetInfo ending in MsvAvEOL, and the layout
// header, TargetName, TargetInfo with nothing after.
TEST_F(SecPkg, ChallengeFitsFreeRdp) {
    for (std::uint32_t flags : {kFreeRdpRpcFlags, kFreeRdpHttpFlags}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(AcquireCredentialsHandle(L"Negotiate", SECPKG_CRED_INBOUND, &cred), SEC_E_OK);
        ctx = {};
        Bytes challenge;
        const auto negotiate = ntlm::buildNegotiate(flags);
        // For both flag sets, the NEGOTIATE the package must answer is 40 bytes.
        ASSERT_EQ(negotiate.size(), 40u);
        ASSERT_EQ(step(cred, ctx, negotiate, challenge), SEC_I_CONTINUE_NEEDED);
        ntlm::ChallengeMessage c;
        ASSERT_TRUE(ntlm::parseChallenge(challenge.data(), challenge.size(), c));
        using namespace ntlm;
        for (std::uint32_t needed : {NTLMSSP_NEGOTIATE_KEY_EXCH, NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY,
                                     NTLMSSP_NEGOTIATE_128, NTLMSSP_NEGOTIATE_SIGN, NTLMSSP_NEGOTIATE_UNICODE,
                                     NTLMSSP_NEGOTIATE_TARGET_INFO, NTLMSSP_NEGOTIATE_VERSION, NTLMSSP_NEGOTIATE_NTLM,
                                     NTLMSSP_NEGOTIATE_ALWAYS_SIGN})
            EXPECT_EQ(c.flags & needed, needed) << std::hex << needed;
        // LM_KEY, 56 and OEM must be clear in every CHALLENGE.
        EXPECT_EQ(c.flags & (NTLMSSP_NEGOTIATE_LM_KEY | NTLMSSP_NEGOTIATE_56 | NTLM_NEGOTIATE_OEM), 0u);
        // Sealing is offered only when the client asked for it.
        EXPECT_EQ((c.flags & NTLMSSP_NEGOTIATE_SEAL) != 0, (flags & NTLMSSP_NEGOTIATE_SEAL) != 0);

        ByteReader r(challenge);
        std::uint16_t nameLen = 0, infoLen = 0;
        std::uint32_t nameOff = 0, infoOff = 0;
        // TargetName's descriptor sits at 12 and TargetInfo's at 40: a 16-bit length, 2 skipped
        // bytes, then a 32-bit offset.
        r.seek(12);
        r.readU16LE(nameLen);
        r.skip(2);
        r.readU32LE(nameOff);
        r.seek(40);
        r.readU16LE(infoLen);
        r.skip(2);
        r.readU32LE(infoOff);
        // Worked: with a 20-byte name, TargetInfo starts at 76 and the message ends at 76 plus its
        // length, leaving nothing after it.
        EXPECT_EQ(nameOff, 56u);
        EXPECT_EQ(infoOff, 56u + nameLen);
        EXPECT_EQ(challenge.size(), 56u + nameLen + infoLen);
        EXPECT_EQ(hex(challenge.data() + challenge.size() - 4, 4), "00000000");  // MsvAvEOL

        AvList avs;
        ASSERT_TRUE(parseAvList(ByteReader(c.targetInfo), avs));
        for (std::uint16_t id : {MsvAvNbDomainName, MsvAvNbComputerName, MsvAvDnsDomainName, MsvAvDnsComputerName,
                                 MsvAvTimestamp})
            EXPECT_NE(findAv(avs, id), nullptr) << id;
        // No MsvAvFlags pair is sent.
        EXPECT_EQ(findAv(avs, MsvAvFlags), nullptr);
        // The NetBIOS computer name pair carries the computer's name in UTF-16LE.
        EXPECT_EQ(fromUtf16le(findAv(avs, MsvAvNbComputerName)->value), fromUtf8(computerName()));
    }
}

struct SpnegoRow {
    const char* what;
    bool kerberosFirst;
    bool mechListMic;
};

TEST_F(SecPkg, SpnegoWrappedExchangeUnderNegotiate) {
    // Three SPNEGO shapes under Negotiate; with Kerberos listed first, the NEGOTIATE arrives in a
    // later token rather than in the first.
    const SpnegoRow rows[] = {
        {"NTLM first, with mechListMIC", false, true},
        {"NTLM first, without mechListMIC", false, false},
        {"Kerberos first: the NEGOTIATE follows in a NegTokenResp", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto o = alice();
        o.spnego = true;
        o.spnegoKerberosFirst = row.kerberosFirst;
        o.sendMechListMic = row.mechListMic;
        NtlmTestClient client(o);
        // logon keeps stepping until the handshake ends, so the extra SPNEGO legs need no special
        // handling here.
        ASSERT_EQ(logon(client, L"Negotiate"), SEC_E_OK);
        SecPkgContext_Names names;
        ASSERT_EQ(QueryContextAttributes(&ctx, SECPKG_ATTR_NAMES, &names), SEC_E_OK);
        EXPECT_EQ(names.sUserName, fromUtf8(computerName()) + L"\\alice");
        // The mechListMIC left both key streams and counters fresh.
        Pdu in("after spnego");
        ASSERT_EQ(client.makeSignature(&in.desc), SEC_E_OK);
        EXPECT_EQ(VerifySignature(&ctx, &in.desc, 0, nullptr), SEC_E_OK);
        Pdu out("answer");
        ASSERT_EQ(MakeSignature(&ctx, 0, &out.desc, 0), SEC_E_OK);
        EXPECT_EQ(client.verifySignature(&out.desc), SEC_E_OK);
    }
}

TEST_F(SecPkg, RawNtlmUnderNegotiateAndSpnegoRefusals) {
    NtlmTestClient raw(alice());
    // Under Negotiate, an NTLM NEGOTIATE without SPNEGO wrapping is accepted too.
    EXPECT_EQ(logon(raw, L"Negotiate"), SEC_E_OK);

    auto o = alice();
    o.spnego = true;
    NtlmTestClient tampered(o);
    int legs = 0;
    // Flip a checksum byte of the client's mechListMIC (near the end of its token).
    EXPECT_EQ(logon(tampered, L"Negotiate", 0, [&](Bytes& b) { if (++legs == 1) b[b.size() - 5] ^= 1; }),
              SEC_E_LOGON_DENIED);

    // A copy of the SPNEGO options with a wrong password, built in place by a lambda that is
    // called at once.
    NtlmTestClient wrongPassword([&] {
        auto w = o;
        w.password = L"nope";
        return w;
    }());
    EXPECT_EQ(logon(wrongPassword, L"Negotiate"), SEC_E_LOGON_DENIED);

    ASSERT_EQ(AcquireCredentialsHandle(L"Negotiate", SECPKG_CRED_INBOUND, &cred), SEC_E_OK);
    // The only mechanism in the first row's NegTokenInit, so that token lists no NTLM.
    const spnego::Bytes kerberos = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    // Each row breaks the client's first SPNEGO token. Byte 1 is the outer DER length: 0x7f claims
    // more bytes than exist, and 0x84 announces a four-byte long-form length starting with 0xff.
    const MalformedRow rows[] = {
        {"no NTLM among the mechanisms", [&](Bytes) { return spnego::buildNegTokenInit({kerberos}, Bytes{1, 2}); },
         SEC_E_INVALID_TOKEN},
        {"NegTokenInit cut short", [](Bytes b) { b.resize(b.size() - 5); return b; }, SEC_E_INVALID_TOKEN},
        {"length beyond the token", [](Bytes b) { b[1] = 0x7f; return b; }, SEC_E_INVALID_TOKEN},
        {"huge long-form length", [](Bytes b) { b[1] = 0x84; b[2] = 0xff; return b; }, SEC_E_INVALID_TOKEN},
        {"not SPNEGO", [](Bytes) { return Bytes{0x30, 0x00}; }, SEC_E_INVALID_TOKEN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row runs on a fresh context with the same credential.
        ctx = {};
        auto c = alice();
        c.spnego = true;
        NtlmTestClient client(c);
        Bytes out;
        EXPECT_EQ(step(cred, ctx, row.make(client.firstToken()), out), row.expected);
    }
}

}  // namespace
}  // namespace kwq::platform
