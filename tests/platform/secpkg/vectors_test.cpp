// Published NTLM test vectors (MS-NLMP 4.2), the Chromium MIC cross-check and
// SPNEGO encodings, reproduced byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/accounts/ntcrypto.h"
#include "platform/secpkg/ntlmacceptor.h"
#include "platform/secpkg/ntlmmessages.h"
#include "platform/secpkg/ntlmsession.h"
#include "platform/secpkg/securitycontext.h"
#include "platform/secpkg/spnego.h"
#include "testutil/accountstore.h"
#include "testutil/hex.h"
#include "testutil/tempdir.h"

namespace kwq::platform::ntlm {
namespace {

using testutil::hex;
using testutil::unhex;

// MS-NLMP 4.2.1 common values.
const std::array<std::uint8_t, 8> kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// The AV pair list the parsed CHALLENGE must carry; the same bytes also appear verbatim in the
// middle of kTemp424.
const char* kTargetInfo424 = "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000";
// The client blob the NTLMv2 proof is computed over; it must be 68 bytes, which the test checks
// before using it.
const char* kTemp424 =
    "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000"
    "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000"
    "00000000";
// These flags are shared by the AUTHENTICATE vector, the key derivation and every session below,
// because sessions built from other flags would derive other keys.
const std::uint32_t kAuthenticateFlags424 = 0xe2888235;

const char* kChallenge4243 =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef"
    "00000000000000002400240044000000060070170000000f5300650072007600"
    "6500720002000c0044006f006d00610069006e0001000c005300650072007600"
    "6500720000000000";
// Its encrypted session key and NT response must match the values derived in
// NtlmV2Response_MS_NLMP_4_2_4.
const char* kAuthenticate4243 =
    "4e544c4d5353500003000000180018006c00000054005400840000000c000c00"
    "480000000800080054000000100010005c00000010001000d8000000358288e2"
    "0501280a0000000f44006f006d00610069006e00550073006500720043004f00"
    "4d005000550054004500520086c35097ac9cec102554764a57cccc19aaaaaaaa"
    "aaaaaaaa68cd0ab851e51c96aabc927bebef6a1c010100000000000000000000"
    "00000000aaaaaaaaaaaaaaaa0000000002000c0044006f006d00610069006e00"
    "01000c005300650072007600650072000000000000000000c5dad2544fc97990"
    "94ce1ce90bc9d03e";

// Only the first 16 bytes are copied, so h must hold at least 32 hex digits.
Digest16 digest(const std::string& h) {
    const auto b = unhex(h);
    Digest16 d{};
    std::memcpy(d.data(), b.data(), d.size());
    return d;
}

// Every session test starts from this exported session key, the same value that the key exchange
// recovers.
Digest16 exported424() { return digest("55555555555555555555555555555555"); }

TEST(NtlmVectors, NtHashOfPassword_MS_NLMP_4_2_2_1_2) {
    EXPECT_EQ(hex(ntcrypto::ntHash(L"Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
}

TEST(NtlmVectors, NtlmV2Response_MS_NLMP_4_2_4) {
    const auto ntHash = ntcrypto::ntHash(L"Password");
    // The response key is checked first, so a failure further down points at the proof or the key
    // step rather than this one.
    const auto responseKey = ntowfv2(ntHash, L"User", L"Domain");
    EXPECT_EQ(hex(responseKey), "0c868a403bfd7a93a3001ef22ef02e3f");  // 4.2.4.1.1
    const auto temp = unhex(kTemp424);
    ASSERT_EQ(temp.size(), 68u);  // 4.2.4.1.3
    const auto proof = ntProofStr(responseKey, kServerChallenge, temp);
    EXPECT_EQ(hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");  // 4.2.4.2.2
    // The session base key is HMAC-MD5 keyed with responseKey over the proof.
    const auto sbk = sessionBaseKey(responseKey, proof);
    EXPECT_EQ(hex(sbk), "8de40ccadbc14a82f15cb0ad0de95ca3");  // 4.2.4.1.2
    // 4.2.4.2.3: key exchange; the server recovers the random session key.
    const auto ersk = ntcrypto::rc4Once(sbk, unhex("55555555555555555555555555555555"));
    EXPECT_EQ(hex(ersk), "c5dad2544fc9799094ce1ce90bc9d03e");
    EXPECT_EQ(hex(ntcrypto::rc4Once(sbk, ersk)), "55555555555555555555555555555555");
    // 4.2.4.2.1 LMv2 response.
    const std::array<std::uint8_t, 8> cc = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    // The LMv2 response is HMAC-MD5 over the server challenge followed by the 8-byte client
    // challenge cc.
    EXPECT_EQ(hex(ntcrypto::hmacMd5(responseKey, {kServerChallenge, cc})), "86c35097ac9cec102554764a57cccc19");
}

TEST(NtlmVectors, SigningAndSealingKeys_MS_NLMP_4_2_4_4) {
    // All four directional keys are derived from the exported key and the flags alone.
    const auto keys = deriveSessionKeys(exported424(), kAuthenticateFlags424);
    EXPECT_EQ(hex(keys.clientSealing), "59f600973cc4960a25480a7c196e4c58");
    EXPECT_EQ(hex(keys.clientSigning), "4788dc861b4782f35d43fd98fe1a2d39");
    // The server-to-client keys of the same session (recomputed, reference 6.5).
    EXPECT_EQ(hex(keys.serverSigning), "d04d6f10741041d1d246d64188d7a8ad");
    EXPECT_EQ(hex(keys.serverSealing), "9355f3a957c1583d25c4c2f11e40390e");
}

// Each message's checksum starts from a copy of its direction's keyed HMAC:
// a copy goes on from where the original stood, and neither disturbs the
// other (RFC 2202 test case 2).
TEST(NtlmVectors, KeyedHmacMd5CopiesGoOnFromTheirOriginal_RFC_2202) {
    // Views a C string's characters, without its terminating zero, as bytes.
    const auto span = [](const char* text) {
        return ntcrypto::ConstSpan(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    };
    const std::string expected = "750c783e6ab0b503eaa86e310a5db738";
    // keyed holds the HMAC state after the key only; every message works on a copy of it.
    const ntcrypto::HmacMd5 keyed(span("Jefe"));
    // Two rounds show that finishing a copy leaves keyed unchanged for the next message.
    for (int message = 0; message < 2; ++message) {
        SCOPED_TRACE(message);
        ntcrypto::HmacMd5 whole(keyed);
        whole.update(span("what do ya want for nothing?"));
        EXPECT_EQ(hex(whole.final()), expected);
    }
    ntcrypto::HmacMd5 half(keyed);
    half.update(span("what do ya "));
    // rest branches from half in mid-message. Both must reach the same digest, which holds only if
    // the copies share no mutable state.
    ntcrypto::HmacMd5 rest(half);
    rest.update(span("want for nothing?"));
    EXPECT_EQ(hex(rest.final()), expected);
    half.update(span("want for nothing?"));
    EXPECT_EQ(hex(half.final()), expected);
}

TEST(NtlmVectors, GssWrapExSealAndSignature_MS_NLMP_4_2_4_4) {
    // encrypt seals the DATA buffer in place and writes the 16-byte signature into the TOKEN
    // buffer.
    NtlmSession client(NtlmSession::Role::Client, exported424(), kAuthenticateFlags424);
    auto data = unhex("50006c00610069006e007400650078007400");  // "Plaintext"
    std::array<std::uint8_t, 16> sig{};
    SecBuffer buffers[2] = {{static_cast<std::uint32_t>(data.size()), SECBUFFER_DATA, data.data()},
                            {16, SECBUFFER_TOKEN, sig.data()}};
    SecBufferDesc desc{2, buffers};
    ASSERT_EQ(client.encrypt(&desc), SEC_E_OK);
    EXPECT_EQ(hex(data), "54e50165bf1936dc996020c1811b0f06fb5f");
    EXPECT_EQ(hex(sig), "010000007fb38ec5c55d497600000000");

    // A server session built from the same key and flags receives with the client-to-server keys,
    // so it unseals the buffer in place back to the plaintext.
    NtlmSession server(NtlmSession::Role::Server, exported424(), kAuthenticateFlags424);
    ASSERT_EQ(server.decrypt(&desc), SEC_E_OK);
    EXPECT_EQ(hex(data), "50006c00610069006e007400650078007400");
}

TEST(NtlmVectors, MessagesOfMS_NLMP_4_2_4_3_Parse) {
    const auto chal = unhex(kChallenge4243);
    ChallengeMessage c;
    ASSERT_TRUE(parseChallenge(chal.data(), chal.size(), c));
    EXPECT_EQ(c.flags, 0xe28a8233u);
    EXPECT_EQ(c.serverChallenge, kServerChallenge);
    EXPECT_EQ(hex(c.targetInfo), kTargetInfo424);
    EXPECT_EQ(hex(c.targetName), "530065007200760065007200");

    const auto authBytes = unhex(kAuthenticate4243);
    AuthenticateMessage a;
    ASSERT_TRUE(parseAuthenticate(authBytes.data(), authBytes.size(), a));
    EXPECT_EQ(a.flags, kAuthenticateFlags424);
    EXPECT_EQ(hex(a.user), "5500730065007200");
    EXPECT_EQ(hex(a.domain), "44006f006d00610069006e00");
    // 84 bytes: the 16-byte proof followed by the 68-byte blob of kTemp424.
    EXPECT_EQ(a.ntResponse.size(), 84u);
    EXPECT_EQ(hex(a.encryptedRandomSessionKey), "c5dad2544fc9799094ce1ce90bc9d03e");
}

// The acceptor takes the published AUTHENTICATE of MS-NLMP 4.2.4.3 for an
// account Domain\User with password "Password", recovers the exported
// session key 55..55 by key exchange and then opens the GSS_WrapEx message
// of MS-NLMP 4.2.4.4.
TEST(NtlmVectors, AcceptorTakesPublishedAuthenticate_MS_NLMP_4_2_4_3) {
    testutil::TempDir dir;
    const auto file = dir.path() / "accounts";
    std::ofstream(file) << testutil::accountLine("Domain\\User", L"Password");
    AcceptorOptions options;
    options.accounts = std::make_shared<AccountStore>(file);
    // A fixed challenge and fileTimeNow pinned at zero make the CHALLENGE deterministic, so the
    // prebuilt AUTHENTICATE, computed for this challenge, can verify.
    options.serverChallenge = [] { return kServerChallenge; };
    options.fileTimeNow = [] { return std::uint64_t{0}; };
    options.nbComputerName = L"Server";
    options.nbDomainName = L"Domain";
    NtlmAcceptor acceptor(options);

    Bytes out;
    const auto negotiate = buildNegotiate(kAuthenticateFlags424);
    // A NEGOTIATE built with the vector's flags gets a CHALLENGE back and CONTINUE_NEEDED.
    ASSERT_EQ(acceptor.step(negotiate.data(), negotiate.size(), out), SEC_I_CONTINUE_NEEDED);
    ChallengeMessage c;
    ASSERT_TRUE(parseChallenge(out.data(), out.size(), c));
    EXPECT_EQ(c.serverChallenge, kServerChallenge);

    const auto auth = unhex(kAuthenticate4243);
    // The AUTHENTICATE completes the logon with no further token; the password comes from the
    // account file written above.
    ASSERT_EQ(acceptor.step(auth.data(), auth.size(), out), SEC_E_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(acceptor.accessToken()->qualifiedName(), L"Domain\\User");

    auto data = unhex("54e50165bf1936dc996020c1811b0f06fb5f");
    auto sig = unhex("010000007fb38ec5c55d497600000000");
    SecBuffer buffers[2] = {{static_cast<std::uint32_t>(data.size()), SECBUFFER_DATA, data.data()},
                            {16, SECBUFFER_TOKEN, sig.data()}};
    SecBufferDesc desc{2, buffers};
    // Decrypting the message sealed in GssWrapExSealAndSignature proves that the recovered session
    // key equals exported424().
    ASSERT_EQ(acceptor.session()->decrypt(&desc), SEC_E_OK);
    EXPECT_EQ(hex(data), "50006c00610069006e007400650078007400");
}

// Chromium net/ntlm test data: an AUTHENTICATE with a MIC over the 32-byte
// NEGOTIATE, the MS-NLMP 4.2.4.3 CHALLENGE and itself (no key exchange, so
// the MIC key is the session base key).
TEST(NtlmVectors, MicOverTheThreeMessages_Chromium) {
    const auto negotiate = unhex("4e544c4d53535000010000000782080000000000200000000000000020000000");
    const auto challenge = unhex(kChallenge4243);
    const auto authenticate = unhex(
        "4e544c4d535350000300000018001800580000008a008a00700000000c000c00"
        "fa0000000800080006010000100010000e010000000000005800000003820800"
        "0000000000000000f7361633f0ad9bdf4a7c421bc6b824a30000000000000000"
        "000000000000000000000000000000008c0260dbef690662af9c42d50782d2ed"
        "0101000000000000800bc8fd00d4d201aaaaaaaaaaaaaaaa0000000002000c00"
        "44006f006d00610069006e0001000c0053006500720076006500720006000400"
        "020000000a0010006586e99d81c2fc984e47172fd4dd03100900160048005400"
        "540050002f00530065007200760065007200000000000000000044006f006d00"
        "610069006e00550073006500720043004f004d0050005500540045005200");
    AuthenticateMessage a;
    ASSERT_TRUE(parseAuthenticate(authenticate.data(), authenticate.size(), a));
    const auto responseKey = ntowfv2(ntcrypto::ntHash(L"Password"), L"User", L"Domain");
    // An NTLMv2 response starts with the 16-byte proof; the proof is computed over the remainder.
    const ntcrypto::ConstSpan temp(a.ntResponse.data() + 16, a.ntResponse.size() - 16);
    const auto proof = ntProofStr(responseKey, kServerChallenge, temp);
    EXPECT_EQ(hex(proof), "8c0260dbef690662af9c42d50782d2ed");
    const auto sbk = sessionBaseKey(responseKey, proof);
    EXPECT_EQ(hex(sbk), "623dbd071be7a530b6a95c2eb4982470");
    // computeMic is given the AUTHENTICATE as it was sent, with its MIC field included.
    EXPECT_EQ(hex(computeMic(sbk, negotiate, challenge, authenticate)), "f7361633f0ad9bdf4a7c421bc6b824a3");
    // The client's AV list announces the MIC.
    AvList avs;
    ByteReader all(a.ntResponse);
    ByteReader list;
    // The AV pairs begin 44 bytes in: the 16-byte proof plus the 28-byte fixed header of the
    // client blob.
    ASSERT_TRUE(all.sub(44, a.ntResponse.size() - 44, list));
    ASSERT_TRUE(parseAvList(list, avs));
    ASSERT_NE(findAv(avs, MsvAvFlags), nullptr);
    EXPECT_EQ(hex(findAv(avs, MsvAvFlags)->value), "02000000");
}

// mechListMIC and DCE/RPC PDUs of the MS-NLMP 4.2.4 session (reference
// section 6.9, recomputed independently; fresh handles, counters at 0).
TEST(NtlmVectors, MechListMicOfTheSession) {
    // The DER mechanism list; the same bytes appear as mechTypesDer in the NegTokenInit parsed
    // below.
    const auto mechTypes = unhex("300c060a2b06010401823702020a");
    NtlmSession client(NtlmSession::Role::Client, exported424(), kAuthenticateFlags424);
    NtlmSession server(NtlmSession::Role::Server, exported424(), kAuthenticateFlags424);
    // Client and server MICs differ because each direction signs with its own keys.
    const auto clientMic = client.makeMechListMic(mechTypes);
    EXPECT_EQ(hex(clientMic), "0100000022a3984fefbb9c3200000000");
    EXPECT_EQ(hex(server.makeMechListMic(mechTypes)), "010000007dd6da05648a73ae00000000");
    // The server checks the client's MIC with the client-to-server keys.
    EXPECT_TRUE(server.verifyMechListMic(mechTypes, clientMic));
    // The state was put back: the same MIC again.
    EXPECT_EQ(hex(client.makeMechListMic(mechTypes)), "0100000022a3984fefbb9c3200000000");
}

// One row of the PDU table. The header and trailer are signed but never changed, while the body is
// either sealed or only signed.
struct PduVector {
    const char* what;
    NtlmSession::Role sender;
    bool seal;
    const char* header;
    const char* body;  // stub and padding, in clear
    const char* trailer;
    // The body as it looks after protection; in the integrity row it equals the clear body.
    const char* protectedBody;
    const char* signature;
};

TEST(NtlmVectors, DceRpcPduProtection) {
    const char* body = "50006c00610069006e0074006500780074000000000000000000000000000000";
    const PduVector rows[] = {
        {"request, privacy", NtlmSession::Role::Client, true, "050000031000000050001000010000001200000000000000", body,
         "0a060e0000000000", "54e50165bf1936dc996020c1811b0f06fb5f0f86a694370b0a7f34c364e0ffa2",
         "01000000bfea2b7a95b562b100000000"},
        {"request, integrity", NtlmSession::Role::Client, false, "050000031000000050001000010000001200000000000000",
         body, "0a050e0000000000", body, "01000000f60e3c4dfc5500e800000000"},
        {"response, privacy", NtlmSession::Role::Server, true, "050002031000000050001000010000001200000000000000",
         body, "0a060e0000000000", "160871b730ba74e946c453d7465b54278dd0148b2103641815d26db8c2186936",
         "010000008b7a4ac23688cdf500000000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NtlmSession sender(row.sender, exported424(), kAuthenticateFlags424);
        // The receiver always takes the opposite role, so it uses the keys of the sender's
        // direction.
        const auto receiverRole =
            row.sender == NtlmSession::Role::Client ? NtlmSession::Role::Server : NtlmSession::Role::Client;
        NtlmSession receiver(receiverRole, exported424(), kAuthenticateFlags424);
        auto header = unhex(row.header);
        auto stub = unhex(row.body);
        auto trailer = unhex(row.trailer);
        std::array<std::uint8_t, 16> sig{};
        // READONLY buffers are covered by the signature but left unencrypted, which the header and
        // trailer checks confirm.
        SecBuffer buffers[4] = {{24, SECBUFFER_DATA | SECBUFFER_READONLY, header.data()},
                                {static_cast<std::uint32_t>(stub.size()), SECBUFFER_DATA, stub.data()},
                                {8, SECBUFFER_DATA | SECBUFFER_READONLY, trailer.data()},
                                {16, SECBUFFER_TOKEN, sig.data()}};
        SecBufferDesc desc{4, buffers};
        // Sealing rows call encrypt and integrity rows call makeSignature; the receiver then runs
        // the matching check.
        ASSERT_EQ(row.seal ? sender.encrypt(&desc) : sender.makeSignature(&desc), SEC_E_OK);
        EXPECT_EQ(hex(header), row.header);
        EXPECT_EQ(hex(trailer), row.trailer);
        EXPECT_EQ(hex(stub), row.protectedBody);
        EXPECT_EQ(hex(sig), row.signature);
        ASSERT_EQ(row.seal ? receiver.decrypt(&desc) : receiver.verifySignature(&desc), SEC_E_OK);
        // Whichever check ran, the stub must be the clear body again.
        EXPECT_EQ(hex(stub), row.body);
    }
}

// RFC 4178 encodings of the NTLM exchange (reference section 5.5).
TEST(SpnegoVectors, NegTokenInitAndServerReplies) {
    const auto init = unhex(
        "604006062b0601050502a0363034a00e300c060a2b06010401823702020aa2220420"
        "4e544c4d53535000010000000782080000000000200000000000000020000000");
    spnego::NegTokenInit parsed;
    ASSERT_TRUE(spnego::parseNegTokenInit(init.data(), init.size(), parsed));
    ASSERT_EQ(parsed.mechTypes.size(), 1u);
    EXPECT_EQ(parsed.mechTypes[0], spnego::kOidNtlm);
    EXPECT_EQ(hex(parsed.mechTypesDer), "300c060a2b06010401823702020a");
    ASSERT_TRUE(parsed.mechToken);
    EXPECT_EQ(hex(*parsed.mechToken), "4e544c4d53535000010000000782080000000000200000000000000020000000");
    // Rebuilding from the parsed OID and token must give the original bytes, so parsing and
    // building agree.
    EXPECT_EQ(hex(spnego::buildNegTokenInit({spnego::kOidNtlm}, *parsed.mechToken)), hex(init));

    spnego::NegTokenResp first;
    first.negState = spnego::NegState::AcceptIncomplete;
    first.supportedMech = spnego::kOidNtlm;
    first.responseToken = unhex(kChallenge4243);
    // The first reply carries AcceptIncomplete, the NTLM OID and the CHALLENGE; its encoding is a
    // fixed prefix followed by the CHALLENGE bytes unchanged.
    EXPECT_EQ(hex(spnego::buildNegTokenResp(first)),
              std::string("a18181307fa0030a0101a10c060a2b06010401823702020aa26a0468") + kChallenge4243);

    spnego::NegTokenResp last;
    last.negState = spnego::NegState::AcceptCompleted;
    last.mechListMic = unhex("010000007dd6da05648a73ae00000000");
    // The last reply carries only AcceptCompleted and the server's mechListMIC from
    // MechListMicOfTheSession, and it must parse back to the same fields.
    const auto lastBytes = spnego::buildNegTokenResp(last);
    EXPECT_EQ(hex(lastBytes), "a11b3019a0030a0100a3120410010000007dd6da05648a73ae00000000");
    spnego::NegTokenResp back;
    ASSERT_TRUE(spnego::parseNegTokenResp(lastBytes.data(), lastBytes.size(), back));
    EXPECT_EQ(back.negState, spnego::NegState::AcceptCompleted);
    EXPECT_EQ(back.mechListMic, last.mechListMic);
}

}  // namespace
}  // namespace kwq::platform::ntlm
