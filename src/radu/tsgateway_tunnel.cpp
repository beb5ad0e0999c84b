// Tunnel creation and authorisation (MS-TSGU TsProxyCreateTunnel and
// TsProxyAuthorizeTunnel): the capabilities and the consent message, the
// tunnel id, the connection limit and the connection policies.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/log.h"
#include "common/logtext.h"
#include "common/logthrottle.h"
#include "radu/radulog.h"
#include "radu/policymatch.h"
#include "radu/tsgateway.h"

namespace kwq {
namespace {

using namespace tsproxy;

// Wall-clock UTC truncated to whole seconds; CreateTunnel stamps the tunnel's start time with it.
boost::posix_time::ptime utcNowSeconds() { return boost::posix_time::second_clock::universal_time(); }

// The client's NAP capabilities: the last NAP entry counts.
std::uint32_t clientCapabilities(const VersionCaps& caps, PeerLogThrottle& lines) {
    KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(),
                      "TSG_HEADER component id: " << caps.tsgHeader.componentId << ", packet id :"
                          << caps.tsgHeader.packetId);
    KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(), "number of capabilities: " << caps.tsgCaps.size());
    std::uint32_t value = 0;
    // Entries of any other type are logged and skipped. Each NAP entry overwrites `value`, so with
    // two NAP entries only the second one's bits survive. With no NAP entry the result is 0, and
    // the AND in CreateTunnel then negotiates nothing.
    for (const auto& capability : caps.tsgCaps) {
        if (capability.capabilityType != TSG_CAPABILITY_TYPE_NAP) {
            KWQ_LOG_PEER_LINE(lines, WARN, raduLogger(),
                              "unkown capabilitiy with type: " << capability.capabilityType
                                  << " in Version Cap Packet!");
            continue;
        }
        KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(),
                          "TSG_CAPABILITY_TYPE_NAP capabilities : " << capability.capabilities);
        value = capability.capabilities;
    }
    KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(),
                      "version major: " << caps.majorVersion << " minor: " << caps.minorVersion);
    KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(), "quarantineCapabilities: " << caps.quarantineCapabilities);
    return value;
}

// Trace logging only: nothing in the quarantine request feeds the authorisation decision in
// AuthorizeTunnel.
void logQuarRequest(const QuarRequest& request, PeerLogThrottle& lines) {
    KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(), "flags :" << request.flags);
    if (request.machineName)
        KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(), "machine name is :" << loggedText(*request.machineName));
    else
        KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(), "No machine name was submitted!");
    // An empty data vector is logged the same way as absent data.
    if (request.data && !request.data->empty())
        KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(), "data with length " << request.data->size() << " was received.");
    else
        KWQ_LOG_PEER_LINE(lines, TRACE, raduLogger(), "no data were submitted.");
}

// The answer of every authorisation: a TSG_PACKET_RESPONSE that names the
// request kind, with an empty response data array.
PacketResponse authorizeResponse() {
    PacketResponse response;
    response.flags = TSG_PACKET_TYPE_QUARREQUEST;
    response.reserved = 0;
    response.responseData = Bytes{};
    return response;
}

}  // namespace

// The first four bytes go big-endian into data1, the next two each into data2 and data3, and the
// last eight are copied unchanged. Bytes 01 02 03 04 05 06 07 08 … give data1 0x01020304, data2
// 0x0506 and data3 0x0708.
Guid uuidToGuid(const std::array<std::uint8_t, 16>& u) {
    Guid g;
    g.data1 = static_cast<std::uint32_t>(u[0]) << 24 | static_cast<std::uint32_t>(u[1]) << 16 |
              static_cast<std::uint32_t>(u[2]) << 8 | u[3];
    // The bytes are promoted to int before the shift, so the high byte is not lost before the
    // narrowing cast.
    g.data2 = static_cast<std::uint16_t>(u[4] << 8 | u[5]);
    g.data3 = static_cast<std::uint16_t>(u[6] << 8 | u[7]);
    std::copy(u.begin() + 8, u.end(), g.data4.begin());
    return g;
}

