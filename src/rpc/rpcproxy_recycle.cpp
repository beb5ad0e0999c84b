// Channel recycling (MS-RPCH 3.2.3.5.5 and the client side in 3.2.2.5.5 ff):
// the client replaces its IN channel when it wants to (IN_R1/A1 on a new
// channel, IN_R1/A5 on the old one), the gateway asks for a new OUT channel
// once the current one carried enough (OUT_R1/A1, then OUT_R1/A3 on the new
// channel, OUT_R1/A6 and A10 on the old, OUT_R1/A7 on the IN channel, and
// OUT_R1/A11 or OUT_R2/C1 on the new channel).
#include <boost/asio/post.hpp>
#include <boost/signals2/slot.hpp>

#include "common/log.h"
#include "common/logthrottle.h"
#include "rpc/rpcproxy.h"
#include "rpc/virtualconnection.h"
#include "rpc/wire/rts.h"

namespace kwq {

namespace {

KWQ_LOGGER("RPCProxy")

// Once the gateway ended the tunnel, how long a client may take no byte of
// what is queued for it (the pipe's final PDU among it) before its
// channels are given up and the queue dropped.
constexpr std::chrono::milliseconds kEndedTunnelDrain{2000};

using PduSlot = boost::signals2::signal<void(RequestHandle&)>::slot_type;
using CloseSlot = boost::signals2::signal<void()>::slot_type;

// A slot of `connection` that ends with the virtual connection (when there
// is one), which each emission of the connection holds (setSlotOwner).
template <typename Slot>
Slot trackedBy(Slot slot, HttpsConnection& connection, const std::weak_ptr<void>& owner) {
    if (auto alive = owner.lock()) {
        slot.track_foreign(alive);
        connection.setSlotOwner(alive);
    }
    return slot;
}

}  // namespace

std::vector<HttpsConnection::Pointer> RpcProxy::channelConnections() {
    std::vector<HttpsConnection::Pointer> connections;
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        for (auto* slot : {&outChannel_, &successorOutChannel_})
            if (slot->connection) connections.push_back(slot->connection);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        for (auto* slot : {&inChannel_, &successorInChannel_})
            if (slot->connection) connections.push_back(slot->connection);
    }
    return connections;
}

// ---- IN channel recycling --------------------------------------------------------------

bool RpcProxy::recycleInChannel(const HttpsConnection::Pointer& connection, const Cookie& predecessor,
                                const Cookie& successor) {
    if (closing.load()) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        if (inChannel_.state != ChannelState::Started && inChannel_.state != ChannelState::Recycling) return false;
        if (predecessor != inChannel_.cookie) return false;
        // The client recycles its IN channel when it likes: each time a new connection.
        KWQ_LOG_PEER_LINE(*account_, INFO, logger(), "InChannel Recycling Nr.: " << ++inRecycleNumber);
        // A later successor replaces an earlier one that never took over.
        auto earlier = std::move(successorInChannel_.connection);
        successorInChannel_ = ChannelSlot();
        successorInChannel_.connection = connection;
        successorInChannel_.cookie = successor;
        setChannelState(successorInChannel_, ChannelState::Assigned);
        successorInChannel_.closedSlot =
            connection->closed.connect(trackedBy(CloseSlot(&RpcProxy::onChannelClosed, this), *connection, owner()));
        setChannelState(inChannel_, ChannelState::Recycling);
        if (earlier) earlier->close();
    }
    // Held for the switch: what the client sends on it meanwhile waits.
    connection->watchForClose();
    const auto a4 = rts::inR1A4();
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    queueOnOutChannel(a4.data(), a4.size());
    return true;
}

HttpsConnection::Pointer RpcProxy::switchInChannel() {
    HttpsConnection::Pointer old;
    {
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        if (!successorInChannel_.connection) {
            // No successor to switch to: the channel stays as it is.
            KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "Unkown packet received");
            return inChannel_.connection;
        }
        KWQ_LOG_PEER_LINE(*account_, INFO, logger(), "Got IN_R1/A5! terminating this in channel.");
        old = std::move(inChannel_.connection);
        inChannel_ = std::move(successorInChannel_);  // the old slots disconnect here
        successorInChannel_ = ChannelSlot();
        inChannel_.pduSlot = inChannel_.connection->rpcRequestReceived.connect(
            trackedBy(PduSlot(&RpcProxy::handleInChannelPdu, this, boost::placeholders::_1), *inChannel_.connection,
                      owner()));
        setChannelState(inChannel_, ChannelState::Started);
        std::lock_guard<std::mutex> flow(flowMutex);
        inWindow_.newChannel();
    }
    old->close();
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    return inChannel_.connection;
}

// ---- OUT channel recycling --------------------------------------------------------------

