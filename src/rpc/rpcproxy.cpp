// The proxy's channels, its end and its request pool.
#include "rpc/rpcproxy.h"

#include <boost/signals2/slot.hpp>
#include <cstring>

#include "common/log.h"
#include "rpc/wire/rts.h"

namespace kwq {

namespace {

KWQ_LOGGER("RPCProxy")

const char* const kOutChannelHeader =
    "HTTP/1.1 200 Success\r\n"
    "Content-Length: 1073741824\r\n"
    "Content-Type: application/rpc\r\n\r\n";

// A slot of `connection` that ends with the virtual connection (when there
// is one), which each emission of the connection holds (setSlotOwner).
template <typename Slot>
Slot tracked(Slot slot, HttpsConnection& connection, const std::shared_ptr<void>& owner) {
    if (!owner) return slot;
    slot.track_foreign(owner);
    connection.setSlotOwner(owner);
    return slot;
}

using PduSlot = boost::signals2::signal<void(RequestHandle&)>::slot_type;
using CloseSlot = boost::signals2::signal<void()>::slot_type;

}  // namespace

RpcProxy::RpcProxy(VirtualConnectionRegistry& registry, TSGateWayPacker::IoPointer processingIo,
                   TSGateWayPacker::IoPointer receivingIo, std::wstring ownerSid)
    : registry_(registry),
      processingIo_(processingIo),
      account_(PeerLogThrottles::account(ownerSid)),
      packer_(*this, registry.tunnelServices(), std::move(processingIo), std::move(receivingIo)),
      tunnelInfo(&packer_.tunnel.tunnelInfo),
      security_(*tunnelInfo, std::move(ownerSid)) {
    peerLines_.setPeer(account_);
    packer_.setLogPeer(account_);
}

RpcProxy::~RpcProxy() {
    // The tunnel's threads are stopped before the pool goes: a handler still
    // running would give its record back to it.
    packer_.stopThreads();
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        if (watchdog_) watchdog_->cancel();
    }
    std::lock_guard<std::mutex> lock(poolMutex);
    for (auto* request : requestTakeList) request->destroy();
    for (auto* request : requestGiveList) request->destroy();
    requestTakeList.clear();
    requestGiveList.clear();
}

// ---- channels -------------------------------------------------------------------

// Every change of a channel's state.
void RpcProxy::setChannelState(ChannelSlot& slot, ChannelState state) {
    KWQ_LOG_PEER_LINE(*account_, TRACE, logger(),
                      "channel state " << static_cast<unsigned>(slot.state) << " -> " << static_cast<unsigned>(state));
    slot.state = state;
}

void RpcProxy::setOwner(const std::shared_ptr<void>& owner) {
    if (!owner) return;
    std::lock_guard<std::mutex> lock(ownerMutex_);
    owner_ = owner;
}

std::weak_ptr<void> RpcProxy::owner() const {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    return owner_;
}

void RpcProxy::connectClosed(ChannelSlot& slot, const std::shared_ptr<void>& owner) {
    setOwner(owner);
    slot.closedSlot = slot.connection->closed.connect(tracked(CloseSlot(&RpcProxy::onChannelClosed, this), *slot.connection, owner));
}

void RpcProxy::setInChannel(const HttpsConnection::Pointer& connection, const Cookie& channelCookie,
                            std::uint32_t lifetime, std::uint32_t keepAlive, const Cookie& groupId,
                            const std::shared_ptr<void>& owner) {
    boost::system::error_code ec;
    const auto endpoint = connection->remoteEndpoint(ec);
    if (ec) throw boost::system::system_error(ec, "remote_endpoint");
    {
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        inChannel_.connection = connection;
        inChannel_.cookie = channelCookie;
        channelLifetime_ = lifetime;
        clientKeepAlive_ = keepAlive;
        associationGroupId_ = groupId;
        setChannelState(inChannel_, ChannelState::Assigned);
        connectClosed(inChannel_, owner);
    }
    tunnelInfo->setClientAddress(widen16(endpoint.address().to_string()));
    // The RPC logon names the client as its channels' logons do.
    sockaddr* address = nullptr;
    std::int32_t length = 0;
    if (connection->getSockAddr_in(&address, &length))
        security_.setClientAddress(address, static_cast<std::size_t>(length));
    tunnelInfo->setIdentity(connection->userName(), {});
    // A channel that waits for its partner still notices its client going.
    connection->watchForClose();
}