// Each call draws a fresh random UUID as the nonce and sends no certificate chain. The version
// caps offer exactly one NAP capability carrying the negotiated bits, version 1.1, with quarantine
// capabilities 0.
void TSGateway::fillQuarEncResponse(QuarEncResponse& response, std::uint32_t negotiated) {
    const boost::uuids::uuid nonce = randomGenerator_();
    std::array<std::uint8_t, 16> bytes{};
    std::copy(nonce.begin(), nonce.end(), bytes.begin());
    response.flags = 0;
    response.certChainLen = 0;
    response.certChainData.reset();
    response.nonce = uuidToGuid(bytes);
    VersionCaps caps;
    caps.tsgHeader.componentId = TS_GATEWAY_TRANSPORT;
    caps.tsgHeader.packetId = static_cast<std::uint16_t>(TSG_PACKET_TYPE_VERSIONCAPS);
    caps.tsgCaps.push_back(Capability{TSG_CAPABILITY_TYPE_NAP, negotiated});
    caps.majorVersion = 1;
    caps.minorVersion = 1;
    caps.quarantineCapabilities = 0;
    response.versionCaps = std::move(caps);
}

// Steps run in a fixed order: the state check, the packet kind, the id, the negotiation, the
// consent checks and the response. The INITIAL to CREATED step comes last, so a tunnel the gateway
// ended meanwhile is answered with an abort and leaves no response or context behind.
std::uint32_t TSGateway::CreateTunnel(const TsgPacket& request, std::optional<TsgPacket>& response,
                                      ContextHandle& tunnelContext, std::uint32_t& tunnelId) {
    KWQ_LOG_PEER_LINE(peerLines_, DEBUG, raduLogger(), "Entering create Tunnel");
    response.reset();
    // One tunnel per virtual connection: a second creation would hand out a
    // second id and leave the first one's entries behind, and a refused
    // tunnel (consent) stays refused.
    if (tunnelInfo.state.load() != TunnelState::INITIAL) {
        KWQ_LOG_PEER_LINE(peerLines_, WARN, raduLogger(), "CreateTunnel refused: this connection has created a tunnel already (state "
                                     << static_cast<std::uint32_t>(tunnelInfo.state.load()) << ")");
        return ERROR_ACCESS_DENIED_RESULT;
    }

    const std::uint32_t packetId = request.packetId();
    KWQ_LOG_PEER_LINE(*account_, TRACE, raduLogger(),
                      "packet id: " << packetId << " TSG_PACKET_TYPE_VERSIONCAPS has number "
                          << TSG_PACKET_TYPE_VERSIONCAPS);
    std::uint32_t clientCaps = 0;
    // A reauthentication packet carries no capabilities, so clientCaps stays 0 for it.
    if (const auto* caps = std::get_if<VersionCaps>(&request.body)) {
        KWQ_LOG_PEER_LINE(*account_, DEBUG, raduLogger(), "version caps packet");
        clientCaps = clientCapabilities(*caps, *account_);
    } else if (!std::holds_alternative<PacketReauth>(request.body)) {
        KWQ_LOG_PEER_LINE(*account_, ERROR, raduLogger(),
                          "packet id has to be either TSG_PACKET_TYPE_VERSIONCAPS or TSG_PACKET_TYPE_REAUTH but was "
                              << packetId);
        tunnelInfo.moveTo(TunnelState::TUNNEL_CLOSED);
        return E_PROXY_INTERNALERROR;
    }

    // The id is taken and written to the out-parameter before the consent checks, so a tunnel
    // refused below has still drawn an id.
    const std::uint32_t id = services_.takeNextTunnelId();
    tunnelInfo.tunnelId = id;
    tunnelId = id;
    tunnelInfo.reauthentication = std::holds_alternative<PacketReauth>(request.body);
    // Only bits both sides offer survive. If the server offers bits A and B and the client offers
    // A and C, only A is negotiated. A reauthentication always negotiates 0.
    const std::uint32_t negotiated = tunnelInfo.serverCapabilities & clientCaps;
    tunnelInfo.negotiatedCapabilities = negotiated;

    // Every refusal here moves to TUNNEL_CLOSED. That state fails the INITIAL check above, so this
    // connection can create no further tunnel.
    if (tunnelInfo.consentForced && (negotiated & TSG_MESSAGING_CAP_CONSENT_SIGN) == 0) {
        KWQ_LOG_PEER_LINE(*account_, INFO, raduLogger(),
                          "Tunnel " << id << " refused: the client does not take the consent message");
        tunnelInfo.moveTo(TunnelState::TUNNEL_CLOSED);
        return E_PROXY_CAPABILITYMISMATCH;
    }

    const ConsentSettings consent = services_.getConsentSettings();
    TsgPacket answer;
    // The consent message is sent only when all three hold: the consent bit was negotiated,
    // consent is enabled, and the text is non-empty. Otherwise the plain QuarEncResponse goes out,
    // even when consent is forced but disabled or empty.
    if ((negotiated & TSG_MESSAGING_CAP_CONSENT_SIGN) != 0 && consent.enabled && !consent.message.empty()) {
        CapsResponse caps;
        fillQuarEncResponse(caps.pktQuarEncResponse, negotiated);
        // The consent message always carries message id 1.
        caps.pktConsentMessage.msgID = 1;
        caps.pktConsentMessage.msgType = TSG_ASYNC_MESSAGE_CONSENT_MESSAGE;
        caps.pktConsentMessage.isMsgPresent = 1;
        StringMessage text;
        if (!makeStringMessage(consent.message, true, true, text)) {
            // A tunnel that cannot show its consent message is not created.
            KWQ_LOG_PEER_LINE(*account_, ERROR, raduLogger(),
                              "Tunnel " << id << " refused: the consent message is longer than a message may be ("
                                  << consent.message.size() << " characters)");
            tunnelInfo.moveTo(TunnelState::TUNNEL_CLOSED);
            return E_PROXY_INTERNALERROR;
        }
        caps.pktConsentMessage.stringMessage = std::move(text);
        answer.body = std::move(caps);
    } else {
        QuarEncResponse quarEnc;
        fillQuarEncResponse(quarEnc, negotiated);
        answer.body = std::move(quarEnc);
    }

    // The response and context are set before the state step, so the failing branch below must
    // reset both.
    response = std::move(answer);
    tunnelContext = kTunnelContextHandle;
    tunnelInfo.setStartTime(utcNowSeconds());
    if (!tunnelInfo.moveFrom(TunnelState::INITIAL, TunnelState::CREATED)) {
        // The gateway ended the connection's tunnel meanwhile.
        response.reset();
        tunnelContext = {};
        return E_PROXY_CONNECTIONABORTED;
    }
    return 0;
}