// Held: sendMutex. The writer whose answer crossed the threshold carries
// the recycling and waits for its end; every other writer waits for
// sendMutex meanwhile.
void RpcProxy::recycleOutChannelFromWriter() {
    setPipeReady(false);
    LOG4CPLUS_DEBUG(logger(), "Initiating out channel recycling");
    std::uint32_t recycleNumber = 0;
    bool gatewayEnds = false;
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        const auto a1 = rts::outR1A1();
        queueOnOutChannel(a1.data(), a1.size());
        setChannelState(outChannel_, ChannelState::Recycling);
        recycleNumber = outRecycleNumber;
        // Read under the lock beginGatewayEnd looks at the state with: one
        // of the two sees the other.
        gatewayEnds = gatewayEnds_.load() > 0;
    }
    if (closing.load()) return;
    if (gatewayEnds) {
        // The gateway is ending the tunnel: nothing waits for the client.
        LOG4CPLUS_DEBUG(logger(), "The gateway ends the tunnel: the out channel recycling fails at once");
        failOutChannelRecycling();
    } else {
        armRecycleWatchdog(recycleNumber, false);
    }
    recycleCompleteEvent.wait();
    setPipeReady(true);
    if (recycleFailed.load())
        throw OutChannelRecycleException(L"OutChannelRecycling failed!", KWQ_WIDEN(__FILE__),
                                         L"RpcProxy::writeRDPReplyPacket", 1209);
    // The wait also ends when the connection closes: that is no completion.
    if (outChannelState() == ChannelState::Started)
        LOG4CPLUS_DEBUG(logger(), "Out channel recycling complete");
}

bool RpcProxy::recycleOutChannel(const HttpsConnection::Pointer& connection, const Cookie& predecessor,
                                 const Cookie& successor, std::uint32_t receiveWindow) {
    if (closing.load()) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        // Only the channel the gateway asked to replace, and only once.
        if (outChannel_.state != ChannelState::Recycling || predecessor != outChannel_.cookie ||
            successorOutChannel_.connection)
            return false;
        LOG4CPLUS_INFO(logger(), "OutChannel Recycling Nr.: " << ++outRecycleNumber);
        const auto a6 = rts::outR1A6();
        queueOnOutChannel(a6.data(), a6.size());
        successorOutChannel_.connection = connection;
        successorOutChannel_.cookie = successor;
        setChannelState(successorOutChannel_, ChannelState::Assigned);
        successorOutChannel_.closedSlot =
            connection->closed.connect(trackedBy(CloseSlot(&RpcProxy::onChannelClosed, this), *connection, owner()));
    }
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        successorWindow_ = receiveWindow;
    }
    // Not read before the switch: what comes on it (OUT_R2/C1) waits.
    connection->watchForClose();
    return true;
}

// The one place where the OUT channel changes: every writer queues on
// outChannel_ under outChannelMutex, so whatever is written from here on
// lands on the new channel behind its HTTP answer, which leads its queue.
// The queue is held until the client may read it (releaseHeldOutChannel).
void RpcProxy::switchOutChannel() {
    HttpsConnection::Pointer old, current;
    std::uint64_t a10Ticket = 0;
    bool queued = false;
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        if (!successorOutChannel_.connection) {
            // No successor yet: nothing to switch to (a client may send
            // this again and again).
            KWQ_LOG_PEER_LINE(peerLines_, INFO, logger(), "OUT R1/A7 received");
            KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "Unkown packet received");
            return;
        }
        // A switch takes a new OUT channel each time: its line is written
        // every time, as each recycling's other steps are.
        LOG4CPLUS_INFO(logger(), "OUT R1/A7 received");
        // The old channel's slots go first: the client drops that channel
        // as soon as it has OUT_R1/A10, and its end must end nothing.
        old = std::move(outChannel_.connection);
        outChannel_ = std::move(successorOutChannel_);
        successorOutChannel_ = ChannelSlot();
        setChannelState(outChannel_, ChannelState::Recycling);
        finalPipeSent = false;
        current = outChannel_.connection;
        current->holdWrites();
        heldOutChannel_ = HeldOutChannel{current, false, false};
        const auto a10 = rts::outR1A10();
        a10Ticket = old->queueWrite(a10.data(), a10.size());
        queued = a10Ticket != 0 && sendOutChannelHeader();
        if (queued)
            outChannel_.pduSlot = current->rpcRequestReceived.connect(
                trackedBy(PduSlot(&RpcProxy::handleOutChannelPdu, this, boost::placeholders::_1), *current, owner()));
    }
    if (!queued) {
        // No longer among the connection's channels: closed here.
        old->close();
        postCloseVirtualConnection();
        return;
    }
    // OUT_R1/A10 must be out before the new channel carries a byte: a
    // client that reads its old channel first (FreeRDP) takes A10 there
    // and then the new channel's answer, never the other way round.
    old->afterWritten(a10Ticket, [this, owner = owner()](bool out) {
        const auto alive = owner.lock();
        if (!alive) return;
        if (!out) {
            LOG4CPLUS_ERROR(logger(), "OUT_R1/A10 could not be written on the old OUT channel. Closing the connection.");
            postCloseVirtualConnection();
            return;
        }
        releaseHeldOutChannel([](HeldOutChannel& held) { held.predecessorDone = true; });
    });
    // The old channel ends once OUT_R1/A10 is out; the new one is read from now on.
    old->close();
    current->readRpcRequest(takeRequest());
}

