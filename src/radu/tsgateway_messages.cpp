// The tunnel call that carries service messages (MS-TSGU
// TsProxyMakeTunnelCall): a client registers for messages with procedure id
// 1 and gets the administrator's service message at once when one is due,
// or later, when its time comes; procedure id 2 ends the registration.
#include "common/log.h"
#include "common/logthrottle.h"
#include "radu/tsgateway.h"

namespace kwq {

namespace {

KWQ_LOGGER("RADU")

constexpr std::uint32_t TSG_TUNNEL_CALL_ASYNC_MSG_REQUEST = 1;
constexpr std::uint32_t TSG_TUNNEL_CANCEL_ASYNC_MSG_REQUEST = 2;
constexpr std::uint32_t TSG_ASYNC_MESSAGE_SERVICE_MESSAGE = 2;

}  // namespace

// The service-message packet of the current message (text and id read
// together); none when the text is empty and `withEmptyText` is false, or
// when the text does not fit (refused where it is set, so only a safeguard
// here: the call then stays pending instead of getting a fault that would
// end the client's session).
std::optional<tsproxy::TsgPacket> TSGateway::serviceMessagePacket(bool withEmptyText) {
    const auto [text, id] = services_.currentServiceMessage();
    if (text.empty() && !withEmptyText) return std::nullopt;
    tsproxy::MsgResponse message;
    message.msgID = id;
    message.msgType = TSG_ASYNC_MESSAGE_SERVICE_MESSAGE;
    message.isMsgPresent = 1;
    tsproxy::StringMessage body;
    if (const auto made = tsproxy::makeStringMessage(text, true, false, body); !made) {
        LOG4CPLUS_ERROR(logger(), "The service message is not sent: " << made.error());
        return std::nullopt;
    }
    message.stringMessage = std::move(body);
    lastServiceMessageId_ = id;
    return tsproxy::TsgPacket{std::move(message)};
}

std::uint32_t TSGateway::ProxyMakeTunnelCall(std::uint32_t procId, std::optional<tsproxy::TsgPacket>& response) {
    KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(), "Entering ProxyMakeTunnelCall");
    response.reset();
    if (tunnelInfo.ended()) return E_PROXY_CONNECTIONABORTED;
    // Only an admitted tunnel takes messages: not before its authorisation
    // (states 1 and 2), nor after the policies refused it.
    if ((procId != TSG_TUNNEL_CALL_ASYNC_MSG_REQUEST && procId != TSG_TUNNEL_CANCEL_ASYNC_MSG_REQUEST) ||
        !tunnelInfo.authorized.load() || tunnelInfo.reauthentication)
        return ERROR_ACCESS_DENIED_RESULT;
    if (procId == TSG_TUNNEL_CANCEL_ASYNC_MSG_REQUEST) {
        KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "removing registration for messages");
        registeredForMessages_ = false;
        return kNoMessageNow;
    }
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "registering client for messages");
    registeredForMessages_ = true;
    if (!services_.isServiceMessageDue(lastServiceMessageId_)) return kNoMessageNow;
    response = serviceMessagePacket(true);
    return response ? 0 : kNoMessageNow;
}

// A call that waits gets no empty message.
std::uint32_t TSGateway::GetAdminMessage(std::optional<tsproxy::TsgPacket>& response) {
    response.reset();
    if (!registeredForMessages_ || !services_.isServiceMessageDue(lastServiceMessageId_)) return kNoMessageNow;
    response = serviceMessagePacket(false);
    if (!response) return kNoMessageNow;
    LOG4CPLUS_TRACE(logger(), "sending admin message to one client");
    return 0;
}

}  // namespace kwq