// Every return goes through `respond`, so the client gets a PacketResponse even when the call is
// refused or aborted.
std::uint32_t TSGateway::AuthorizeTunnel(const TsgPacket& request, std::optional<TsgPacket>& response) {
    KWQ_LOG_PEER_LINE(peerLines_, DEBUG, raduLogger(), "Entering authorize Tunnel");
    PacketResponse answer = authorizeResponse();
    // `answer` is captured by reference, so the redirection flags set on the admission path appear
    // in the packet. Refusals return before they are set and carry none.
    const auto respond = [&](std::uint32_t result) {
        response = TsgPacket{answer};
        return result;
    };

    if (tunnelInfo.ended()) return respond(E_PROXY_CONNECTIONABORTED);
    // Only a created tunnel is authorised, and only once: a refused or
    // closed tunnel is never admitted later, and a second admission would
    // enter the tunnel twice.
    if (tunnelInfo.state.load() != TunnelState::CREATED) {
        KWQ_LOG_PEER_LINE(peerLines_, WARN, raduLogger(), "AuthorizeTunnel refused: no tunnel waits for its authorisation (state "
                                     << static_cast<std::uint32_t>(tunnelInfo.state.load()) << ")");
        return respond(ERROR_ACCESS_DENIED_RESULT);
    }
    const std::uint32_t packetId = request.packetId();
    KWQ_LOG_PEER_LINE(*account_, TRACE, raduLogger(),
                      "packet id: " << packetId << " TSG_PACKET_TYPE_QUARREQUEST has number "
                          << TSG_PACKET_TYPE_QUARREQUEST);
    const auto* quarRequest = std::get_if<QuarRequest>(&request.body);
    if (quarRequest == nullptr) {
        KWQ_LOG_PEER_LINE(peerLines_, ERROR, raduLogger(), "Wrong packet id received! Aborting call!");
        return respond(E_PROXY_NOTSUPPORTED_CODE);
    }
    KWQ_LOG_PEER_LINE(*account_, DEBUG, raduLogger(), "quar request packet");
    logQuarRequest(*quarRequest, *account_);

    const std::uint32_t id = tunnelInfo.tunnelId.load();
    // An early, non-binding check that spares the policy lookup when the limit is already full.
    if (services_.connectionLimitReached()) {
        KWQ_LOG_PEER_LINE(*account_, INFO, raduLogger(),
                          "Tunnel " << id << " refused: the connection limit is reached");
        tunnelInfo.moveTo(TunnelState::TUNNEL_CLOSED);
        return respond(E_PROXY_MAXCONNECTIONSREACHED);
    }

    const TunnelTexts texts = tunnelInfo.texts();
    // The match uses only the tunnel's group names and client address, not the quarantine request.
    const auto policy = findConnectionPolicy(services_.getConnectionPolicies(), texts.groupNames, texts.clientAddress);
    if (!policy) {
        KWQ_LOG_PEER_LINE(*account_, INFO, raduLogger(),
                          "Tunnel " << id << " of " << toUtf8(texts.userName) << " from "
                              << toUtf8(texts.clientAddress) << " refused: no connection policy admits it");
        // Unlike the other refusals, this one moves to CHANNEL_CLOSED. The state still leaves
        // CREATED, so a second AuthorizeTunnel is refused by the check above. CreateChannel, which
        // needs AUTHORIZED, is refused as well.
        tunnelInfo.moveTo(TunnelState::CHANNEL_CLOSED);
        return respond(E_PROXY_NAP_ACCESSDENIED);
    }
    // The limit once more, now binding: checked and entered in one step, so
    // that concurrent authorisations never pass it together.
    if (!services_.admitActiveTunnel(id)) {
        KWQ_LOG_PEER_LINE(*account_, INFO, raduLogger(),
                          "Tunnel " << id << " refused: the connection limit is reached");
        tunnelInfo.moveTo(TunnelState::TUNNEL_CLOSED);
        return respond(E_PROXY_MAXCONNECTIONSREACHED);
    }
    answer.redirectionFlags = redirectionFlags(*policy);
    // The user session is entered before the state step. If the step fails, removeTunnelEntries
    // below takes it out again along with the admitted tunnel.
    services_.addUserSession(texts.userName, id);
    if (!tunnelInfo.moveFrom(TunnelState::CREATED, TunnelState::AUTHORIZED)) {
        // The gateway ended the tunnel meanwhile: its entries go again.
        removeTunnelEntries(services_, tunnelInfo);
        return respond(E_PROXY_CONNECTIONABORTED);
    }
    // The flag is set only after the step has succeeded. CreateChannel and ProxyMakeTunnelCall
    // refuse a tunnel without it, so neither can act on a tunnel that the gateway ended during
    // authorisation.
    tunnelInfo.authorized = true;
    KWQ_LOG_PEER_LINE(*account_, DEBUG, raduLogger(),
                      "Tunnel " << id << " of " << toUtf8(texts.userName) << " admitted by the policy \""
                          << toUtf8(policy->policyName) << "\"");
    return respond(0);
}

}  // namespace kwq