void RpcProxy::setOutChannel(const HttpsConnection::Pointer& connection, const Cookie& channelCookie,
                             std::uint32_t receiveWindow, const std::shared_ptr<void>& owner) {
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        outChannel_.connection = connection;
        outChannel_.cookie = channelCookie;
        setChannelState(outChannel_, ChannelState::Assigned);
        connectClosed(outChannel_, owner);
    }
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        carryOut(outWindow_.startChannel(channelCookie, receiveWindow));
    }
    // The OUT channel is only written; a read stays pending so that its
    // client's closing is noticed.
    connection->watchForClose();
}

bool RpcProxy::readyToStart() {
    std::lock_guard<std::recursive_mutex> out(outChannelMutex);
    std::lock_guard<std::recursive_mutex> in(inChannelMutex);
    return inChannel_.state == ChannelState::Assigned && outChannel_.state == ChannelState::Assigned;
}

void RpcProxy::startInChannel(const std::shared_ptr<void>& owner) {
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    setOwner(owner);
    setChannelState(inChannel_, ChannelState::Started);
    inChannel_.pduSlot = inChannel_.connection->rpcRequestReceived.connect(
        tracked(PduSlot(&RpcProxy::handleInChannelPdu, this, boost::placeholders::_1), *inChannel_.connection, owner));
    readInChannel(takeRequest());
}

// The three go out as one write: the client gets them in one TLS record
// and one wake-up, and the bind it sends next waits for nothing else.
void RpcProxy::startOutChannel() {
    std::uint32_t window = 0;
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        window = inWindow_.size();
    }
    const auto a3 = rts::connA3();
    const auto c2 = rts::connC2(window);
    std::vector<std::uint8_t> start(kOutChannelHeader, kOutChannelHeader + std::strlen(kOutChannelHeader));
    start.insert(start.end(), a3.begin(), a3.end());
    start.insert(start.end(), c2.begin(), c2.end());
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    setChannelState(outChannel_, ChannelState::Started);
    outChannel_.connection->queueWrite(start.data(), start.size());
}

void RpcProxy::readInChannel(RequestHandle request) {
    if (closing.load() || !inChannel_.connection) return;  // the request is freed
    inChannel_.connection->readRpcRequest(std::move(request));
}

bool RpcProxy::sendOutChannelHeader() {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    return queueOnOutChannel(reinterpret_cast<const std::uint8_t*>(kOutChannelHeader), std::strlen(kOutChannelHeader))
               .first != nullptr;
}

ChannelState RpcProxy::inChannelState() {
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    return inChannel_.state;
}

ChannelState RpcProxy::outChannelState() {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    return outChannel_.state;
}

HttpsConnection::Pointer RpcProxy::inChannelConnection() {
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    return inChannel_.connection;
}

HttpsConnection::Pointer RpcProxy::outChannelConnection() {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    return outChannel_.connection;
}

// ---- the end ------------------------------------------------------------------------

void RpcProxy::onChannelClosed() {
    endChannels();
    if (registry_.onIoThread()) {
        // An I/O thread never waits for the tunnel's threads: the registry
        // finishes the close off it.
        postCloseVirtualConnection();
        return;
    }
    shutdown();
}

// Waiting writers give up first; the OUT channel may still take the pipe's
// final PDU. The channels close whatever that write meets.
void RpcProxy::endChannels() {
    beginShutdown();
    finishReceivePipeQuietly();
    for (const auto& connection : channelConnections()) connection->close();
}

void RpcProxy::finishReceivePipeQuietly() noexcept {
    try {
        finishReceivePipeBeforeClose();
    } catch (const std::exception& e) {
        const std::string text = toUtf8(exceptionText(e));
        KWQ_LOG_PEER_LINE_FOR(*account_, text, ERROR, logger(), "Ending the receive pipe: " << text);
    } catch (...) {
        KWQ_LOG_PEER_LINE(*account_, ERROR, logger(), "Ending the receive pipe failed");
    }
}

void RpcProxy::beginShutdown() {
    closing = true;
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        windowChanged_.notify_all();
    }
    recycleCompleteEvent.set();
    packer_.cancelWork();
}

void RpcProxy::postCloseVirtualConnection() { registry_.postCloseVirtualConnection(cookie_); }

