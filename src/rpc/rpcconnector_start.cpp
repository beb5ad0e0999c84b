// The channel start handlers: the first RTS PDU of an IN channel (CONN/B1)
// or of an OUT channel (CONN/A1) hands the connection to its virtual
// connection, which starts once both channels are there.
#include "common/log.h"
#include "common/logthrottle.h"
#include "rpc/rpcconnector.h"
#include "rpc/wire/outwindow.h"
#include "rpc/wire/rts.h"
#include "rpc/virtualconnection.h"

namespace kwq {

namespace {

KWQ_LOGGER("RpcCon")

std::string cookieText(const rts::Cookie16& cookie) { return toUtf8(guidToString(cookie.data())); }

// Refuses a channel that the virtual connection cannot take: one of another
// account than the one that opened it, or a second channel of a kind it has
// already. Called under the channel's lock of the proxy.
bool channelRefused(VirtualConnection& connection, const HttpsConnection& channel, bool isIn, PeerLogThrottle& lines) {
    // Cookies are logged at DEBUG only: they name the connection to whoever reads the log.
    if (connection.ownerSid() != channel.userSid()) {
        KWQ_LOG_PEER_LINE(lines, ERROR, logger(), "channel of another user for virtual connection refused");
        KWQ_LOG_PEER_LINE(lines, DEBUG, logger(), "refused for virtual connection " << cookieText(connection.cookie));
        return true;
    }
    // Only the kind being started is checked: an IN channel looks at the IN state, an OUT channel
    // at the OUT state, and any state other than None means one of that kind is already there.
    const auto state = isIn ? connection.rpcProxy.inChannelState() : connection.rpcProxy.outChannelState();
    if (state != ChannelState::None) {
        const char* const text = isIn ? "second IN channel for virtual connection refused"
                                      : "second OUT channel for virtual connection refused";
        KWQ_LOG_PEER_LINE_FOR(lines, text, ERROR, logger(), text);
        KWQ_LOG_PEER_LINE(lines, DEBUG, logger(), "refused for virtual connection " << cookieText(connection.cookie));
        return true;
    }
    return false;
}

// Refuses an OUT channel whose client announces a receive window smaller
// than the gateway serves (rpc/wire/outwindow.h): its PDUs would not fit.
bool windowRefused(std::uint32_t window, PeerLogThrottle& lines) {
    // A window equal to kSmallestWindow is accepted; only a smaller one is refused.
    if (window >= rpcpdu::OutWindow::kSmallestWindow) return false;
    KWQ_LOG_PEER_LINE(lines, ERROR, logger(),
                      "OUT channel refused: the client's receive window of " << window
                          << " bytes is smaller than the " << rpcpdu::OutWindow::kSmallestWindow
                          << " bytes the gateway serves");
    return true;
}

// A virtual connection whose start failed does not stay in the registry.
void dropUnstarted(VirtualConnectionRegistry& registry, const std::shared_ptr<VirtualConnection>& vc) {
    // A null vc means the failure came before the lookup; a virtual connection that has started is
    // left in the registry.
    if (vc && !vc->started()) registry.closeVirtualConnection(vc->cookie);
}

}  // namespace

// Connected to pduReceived for a connection whose method was not RPC_OUT_DATA; the flag picks the
// IN branch.
void RpcConnector::handleInChannelStartPDU() { handleChannelStartPDU(true); }

void RpcConnector::handleOutChannelStartPDU() { handleChannelStartPDU(false); }

void RpcConnector::handleChannelStartPDU(bool isIn) {
    // Keeps this connector alive through sendError and removeConnector until the handler returns.
    const auto self = shared_from_this();
    auto& context = registry_;
    const char* handler = isIn ? "handleInChannelStartPDU" : "handleOutChannelStartPDU";
    // Declared outside the try so that the catch blocks can drop a virtual connection that this
    // handler reached but could not start.
    std::shared_ptr<VirtualConnection> vc;
    try {
        const std::uint8_t* pdu = connection->pduBuffer();
        const std::size_t length = connection->pduLength();
        std::uint32_t keepAliveInterval = 0;
        // Keep-alives are only looked for on the IN channel; the start handler stays connected to
        // pduReceived, so the PDU read next is handled here again.
        if (isIn && rts::isClientKeepAlive(pdu, length, keepAliveInterval)) {
            KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(),
                              "Client Keep Alive Packet with interval " << keepAliveInterval << " received.");
            // Keep-alives do not buy time: CONN/B1 is due when it was.
            connection->readFurtherPduHeader();
            return;
        }
        // A recycle start replaces a channel of a running virtual connection, and it is handled
        // apart from a new channel's CONN/A1 or CONN/B1.
        if (rts::isRecycleVariant(pdu, length)) {
            if (isIn)
                handleInChannelRecycleStartPDU();
            else
                handleOutChannelRecycleStartPDU();
            return;
        }
        rts::Header header;
        rts::readHeader(pdu, length, header);
        // A length mismatch is only logged; parsing goes on with the received buffer.
        if (header.fragLength != length)
            KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "pdu size differs from received buffer");
        const char* const lengthText = isIn ? "InChannel start length: " : "OutChannel start length: ";
        KWQ_LOG_PEER_LINE_FOR(peerLines_, lengthText, TRACE, logger(), lengthText << header.fragLength);
        const char* const startText = isIn ? "Received InChannel Start PDU" : "Received OutChannel Start PDU";
        KWQ_LOG_PEER_LINE_FOR(peerLines_, startText, INFO, logger(), startText);
        if (isIn) {
            // CONN/B1 carries the IN channel's cookie, the channel lifetime, the client keep-alive
            // and the association group, all of which are passed to setInChannel.
            const auto b1 = rts::readConnB1(pdu, length);
            KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(),
                              "virtual channel cookie: " << cookieText(b1.virtualConnectionCookie));
            KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(), "in channel cookie: " << cookieText(b1.inChannelCookie));
            KWQ_LOG_PEER_LINE(peerLines_, INFO, logger(), "channel life time: " << b1.channelLifetime);
            KWQ_LOG_PEER_LINE(peerLines_, INFO, logger(), "channel keep alive: " << b1.clientKeepalive);
            // The first channel to arrive creates the virtual connection for its cookie, and the
            // partner channel finds it.
            vc = context.getOrCreateVirtualConnection(b1.virtualConnectionCookie, connection->userSid());
            // The lock spans the check and setInChannel, so two IN channels for one cookie cannot
            // both find the state None.
            std::lock_guard<std::recursive_mutex> lock(vc->rpcProxy.inChannelMutex);
            if (channelRefused(*vc, *connection, true, peerLines_)) {
                // A refused channel gets the 503 and its connector is removed; the virtual
                // connection and its other channel are left as they are.
                sendError();
                return;
            }
            // vc is passed as the owner: the proxy's slots on this connection end with the virtual
            // connection.
            vc->rpcProxy.setInChannel(connection, b1.inChannelCookie, b1.channelLifetime, b1.clientKeepalive,
                                      b1.associationGroupId, vc);
        } else {
            // CONN/A1 carries the OUT channel's cookie and the client's receive window, which
            // windowRefused checks next.
            const auto a1 = rts::readConnA1(pdu, length);
            KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(),
                              "virtual channel cookie: " << cookieText(a1.virtualConnectionCookie));
            KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(), "out channel cookie: " << cookieText(a1.outChannelCookie));
            KWQ_LOG_PEER_LINE(peerLines_, INFO, logger(), "receive windows size time: " << a1.receiveWindowSize);
            // The window is checked before the lookup, so a refused OUT channel never creates a
            // virtual connection.
            if (windowRefused(a1.receiveWindowSize, peerLines_)) {
                sendError();
                return;
            }
            vc = context.getOrCreateVirtualConnection(a1.virtualConnectionCookie, connection->userSid());
            // The same as the IN side, under the OUT channel's lock.
            std::lock_guard<std::recursive_mutex> lock(vc->rpcProxy.outChannelMutex);
            if (channelRefused(*vc, *connection, false, peerLines_)) {
                sendError();
                return;
            }
            vc->rpcProxy.setOutChannel(connection, a1.outChannelCookie, a1.receiveWindowSize, vc);
        }
        // The channel lock was released when the branch's scope ended, before the start runs.
        vc->startIfComplete();
        // The connection now belongs to the virtual connection, so the connector leaves the
        // registry; self keeps it alive until the handler returns.
        context.removeConnector(self);
    } catch (const std::exception& e) {
        // The exception came from parsing, the lookup or the channel setup; a virtual connection
        // this attempt left unstarted is closed before the 503 goes out.
        dropUnstarted(registry_, vc);
        const std::string text = toUtf8(exceptionText(e));
        KWQ_LOG_PEER_LINE_FOR(peerLines_, std::string(handler) + ": " + text, FATAL, logger(),
                              handler << ": Got excpetion: " << text << ". Closing connection.");
        sendError();
        context.removeConnector(self);
    } catch (...) {
        dropUnstarted(registry_, vc);
        KWQ_LOG_PEER_LINE_FOR(peerLines_, handler, FATAL, logger(), handler << ": Got excpetion! Closing connection.");
        sendError();
        context.removeConnector(self);
    }
}

