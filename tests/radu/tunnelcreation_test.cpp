// Tunnel creation and authorisation: capabilities and consent, the tunnel
// id, the connection policies, the connection limit, and the order in which
// a client may call them.
#include <gtest/gtest.h>

#include "radu/tunnelfixture.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

using namespace tsproxy;

// Collects the four outputs of CreateTunnel. The defaults (0, empty packet, default handle) are
// what a refused call is checked against.
struct Created {
    std::uint32_t result = 0;
    std::optional<TsgPacket> response;
    ContextHandle handle{};
    std::uint32_t id = 0;
};

// Calls CreateTunnel directly with any request packet, unlike TunnelUnderTest::create, so the
// cases can send reauthentication or quarantine packets and read back the handle and id.
Created create(TSGateway& tunnel, const TsgPacket& request) {
    Created c;
    c.result = tunnel.CreateTunnel(request, c.response, c.handle, c.id);
    return c;
}

// The capability the answer's version caps carry.
std::uint32_t answeredCapabilities(const QuarEncResponse& response) {
    EXPECT_TRUE(response.versionCaps);
    const auto& caps = *response.versionCaps;
    EXPECT_EQ(caps.tsgHeader.componentId, TS_GATEWAY_TRANSPORT);
    EXPECT_EQ(caps.tsgHeader.packetId, TSG_PACKET_TYPE_VERSIONCAPS);
    EXPECT_EQ(caps.majorVersion, 1);
    EXPECT_EQ(caps.minorVersion, 1);
    EXPECT_EQ(caps.quarantineCapabilities, 0);
    EXPECT_EQ(caps.tsgCaps.size(), 1u);
    // An empty capability list returns 0xFFFFFFFF, which no case expects, so the caller's
    // comparison fails instead of indexing past the end.
    return caps.tsgCaps.empty() ? 0xFFFFFFFF : caps.tsgCaps[0].capabilities;
}