void RpcProxy::shutdown() {
    {
        std::unique_lock<std::mutex> lock(shutdownMutex_);
        if (shutdownState_ == ShutdownState::Running) {
            // A second caller waits for the first; the thread that runs it
            // (a close from inside the shutdown) goes on without waiting, and
            // so does a tunnel thread (CloseTunnel closes the channels on the
            // processing thread), which the first caller may be joining.
            if (shutdownThread_ != std::this_thread::get_id() && !packer_.onTunnelThread())
                shutdownDone_.wait(lock, [this] { return shutdownState_ == ShutdownState::Done; });
            return;
        }
        if (shutdownState_ == ShutdownState::Done) return;
        shutdownState_ = ShutdownState::Running;
        shutdownThread_ = std::this_thread::get_id();
    }
    // The shutdown ends Done whatever a step throws: a later caller never
    // waits for ever. Notified under the lock: a waiter that returns may
    // destroy the proxy at once, and this thread touches nothing of it
    // after the lock.
    struct Finish {
        RpcProxy& proxy;
        ~Finish() {
            std::lock_guard<std::mutex> lock(proxy.shutdownMutex_);
            proxy.shutdownState_ = ShutdownState::Done;
            proxy.shutdownDone_.notify_all();
        }
    } finish{*this};
    KWQ_LOG_PEER_LINE(*account_, TRACE, logger(), "Shutting down RPC proxy started.");
    // Every waiting writer gives up first, so that nobody waits for a
    // writer that waits for the window or a recycling; the threads are
    // joined whatever the pipe's final PDU meets.
    beginShutdown();
    finishReceivePipeQuietly();
    packer_.stopThreads();
    KWQ_LOG_PEER_LINE(*account_, TRACE, logger(), "Shutting down RPC proxy finished.");
}

// ---- request pool ------------------------------------------------------------------

RequestHandle RpcProxy::takeRequest() {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (requestTakeList.empty()) requestTakeList.swap(requestGiveList);
    if (requestTakeList.empty()) return RequestHandle(new RPCRequest(true));
    RequestHandle request(requestTakeList.front());
    requestTakeList.pop_front();
    return request;
}

// The pool keeps the records and buffers of a few PDUs, not of every PDU a
// burst had under way at once: what a burst needed is let go (the handle
// frees it) once it is answered.
void RpcProxy::giveBack(RequestHandle request) {
    constexpr std::size_t kPooledRecords = 32;
    constexpr std::uint32_t kPooledBuffers = 16 * 1024;
    if (!request || !request->pooled) return;
    std::lock_guard<std::mutex> lock(poolMutex);
    if (requestGiveList.size() + requestTakeList.size() < kPooledRecords) {
        if (request->bufferBytes() > kPooledBuffers) request->freeBuffers();
        requestGiveList.push_back(request.get());
        request.release();  // the pool's now
    }
}

// Done with without an answer that counts: what it held is let go and its
// bytes open the receive window again.
void RpcProxy::releaseRequest(RequestHandle request) {
    if (!request) return;
    consumeReceiveWindow(request->receivedLength(), request->heldMemory);
    giveBack(std::move(request));
}

void RpcProxy::passRequest(RequestHandle request) {
    if (!request) return;
    passReceiveWindow(request->pduLength);
    giveBack(std::move(request));
}

void RpcProxy::setCookie(const Cookie& value) {
    cookie_ = value;
    packer_.setCookie(value);
}

// ---- flow counters ---------------------------------------------------------------------

FlowCounters RpcProxy::flowCounters() {
    std::lock_guard<std::mutex> lock(flowMutex);
    FlowCounters counters = flow_;
    counters.receiveWindowSize = inWindow_.size();
    counters.receiveWindowAvailable = inWindow_.available();
    counters.ackBytesReceived = inWindow_.bytesReceived();
    counters.unansweredBytes = inWindow_.held();
    counters.unansweredMemory = inWindow_.heldMemory();
    counters.keptBytes = inWindow_.kept();
    counters.inChannelPaused = inWindow_.paused();
    counters.answersWaiting = inWindow_.answersWaiting();
    counters.outBytesSent = outWindow_.bytesWritten();
    counters.clientWindowAvailable = outWindow_.available();
    counters.clientWindowReserved = outWindow_.reserved();
    counters.clientWindowSize = outWindow_.windowSize();
    return counters;
}

void RpcProxy::addBytesSent(std::uint64_t n) {
    std::lock_guard<std::mutex> lock(flowMutex);
    flow_.totalBytesSent += n;
}

void RpcProxy::addBytesReceived(std::uint64_t n) {
    std::lock_guard<std::mutex> lock(flowMutex);
    flow_.totalBytesReceived += n;
}

}  // namespace kwq
