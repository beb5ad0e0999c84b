// The channel start handlers: the first RTS PDU of an IN channel (CONN/B1)
// or of an OUT channel (CONN/A1) hands the connection to its virtual
// connection, which starts once both channels are there.
#include "common/log.h"
#include "rpc/rpcconnector.h"
#include "rpc/wire/rts.h"
#include "rpc/virtualconnection.h"

namespace kwq {

namespace {

auto logger() {
    static auto log = getLogger("RpcCon");
    return log;
}

std::string cookieText(const rts::Cookie16& cookie) { return toUtf8(guidToString(cookie.data())); }

// Refuses a channel that the virtual connection cannot take: one of another
// account than the one that opened it, or a second channel of a kind it has
// already. Called under the channel's lock of the proxy.
bool channelRefused(VirtualConnection& connection, const HttpsConnection& channel, bool isIn) {
    if (connection.ownerSid() != channel.userSid()) {
        LOG4CPLUS_ERROR(logger(), "channel of another user for virtual connection "
                                      << toUtf8(guidToString(connection.cookie.data())) << " refused");
        return true;
    }
    const auto state = isIn ? connection.rpcProxy.inChannelState() : connection.rpcProxy.outChannelState();
    if (state != ChannelState::None) {
        LOG4CPLUS_ERROR(logger(), (isIn ? "second IN" : "second OUT")
                                      << " channel for virtual connection "
                                      << toUtf8(guidToString(connection.cookie.data())) << " refused");
        return true;
    }
    return false;
}

// A virtual connection whose start failed does not stay in the registry.
void dropUnstarted(VirtualConnectionRegistry& registry, const std::shared_ptr<VirtualConnection>& vc) {
    if (vc && !vc->started()) registry.closeVirtualConnection(vc->cookie);
}

}  // namespace

void RpcConnector::handleInChannelStartPDU() { handleChannelStartPDU(true); }

void RpcConnector::handleOutChannelStartPDU() { handleChannelStartPDU(false); }

void RpcConnector::handleChannelStartPDU(bool isIn) {
    const auto self = shared_from_this();
    auto& context = registry_;
    const char* handler = isIn ? "handleInChannelStartPDU" : "handleOutChannelStartPDU";
    std::shared_ptr<VirtualConnection> vc;
    try {
        const std::uint8_t* pdu = connection->pduBuffer();
        const std::size_t length = connection->pduLength();
        std::uint32_t keepAliveInterval = 0;
        if (isIn && rts::isClientKeepAlive(pdu, length, keepAliveInterval)) {
            LOG4CPLUS_TRACE(logger(), "Client Keep Alive Packet with interval " << keepAliveInterval << " received.");
            connection->readPduHeader();
            return;
        }
        if (rts::isRecycleVariant(pdu, length)) {
            // Channel recycling arrives with the running-channel handling;
            // until then the request is refused.
            LOG4CPLUS_ERROR(logger(), (isIn ? "IN" : "OUT") << " channel recycling is not supported");
            sendError();
            return;
        }
        rts::Header header;
        rts::readHeader(pdu, length, header);
        if (header.fragLength != length) LOG4CPLUS_FATAL(logger(), "pdu size differs from received buffer");
        LOG4CPLUS_TRACE(logger(), (isIn ? "InChannel" : "OutChannel") << " start length: " << header.fragLength);
        LOG4CPLUS_INFO(logger(), "Received " << (isIn ? "InChannel" : "OutChannel") << " Start PDU");
        if (isIn) {
            const auto b1 = rts::readConnB1(pdu, length);
            LOG4CPLUS_INFO(logger(), "virtual channel cookie: " << cookieText(b1.virtualConnectionCookie));
            LOG4CPLUS_INFO(logger(), "in channel cookie: " << cookieText(b1.inChannelCookie));
            LOG4CPLUS_INFO(logger(), "channel life time: " << b1.channelLifetime);
            LOG4CPLUS_INFO(logger(), "channel keep alive: " << b1.clientKeepalive);
            vc = context.getOrCreateVirtualConnection(b1.virtualConnectionCookie, connection->userSid());
            std::lock_guard<std::recursive_mutex> lock(vc->rpcProxy.inChannelMutex);
            if (channelRefused(*vc, *connection, true)) {
                sendError();
                return;
            }
            vc->rpcProxy.setInChannel(connection, b1.inChannelCookie, b1.channelLifetime, b1.clientKeepalive,
                                      b1.associationGroupId, vc);
        } else {
            const auto a1 = rts::readConnA1(pdu, length);
            LOG4CPLUS_INFO(logger(), "virtual channel cookie: " << cookieText(a1.virtualConnectionCookie));
            LOG4CPLUS_INFO(logger(), "out channel cookie: " << cookieText(a1.outChannelCookie));
            LOG4CPLUS_INFO(logger(), "receive windows size time: " << a1.receiveWindowSize);
            vc = context.getOrCreateVirtualConnection(a1.virtualConnectionCookie, connection->userSid());
            std::lock_guard<std::recursive_mutex> lock(vc->rpcProxy.outChannelMutex);
            if (channelRefused(*vc, *connection, false)) {
                sendError();
                return;
            }
            vc->rpcProxy.setOutChannel(connection, a1.outChannelCookie, a1.receiveWindowSize, vc);
        }
        vc->startIfComplete();
        context.removeConnector(self);
    } catch (const std::exception& e) {
        dropUnstarted(registry_, vc);
        LOG4CPLUS_FATAL(logger(), handler << ": Got excpetion: " << toUtf8(exceptionText(e)) << ". Closing connection.");
        sendError();
        context.removeConnector(self);
    } catch (...) {
        dropUnstarted(registry_, vc);
        LOG4CPLUS_FATAL(logger(), handler << ": Got excpetion! Closing connection.");
        sendError();
        context.removeConnector(self);
    }
}

}  // namespace kwq