// The new OUT channel's writes go out once the client completed the
// recycling and OUT_R1/A10 is out on the old channel, whichever is last.
void RpcProxy::releaseHeldOutChannel(const std::function<void(HeldOutChannel&)>& step) {
    HttpsConnection::Pointer release;
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        step(heldOutChannel_);
        if (heldOutChannel_.connection && heldOutChannel_.predecessorDone && heldOutChannel_.completed)
            release = std::move(heldOutChannel_.connection);
    }
    if (release) release->releaseWrites();
}

void RpcProxy::completeOutChannelRecycling() {
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        setChannelState(outChannel_, ChannelState::Started);
        // The new channel's window, less what writers took and have not
        // written yet (they write it on the new channel).
        std::lock_guard<std::mutex> flow(flowMutex);
        carryOut(outWindow_.startChannel(outChannel_.cookie, successorWindow_));
        if (watchdog_) watchdog_->cancel();
    }
    releaseHeldOutChannel([](HeldOutChannel& held) { held.completed = true; });
    recycleCompleteEvent.set();
}

// ---- the watchdog -----------------------------------------------------------------------

// A timer on the registry's executor, never a thread: it holds only a weak
// reference to the virtual connection.
void RpcProxy::armRecycleWatchdog(std::uint32_t recycleNumber, bool successorSeen) {
    const auto time = registry_.recycleWatchdogTime();
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    LOG4CPLUS_TRACE(logger(), "outChannelRecycleNumber : " << recycleNumber);
    if (watchdog_) watchdog_->cancel();
    watchdog_ = std::make_shared<boost::asio::steady_timer>(registry_.registryExecutor(), time);
    const std::weak_ptr<void> owner = this->owner();
    watchdog_->async_wait([this, owner, recycleNumber, successorSeen](const boost::system::error_code& ec) {
        if (ec) return;
        const auto alive = owner.lock();
        if (!alive) return;
        onRecycleWatchdog(recycleNumber, successorSeen);
    });
}

void RpcProxy::onRecycleWatchdog(std::uint32_t recycleNumber, bool successorSeen) {
    bool recycling = false, newChannel = false;
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        recycling = outChannel_.state == ChannelState::Recycling;
        newChannel = outRecycleNumber != recycleNumber;
    }
    LOG4CPLUS_TRACE(logger(), "outChannelRecycleNumber : " << recycleNumber << " recycling: " << recycling);
    if (!recycling || closing.load()) return;
    if (newChannel && !successorSeen) {
        // The client opened its new channel: it gets one more period to
        // complete the recycling, not forever.
        armRecycleWatchdog(recycleNumber + 1, true);
        return;
    }
    LOG4CPLUS_DEBUG(logger(),
                    "rdp client did not establish a recycle connection since 20 seconds. Shutting down the connection. ");
    failOutChannelRecycling();
}

// The gateway's own end never waits for a client: a recycling that waits
// for one fails now, as its watchdog would fail it later.
void RpcProxy::beginGatewayEnd() {
    ++gatewayEnds_;
    // No writer of the tunnel waits for the client any more (the receiving
    // thread lets go of the host connection, the processing thread runs
    // the tunnel's release), and a client that reads nothing loses what is
    // queued for it soon.
    for (const auto& connection : channelConnections()) connection->stopWaitingForPeer(kEndedTunnelDrain);
    bool recycling = false;
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        recycling = outChannel_.state == ChannelState::Recycling;
    }
    if (!recycling || closing.load()) return;
    LOG4CPLUS_DEBUG(logger(), "The gateway ends the tunnel during an out channel recycling: the recycling fails and "
                              "the connection ends");
    failOutChannelRecycling();
}

void RpcProxy::endGatewayEnd() { --gatewayEnds_; }

void RpcProxy::failOutChannelRecycling() {
    recycleFailed = true;
    closing = true;
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        windowChanged_.notify_all();
    }
    postCloseVirtualConnection();
    recycleCompleteEvent.set();
}

}  // namespace kwq