// The bytes are 0x00, 0x11 … 0xFF. The first four are read most significant first into data1
// (0x00112233), the next two pairs into data2 and data3, and the last eight are copied unchanged.
// The GUID therefore prints as the same text as the UUID.
TEST(TunnelIds, UuidToGuidKeepsTheTextForm) {
    std::array<std::uint8_t, 16> uuid{};
    for (std::size_t i = 0; i < 16; ++i) uuid[i] = static_cast<std::uint8_t>(i * 0x11);
    const Guid g = uuidToGuid(uuid);
    EXPECT_EQ(g.data1, 0x00112233u);
    EXPECT_EQ(g.data2, 0x4455);
    EXPECT_EQ(g.data3, 0x6677);
    EXPECT_EQ(g.data4, (std::array<std::uint8_t, 8>{0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
}

// consentEnabled is read when TunnelUnderTest is built, where it sets serverCapabilities.
// enabledNow replaces it before CreateTunnel, so a case can switch consent off between the two.
struct CapsCase {
    const char* title;
    bool consentEnabled;      // when the tunnel is built
    bool consentForced;
    bool enabledNow;          // when the tunnel is created
    std::wstring message;
    TsgPacket request;
    std::uint32_t result;
    std::uint32_t packetId;   // of the answer; 0 for none
    std::uint32_t negotiated;
};

TEST(CreateTunnel, CapabilitiesAndConsent) {
    PacketReauth reauth;
    reauth.initialPacket = std::get<VersionCaps>(versionCaps({0x1F}).body);
    // The negotiated value is the server caps ANDed with the client's last capability entry. For
    // example, 0xD & 0x1F = 0xD, 0xD & 0x9 = 0x9, and for "the last NAP entry counts" 0xD & 0x1 =
    // 0x1. A CAPS_RESPONSE with consent comes only when consent is enabled now, the text is
    // non-empty and bit 0x4 was negotiated. Forced consent without 0x4, or a reauthentication,
    // gives E_PROXY_CAPABILITYMISMATCH. 32767 units make msgBytes 65536 and pass; 32768 units are
    // refused.
    const CapsCase cases[] = {
        {"no consent", false, false, false, L"", versionCaps({0x1F}), 0, TSG_PACKET_TYPE_QUARENC_RESPONSE, 0x9},
        {"consent shown", true, false, true, L"hello", versionCaps({0x1F}), 0, TSG_PACKET_TYPE_CAPS_RESPONSE, 0xD},
        {"consent forced and taken", true, true, true, L"hello", versionCaps({0x1F}), 0, TSG_PACKET_TYPE_CAPS_RESPONSE, 0xD},
        {"consent with an empty text", true, false, true, L"", versionCaps({0x1F}), 0, TSG_PACKET_TYPE_QUARENC_RESPONSE, 0xD},
        {"consent switched off since", true, false, false, L"hello", versionCaps({0x1F}), 0, TSG_PACKET_TYPE_QUARENC_RESPONSE, 0xD},
        {"client without consent", true, false, true, L"hello", versionCaps({0x9}), 0, TSG_PACKET_TYPE_QUARENC_RESPONSE, 0x9},
        {"no capabilities", false, false, false, L"", versionCaps({}), 0, TSG_PACKET_TYPE_QUARENC_RESPONSE, 0},
        {"the last NAP entry counts", true, false, true, L"hi", versionCaps({0x1F, 0x1}), 0, TSG_PACKET_TYPE_QUARENC_RESPONSE, 0x1},
        {"consent forced, not taken", true, true, true, L"hello", versionCaps({0x9}), E_PROXY_CAPABILITYMISMATCH, 0, 0x9},
        {"forced, consent disabled", false, true, false, L"hello", versionCaps({0x1F}), 0, TSG_PACKET_TYPE_QUARENC_RESPONSE, 0x9},
        {"consent forced, no capabilities", true, true, true, L"hello", versionCaps({}), E_PROXY_CAPABILITYMISMATCH, 0, 0},
        {"reauthentication", true, false, true, L"hello", TsgPacket{reauth}, 0, TSG_PACKET_TYPE_QUARENC_RESPONSE, 0},
        {"reauthentication, consent forced", true, true, true, L"hello", TsgPacket{reauth}, E_PROXY_CAPABILITYMISMATCH, 0, 0},
        {"consent too long for a message", true, false, true, std::wstring(32768, L'x'), versionCaps({0x1F}),
         E_PROXY_INTERNALERROR, 0, 0xD},
        {"consent of the longest length", true, false, true, std::wstring(32767, L'x'), versionCaps({0x1F}), 0,
         TSG_PACKET_TYPE_CAPS_RESPONSE, 0xD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        FakeServices services;
        services.consent = {c.consentEnabled, c.consentForced, c.message};
        TunnelUnderTest t(services);
        // With consent the server offers 0xD, without it 0x9, so the consent bit is the 0x4
        // between them.
        EXPECT_EQ(t.tunnel.tunnelInfo.serverCapabilities, c.consentEnabled ? 0xDu : 0x9u);
        // Changing consent.enabled here shows that CreateTunnel reads it again at call time. In
        // "consent switched off since" the negotiated caps stay 0xD, but the answer is a plain
        // QUARENC_RESPONSE.
        services.consent.enabled = c.enabledNow;

        const Created answer = create(t.tunnel, c.request);
        EXPECT_EQ(answer.result, c.result);
        EXPECT_EQ(t.tunnel.tunnelInfo.negotiatedCapabilities, c.negotiated);
        // The reauthentication flag follows the request's packet type, whatever the result.
        EXPECT_EQ(t.tunnel.tunnelInfo.reauthentication, std::holds_alternative<PacketReauth>(c.request.body));
        // Every tunnel that got past the packet check took an id.
        EXPECT_EQ(t.tunnel.tunnelInfo.tunnelId.load(), 1u);
        // The id is returned to the caller even when the call is refused.
        EXPECT_EQ(answer.id, 1u);
        // A refusal gives no packet and closes the tunnel, so no later call on it is admitted.
        if (c.result != 0) {
            EXPECT_FALSE(answer.response);
            EXPECT_EQ(t.state(), TunnelState::TUNNEL_CLOSED);
            continue;
        }
        EXPECT_EQ(t.state(), TunnelState::CREATED);
        EXPECT_EQ(answer.handle, kTunnelContextHandle);
        ASSERT_TRUE(answer.response);
        EXPECT_EQ(answer.response->packetId(), c.packetId);
        // Only the consent branch carries a message; it must be shown and agreed to (both flags 1)
        // and is numbered 1.
        if (const auto* caps = std::get_if<CapsResponse>(&answer.response->body)) {
            EXPECT_EQ(answeredCapabilities(caps->pktQuarEncResponse), c.negotiated);
            const MsgResponse& consent = caps->pktConsentMessage;
            EXPECT_EQ(consent.msgID, 1u);
            EXPECT_EQ(consent.msgType, TSG_ASYNC_MESSAGE_CONSENT_MESSAGE);
            EXPECT_EQ(consent.isMsgPresent, 1);
            ASSERT_TRUE(consent.stringMessage);
            EXPECT_EQ(consent.stringMessage->isDisplayMandatory, 1);
            EXPECT_EQ(consent.stringMessage->isConsentMandatory, 1);
            // msgBytes counts two bytes per UTF-16 unit plus a two-byte terminator. "hello" gives
            // 2 × 5 + 2 = 12.
            EXPECT_EQ(consent.stringMessage->msgBytes, 2 * c.message.size() + 2);
            EXPECT_EQ(consent.stringMessage->msgBuffer, c.message);
        } else {
            EXPECT_EQ(answeredCapabilities(std::get<QuarEncResponse>(answer.response->body)), c.negotiated);
        }
    }
}

// The consent answer as FreeRDP 2 reads it: it takes the CAPS_RESPONSE
// only when the versionCaps referent is numbered as in a live answer
// (0x00020008), and a 20-unit text has msgBytes 42.
TEST(CreateTunnel, TheConsentAnswerAsFreeRdpReadsIt) {
    FakeServices services;
    const std::wstring text = L"Please accept terms.";
    services.consent = {true, true, text};
    TunnelUnderTest t(services);
    // Consent is forced and the client offers 0x1F, which includes 0x4, so the answer is a
    // CAPS_RESPONSE.
    const Created created = create(t.tunnel, versionCaps({0x1F}));
    ASSERT_EQ(created.result, 0u);
    ASSERT_TRUE(created.response);
    Bytes pdu;
    ASSERT_TRUE(buildCreateTunnelAnswer(pdu, 2, &*created.response, created.handle, created.id, created.result));

    // The raw bytes after the PDU header are checked first: the union's referent, then the packet
    // id that selects the CAPS_RESPONSE arm.
    ByteReader header(pdu.data(), pdu.size());
    std::uint32_t referent = 0, packetId = 0, versionCapsReferent = 0;
    ASSERT_TRUE(header.seek(kPduHeaderLength) && header.readU32LE(referent) && header.readU32LE(packetId));
    EXPECT_EQ(referent, 0x00020000u);
    EXPECT_EQ(packetId, TSG_PACKET_TYPE_CAPS_RESPONSE);
    // Behind the arm pointer: flags, certChainLen, certChainData, the nonce.
    ASSERT_TRUE(header.seek(kPduHeaderLength + 44) && header.readU32LE(versionCapsReferent));
    EXPECT_EQ(versionCapsReferent, 0x00020008u);

    // The same bytes are then decoded as a packet, with the top-level pointer consumed first, to
    // check that the text survives the round trip. 20 units give 2 × 20 + 2 = 42.
    NdrReader r(pdu.data() + kPduHeaderLength, pdu.size() - kPduHeaderLength);
    ASSERT_TRUE(r.pointer());
    TsgPacket decoded;
    readPacket(r, decoded);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& consent = std::get<CapsResponse>(decoded.body).pktConsentMessage;
    ASSERT_TRUE(consent.stringMessage);
    EXPECT_EQ(consent.stringMessage->msgBytes, 42u);
    EXPECT_EQ(consent.stringMessage->isConsentMandatory, 1);
    EXPECT_EQ(consent.stringMessage->msgBuffer, text);
}

// Both tunnels share one FakeServices, so their ids come from one counter, 1 then 2.
TEST(CreateTunnel, NonceIsAFreshVersion4Uuid) {
    FakeServices services;
    TunnelUnderTest a(services), b(services);
    const Created first = create(a.tunnel, versionCaps({0x1F}));
    const Created second = create(b.tunnel, versionCaps({0x1F}));
    const auto& n1 = std::get<QuarEncResponse>(first.response->body);
    const auto& n2 = std::get<QuarEncResponse>(second.response->body);
    // The high nibble of data3 is the UUID version (4), and the top two bits of data4[0] are the
    // variant (binary 10).
    EXPECT_EQ(n1.nonce.data3 >> 12, 4);
    EXPECT_EQ(n1.nonce.data4[0] >> 6, 2);  // the RFC 4122 variant
    // Two fresh nonces are expected to differ in data1 or data4.
    EXPECT_FALSE(n1.nonce.data1 == n2.nonce.data1 && n1.nonce.data4 == n2.nonce.data4);
    EXPECT_EQ(n1.flags, 0u);
    EXPECT_EQ(n1.certChainLen, 0u);
    EXPECT_FALSE(n1.certChainData);
    // Ids go on over the process, also past refused tunnels.
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);
}

TEST(CreateTunnel, OtherPacketsAndCapabilityTypesAreRefusedOrSkipped) {
    FakeServices services;
    testutil::CapturedLogger radu("RADU");
    {
        TunnelUnderTest t(services);
        // A quarantine request is not a valid first packet. It is refused before an id is taken
        // (the tunnel's id stays 0) and closes the tunnel.
        const Created answer = create(t.tunnel, quarRequest());
        EXPECT_EQ(answer.result, E_PROXY_INTERNALERROR);
        EXPECT_FALSE(answer.response);
        EXPECT_EQ(answer.id, 0u);  // no id taken
        EXPECT_EQ(t.tunnel.tunnelInfo.tunnelId.load(), 0u);
        EXPECT_EQ(t.state(), TunnelState::TUNNEL_CLOSED);
        EXPECT_TRUE(radu->hasLevelled(
            "ERROR packet id has to be either TSG_PACKET_TYPE_VERSIONCAPS or TSG_PACKET_TYPE_REAUTH but was 20818"));
    }
    TunnelUnderTest t(services);
    TsgPacket request = versionCaps({0x1F});
    // An entry of capability type 2 is logged and skipped, so only the 0x1F entry counts. Consent
    // is off here, so the result is 0x1F & 0x9 = 0x9.
    std::get<VersionCaps>(request.body).tsgCaps.push_back({2, 0x4});
    const Created answer = create(t.tunnel, request);
    EXPECT_EQ(answer.result, 0u);
    EXPECT_EQ(t.tunnel.tunnelInfo.negotiatedCapabilities, 0x9u);
    EXPECT_TRUE(radu->hasLevelled("WARN unkown capabilitiy with type: 2 in Version Cap Packet!"));
}

TEST(AuthorizeTunnel, AdmissionAndItsAnswer) {
    FakeServices services;
    // Custom options 0x05 set bits 0x01 (drives) and 0x04 (printers). Order 2 is evaluated before
    // order 9, so this policy admits.
    auto custom = connectionPolicy({kGroup}, 2, DeviceRedirection::CUSTOM);
    custom->customDeviceOptions = 0x05;
    services.connectionPolicies = {connectionPolicy({kGroup}, 9), custom};
    // The token spells the group in different case, which still matches the policy group.
    TunnelUnderTest t(services, {L"Everyone", L"lab\\GATEWAY USERS"});
    ASSERT_EQ(t.create(), 0u);

    std::optional<TsgPacket> response;
    EXPECT_EQ(t.tunnel.AuthorizeTunnel(quarRequest(), response), 0u);
    EXPECT_EQ(t.state(), TunnelState::AUTHORIZED);
    EXPECT_TRUE(t.tunnel.tunnelInfo.authorized.load());
    // Admission records the tunnel's id 1 among the active tunnels and under the user.
    EXPECT_EQ(services.active, std::set<std::uint32_t>{1});
    EXPECT_EQ(services.users[kUser], std::set<std::uint32_t>{1});

    ASSERT_TRUE(response);
    const auto& answer = std::get<PacketResponse>(response->body);
    // The answer's flags carry the quarantine-request packet type, and the response data is empty.
    EXPECT_EQ(answer.flags, TSG_PACKET_TYPE_QUARREQUEST);
    EXPECT_EQ(answer.reserved, 0u);
    EXPECT_EQ(answer.responseData, Bytes{});
    // The policy of order 2 admitted: drives and printers off.
    EXPECT_EQ(answer.redirectionFlags.enableAllRedirections, 0);
    EXPECT_EQ(answer.redirectionFlags.driveRedirectionDisabled, 1);
    EXPECT_EQ(answer.redirectionFlags.printerRedirectionDisabled, 1);
    EXPECT_EQ(answer.redirectionFlags.clipboardRedirectionDisabled, 0);
}

// othersActive fills the active set with ids from 100 upwards, so they never collide with the
// tunnel's own id 1.
struct RefusalCase {
    const char* title;
    std::int32_t maxConnections;
    std::size_t othersActive;
    std::vector<std::wstring> groups;
    std::wstring client;
    std::vector<std::wstring> computerGroups;
    std::uint32_t result;
    TunnelState state;
};

TEST(AuthorizeTunnel, Refusals) {
    // The limit is checked before the policies: "limit reached, no policy either" reports the
    // limit, not the policy. A limit of 0 or below refuses everyone; a limit of 3 with 2 active
    // admits one more. A limit refusal closes the tunnel, while a policy refusal leaves
    // CHANNEL_CLOSED.
    const RefusalCase cases[] = {
        {"limit of 0", 0, 0, {kGroup}, kClient, {}, E_PROXY_MAXCONNECTIONSREACHED, TunnelState::TUNNEL_CLOSED},
        {"negative limit", -1, 0, {kGroup}, kClient, {}, E_PROXY_MAXCONNECTIONSREACHED, TunnelState::TUNNEL_CLOSED},
        {"limit reached", 3, 3, {kGroup}, kClient, {}, E_PROXY_MAXCONNECTIONSREACHED, TunnelState::TUNNEL_CLOSED},
        {"limit reached, no policy either", 3, 3, {L"LAB\\Others"}, kClient, {}, E_PROXY_MAXCONNECTIONSREACHED,
         TunnelState::TUNNEL_CLOSED},
        {"one place left", 3, 2, {kGroup}, kClient, {}, 0, TunnelState::AUTHORIZED},
        {"group of another domain", 30, 0, {L"OTHER\\Gateway Users"}, kClient, {}, E_PROXY_NAP_ACCESSDENIED,
         TunnelState::CHANNEL_CLOSED},
        {"group name without its domain", 30, 0, {L"Gateway Users"}, kClient, {}, E_PROXY_NAP_ACCESSDENIED,
         TunnelState::CHANNEL_CLOSED},
        {"no groups", 30, 0, {}, kClient, {}, E_PROXY_NAP_ACCESSDENIED, TunnelState::CHANNEL_CLOSED},
        {"client in range", 30, 0, {kGroup}, L"::ffff:10.1.2.3", {L"10.0.0.0/8"}, 0, TunnelState::AUTHORIZED},
        {"client out of range", 30, 0, {kGroup}, L"::ffff:11.1.2.3", {L"10.0.0.0/8"}, E_PROXY_NAP_ACCESSDENIED,
         TunnelState::CHANNEL_CLOSED},
        {"a range that cannot be read admits nobody", 30, 0, {kGroup}, kClient, {L"10.0.0.0/x"},
         E_PROXY_NAP_ACCESSDENIED, TunnelState::CHANNEL_CLOSED},
        {"a host name as range admits nobody", 30, 0, {kGroup}, kClient, {L"client-pc/8"}, E_PROXY_NAP_ACCESSDENIED,
         TunnelState::CHANNEL_CLOSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        FakeServices services;
        services.maxConnections = c.maxConnections;
        for (std::size_t i = 0; i < c.othersActive; ++i) services.active.insert(100 + static_cast<std::uint32_t>(i));
        // Every case uses a single enabled policy of order 1 for kGroup; only its computer groups
        // vary.
        services.connectionPolicies = {connectionPolicy({kGroup}, 1, DeviceRedirection::ENABLED, c.computerGroups)};
        TunnelUnderTest t(services, c.groups, c.client);
        ASSERT_EQ(t.create(), 0u);
        std::optional<TsgPacket> response;
        EXPECT_EQ(t.tunnel.AuthorizeTunnel(quarRequest(), response), c.result);
        EXPECT_EQ(t.state(), c.state);
        // Refusals are answered with a packet too, unlike refused CreateTunnel calls.
        ASSERT_TRUE(response);  // every outcome is answered with a response packet
        EXPECT_EQ(std::get<PacketResponse>(response->body).flags, TSG_PACKET_TYPE_QUARREQUEST);
        EXPECT_EQ(t.tunnel.tunnelInfo.authorized.load(), c.result == 0);
        // Only an admitted tunnel is counted against the limit or recorded for the user.
        EXPECT_EQ(services.active.count(1), c.result == 0 ? 1u : 0u);
        EXPECT_EQ(services.users.count(kUser), c.result == 0 ? 1u : 0u);
    }
}

TEST(AuthorizeTunnel, AWrongPacketLeavesTheTunnelWaiting) {
    FakeServices services;
    services.connectionPolicies = {connectionPolicy({kGroup})};
    TunnelUnderTest t(services);
    ASSERT_EQ(t.create(), 0u);
    testutil::CapturedLogger radu("RADU");
    std::optional<TsgPacket> response;
    // A version-caps packet is not an authorisation request. The call fails with a response, the
    // tunnel stays CREATED, and the next correct request is admitted.
    EXPECT_EQ(t.tunnel.AuthorizeTunnel(versionCaps({0x1F}), response), E_PROXY_NOTSUPPORTED_CODE);
    EXPECT_TRUE(response);
    EXPECT_EQ(t.state(), TunnelState::CREATED);
    EXPECT_TRUE(radu->hasLevelled("ERROR Wrong packet id received! Aborting call!"));
    EXPECT_EQ(t.authorize(), 0u);
}

// What a client may call in which order. Each script is a sequence a
// client could send on one connection; the refusals close a bypass.
TEST(TunnelCallOrder, Scripts) {
    // One FakeServices serves every script, so ids and active entries carry over from one script
    // to the next.
    FakeServices services;
    services.connectionPolicies = {connectionPolicy({kGroup})};

    {
        SCOPED_TRACE("a second CreateTunnel takes no second id and keeps the tunnel");
        TunnelUnderTest t(services);
        t.admit();
        const Created again = create(t.tunnel, versionCaps({0x1F}));
        // The second CreateTunnel is refused without touching the id counter. It stays at 2 after
        // the first tunnel took id 1.
        EXPECT_EQ(again.result, ERROR_ACCESS_DENIED_RESULT);
        EXPECT_FALSE(again.response);
        EXPECT_EQ(t.tunnel.tunnelInfo.tunnelId.load(), 1u);
        EXPECT_EQ(t.state(), TunnelState::AUTHORIZED);
        EXPECT_EQ(services.nextTunnelId, 2u);
    }
    {
        SCOPED_TRACE("a tunnel refused for consent stays refused");
        // Consent is forced only while the tunnel is built, so its server caps include 0x4.
        // Clearing it afterwards does not lift the refusal of a client offering 0x9.
        services.consent = {true, true, L"terms"};
        TunnelUnderTest t(services);
        services.consent = {};
        EXPECT_EQ(t.create({0x9}), E_PROXY_CAPABILITYMISMATCH);
        EXPECT_EQ(t.authorize(), ERROR_ACCESS_DENIED_RESULT);
        // After the refusal every later call is refused, including a CreateTunnel whose caps would
        // now be accepted and a channel request.
        EXPECT_EQ(t.create({0x1F}), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_EQ(t.authorize(), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_FALSE(t.tunnel.tunnelInfo.authorized.load());
        EXPECT_EQ(t.tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, 3389)), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_EQ(services.activeCount(), 0u);
    }
    {
        SCOPED_TRACE("no authorisation without a tunnel");
        TunnelUnderTest t(services);
        // Authorising before CreateTunnel leaves the tunnel in its initial state.
        EXPECT_EQ(t.authorize(), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_EQ(t.state(), TunnelState::INITIAL);
        EXPECT_FALSE(t.tunnel.tunnelInfo.authorized.load());
    }
    {
        SCOPED_TRACE("a second authorisation enters nothing twice");
        TunnelUnderTest t(services);
        t.admit();
        const std::size_t active = services.activeCount();
        // The repeated authorisation is refused and leaves the active count unchanged.
        EXPECT_EQ(t.authorize(), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_EQ(services.activeCount(), active);
        EXPECT_EQ(t.state(), TunnelState::AUTHORIZED);
    }
    {
        SCOPED_TRACE("a tunnel refused at the limit is not admitted by asking again");
        TunnelUnderTest other(services);
        other.admit();
        // The other tunnel holds the one place before the limit drops to 1.
        services.maxConnections = 1;
        TunnelUnderTest t(services);
        EXPECT_EQ(t.create(), 0u);
        EXPECT_EQ(t.authorize(), E_PROXY_MAXCONNECTIONSREACHED);
        // Raising the limit does not reopen the refused tunnel.
        services.maxConnections = 30;
        EXPECT_EQ(t.authorize(), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_FALSE(t.tunnel.tunnelInfo.authorized.load());
    }
    {
        SCOPED_TRACE("a tunnel refused by the policies is not admitted by asking again");
        TunnelUnderTest t(services, {L"LAB\\Others"});
        EXPECT_EQ(t.create(), 0u);
        EXPECT_EQ(t.authorize(), E_PROXY_NAP_ACCESSDENIED);
        // Giving the identity the admitted group afterwards does not reopen the refused tunnel.
        t.tunnel.tunnelInfo.setIdentity(kUser, {kGroup});
        EXPECT_EQ(t.authorize(), ERROR_ACCESS_DENIED_RESULT);
        EXPECT_EQ(t.tunnel.CreateChannel(endpointInfo({L"127.0.0.1"}, 3389)), ERROR_ACCESS_DENIED_RESULT);
    }
}

// Tunnels of many connections authorised at the same moment never pass the
// limit together.
TEST(AuthorizeTunnel, ConcurrentAdmissionsKeepTheLimit) {
    // All 24 tunnels are created one after another first. The threads then spin on go, so their
    // authorisations overlap as much as possible.
    constexpr int kTunnels = 24;
    constexpr std::int32_t kLimit = 5;
    FakeServices services;
    services.maxConnections = kLimit;
    services.connectionPolicies = {connectionPolicy({kGroup})};
    std::vector<std::unique_ptr<TunnelUnderTest>> tunnels;
    for (int i = 0; i < kTunnels; ++i) {
        tunnels.push_back(std::make_unique<TunnelUnderTest>(services));
        ASSERT_EQ(tunnels.back()->create(), 0u);
    }
    std::atomic<bool> go{false};
    std::vector<std::uint32_t> results(kTunnels);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTunnels; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            results[i] = tunnels[i]->authorize();
        });
    go = true;
    for (auto& thread : threads) thread.join();
    // Exactly kLimit (5) threads are admitted and the other 19 are refused for the limit, so the
    // active count never exceeds 5.
    EXPECT_EQ(std::count(results.begin(), results.end(), 0u), kLimit);
    EXPECT_EQ(std::count(results.begin(), results.end(), E_PROXY_MAXCONNECTIONSREACHED), kTunnels - kLimit);
    EXPECT_EQ(services.activeCount(), static_cast<std::size_t>(kLimit));
}

}  // namespace
}  // namespace kwq::testing