// ---- recycling -----------------------------------------------------------------------

void RpcConnector::handleInChannelRecycleStartPDU() { handleRecycleStartPDU(true); }

void RpcConnector::handleOutChannelRecycleStartPDU() { handleRecycleStartPDU(false); }

// The first PDU of a channel that replaces one of a running virtual
// connection (IN_R1/A1 or OUT_R1/A3). It is taken only from the account that
// owns the virtual connection and only for its current channel; anything
// else gets the 503 and changes nothing.
void RpcConnector::handleRecycleStartPDU(bool isIn) {
    const auto self = shared_from_this();
    const char* handler = isIn ? "handleInChannelRecycleStartPDU" : "handleOutChannelRecycleStartPDU";
    try {
        const std::uint8_t* pdu = connection->pduBuffer();
        const std::size_t length = connection->pduLength();
        rts::Header header;
        rts::readHeader(pdu, length, header);
        if (header.fragLength != length)
            KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "pdu size differs from received buffer");
        // Both kinds yield the same three cookies; window stays 0 for IN, which carries none.
        rts::Cookie16 vcCookie, predecessor, successor;
        std::uint32_t window = 0;
        if (isIn) {
            // IN_R1/A1 names the channel being replaced (the predecessor) and its replacement (the
            // successor).
            const auto a1 = rts::readInR1A1(pdu, length);
            vcCookie = a1.virtualConnectionCookie;
            predecessor = a1.predecessorChannelCookie;
            successor = a1.successorChannelCookie;
        } else {
            KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "OutChannel start length: " << header.fragLength);
            KWQ_LOG_PEER_LINE(peerLines_, INFO, logger(), "Received OutChannel Start PDU");
            // OUT_R1/A3 also carries the client's receive window for the new OUT channel.
            const auto a3 = rts::readOutR1A3(pdu, length);
            vcCookie = a3.virtualConnectionCookie;
            predecessor = a3.predecessorChannelCookie;
            successor = a3.successorChannelCookie;
            window = a3.receiveWindowSize;
        }
        KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(), "virtual channel cookie: " << cookieText(vcCookie));
        KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(), "predecessorChannelCookie cookie: " << cookieText(predecessor));
        KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(), "successorChannelCookie cookie: " << cookieText(successor));
        if (!isIn)
            KWQ_LOG_PEER_LINE(peerLines_, INFO, logger(), "outboundProxyReceiveWindowSize: " << window);
        // Only OUT carries a window; it is checked before the lookup, so nothing of the virtual
        // connection is touched on refusal.
        if (!isIn && windowRefused(window, peerLines_)) {
            sendError();
            return;
        }
        // The connection is found, not created: a recycling channel needs a virtual connection
        // already in the registry under its cookie.
        const auto vc = registry_.findVirtualConnection(vcCookie);
        if (!vc) {
            const char* const text =
                isIn ? "Could not find the virtual Connection for the IN Channel Recycling! Aborting!"
                     : "Could not find the virtual Connection for the OUT Channel Recycling! Aborting!";
            KWQ_LOG_PEER_LINE_FOR(peerLines_, text, FATAL, logger(), text);
            sendError();
            return;
        }
        // The owner check comes first and short-circuits, so a channel of another account never
        // reaches recycleInChannel or recycleOutChannel; a false result from either of them also
        // counts as a refusal.
        const bool taken = vc->ownerSid() == connection->userSid() &&
                           (isIn ? vc->rpcProxy.recycleInChannel(connection, predecessor, successor)
                                 : vc->rpcProxy.recycleOutChannel(connection, predecessor, successor, window));
        if (!taken) {
            const char* const text = isIn ? "IN channel recycling refused: another account, or not the current "
                                            "channel of the virtual connection"
                                          : "OUT channel recycling refused: another account, or not the current "
                                            "channel of the virtual connection";
            KWQ_LOG_PEER_LINE_FOR(peerLines_, text, ERROR, logger(), text);
            sendError();
            return;
        }
        // On success the proxy holds the connection and the connector leaves the registry; each
        // refusal goes through sendError instead, which removes the connector too.
        registry_.removeConnector(self);
    } catch (const std::exception& e) {
        const std::string text = toUtf8(exceptionText(e));
        KWQ_LOG_PEER_LINE_FOR(peerLines_, std::string(handler) + ": " + text, FATAL, logger(),
                              handler << ": Got excpetion: " << text << ". Closing connection.");
        // Unlike the start handler, nothing is dropped here: this path only looks up a virtual
        // connection and never creates one.
        sendError();
    } catch (...) {
        KWQ_LOG_PEER_LINE_FOR(peerLines_, handler, FATAL, logger(), handler << ": Got excpetion! Closing connection.");
        sendError();
    }
}

}  // namespace kwq
