#include "rpc/rpcproxy.h"

#include <boost/signals2/slot.hpp>

#include "common/log.h"
#include "rpc/wire/rts.h"

namespace kwq {

namespace {

auto logger() {
    static auto log = getLogger("RPCProxy");
    return log;
}

const char* const kOutChannelHeader =
    "HTTP/1.1 200 Success\r\n"
    "Content-Length: 1073741824\r\n"
    "Content-Type: application/rpc\r\n\r\n";

template <typename Slot>
Slot tracked(Slot slot, const std::shared_ptr<void>& owner) {
    if (owner) slot.track_foreign(owner);
    return slot;
}

using PduSlot = boost::signals2::signal<void(RPCRequest*)>::slot_type;
using CloseSlot = boost::signals2::signal<void()>::slot_type;

}  // namespace

RpcProxy::RpcProxy(TunnelServices& services, TSGateWayPacker::IoPointer processingIo,
                   TSGateWayPacker::IoPointer receivingIo)
    : packer_(services, std::move(processingIo), std::move(receivingIo)), tunnelInfo(&packer_.tunnel.tunnelInfo) {}

RpcProxy::~RpcProxy() {
    for (auto* request : requestTakeList) request->destroy();
    for (auto* request : requestGiveList) request->destroy();
    requestTakeList.clear();
    requestGiveList.clear();
}

// ---- channels -------------------------------------------------------------------

// Every change of a channel's state.
void RpcProxy::setChannelState(ChannelSlot& slot, ChannelState state) {
    LOG4CPLUS_TRACE(logger(), "channel state " << static_cast<unsigned>(slot.state) << " -> "
                                               << static_cast<unsigned>(state));
    slot.state = state;
}

void RpcProxy::connectClosed(ChannelSlot& slot, const std::shared_ptr<void>& owner) {
    slot.closedSlot = slot.connection->closed.connect(tracked(CloseSlot(&RpcProxy::onChannelClosed, this), owner));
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
        flow_.clientWindowSize = receiveWindow;
        flow_.clientWindowAvailable = receiveWindow;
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
    RPCRequest* first = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        setChannelState(inChannel_, ChannelState::Started);
        inChannel_.pduSlot = inChannel_.connection->rpcRequestReceived.connect(
            tracked(PduSlot(&RpcProxy::handleInChannelPdu, this, boost::placeholders::_1), owner));
        first = takeRequest();
        readInChannel(first);
    }
}

void RpcProxy::startOutChannel() {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    setChannelState(outChannel_, ChannelState::Started);
    sendOutChannelHeader();
    const auto a3 = rts::connA3();
    outChannel_.connection->writeData(a3.data(), static_cast<std::uint32_t>(a3.size()));
    sendConnC2();
}

// Under inChannelMutex: the next PDU of the IN channel into the record.
void RpcProxy::readInChannel(RPCRequest* request) {
    if (closing.load() || !inChannel_.connection) {
        request->destroy();
        return;
    }
    inChannel_.connection->readRpcRequest(request);
}

void RpcProxy::sendOutChannelHeader() {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    outChannel_.connection->write(kOutChannelHeader);
}

void RpcProxy::sendConnC2() {
    std::uint32_t window = 0;
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        window = flow_.receiveWindowSize;
    }
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    const auto c2 = rts::connC2(window);
    outChannel_.connection->writeData(c2.data(), static_cast<std::uint32_t>(c2.size()));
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

// ---- PDUs of the running channels ------------------------------------------------

// Until the RPC engine of a running channel exists, a PDU of the IN channel
// is logged by type and dropped, and the channel read on, so that its
// closing ends the virtual connection.
void RpcProxy::handleInChannelPdu(RPCRequest* request) {
    const std::uint8_t type = request->pduLength > 2 ? request->pdu[2] : 0;
    LOG4CPLUS_DEBUG(logger(), "IN channel PDU of type " << static_cast<unsigned>(type) << ", "
                                                         << request->pduLength << " bytes");
    addBytesReceived(request->pduLength);
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    readInChannel(request);
}

void RpcProxy::handleOutChannelPdu(RPCRequest* request) { request->destroy(); }

// ---- flow control -----------------------------------------------------------------

FlowCounters RpcProxy::flowCounters() {
    std::lock_guard<std::mutex> lock(flowMutex);
    return flow_;
}

void RpcProxy::addBytesSent(std::uint64_t n) {
    std::lock_guard<std::mutex> lock(flowMutex);
    flow_.totalBytesSent += n;
}

void RpcProxy::addBytesReceived(std::uint64_t n) {
    std::lock_guard<std::mutex> lock(flowMutex);
    flow_.totalBytesReceived += n;
}

// ---- the end ------------------------------------------------------------------------

void RpcProxy::onChannelClosed() {
    // The connections are closed outside the proxy's locks.
    HttpsConnection::Pointer in, out;
    {
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        in = inChannel_.connection;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        out = outChannel_.connection;
    }
    if (in) in->close();
    if (out) out->close();
    shutdown();
}

void RpcProxy::shutdown() {
    {
        std::unique_lock<std::mutex> lock(shutdownMutex_);
        if (shutdownState_ == ShutdownState::Running) {
            // A second caller waits for the first; the thread that runs it
            // (a nested close) goes on without waiting for itself.
            if (shutdownThread_ != std::this_thread::get_id())
                shutdownDone_.wait(lock, [this] { return shutdownState_ == ShutdownState::Done; });
            return;
        }
        if (shutdownState_ == ShutdownState::Done) return;
        shutdownState_ = ShutdownState::Running;
        shutdownThread_ = std::this_thread::get_id();
    }
    LOG4CPLUS_TRACE(logger(), "Shutting down RPC proxy started.");
    if (!finalPipeSent.load()) packer_.finishReceivePipe(1236);
    closing = true;
    recycleCompleteEvent.set();
    windowEvent.set();
    pipeEvent.set();
    packer_.stopThreads();
    LOG4CPLUS_TRACE(logger(), "Shutting down RPC proxy finished.");
    {
        std::lock_guard<std::mutex> lock(shutdownMutex_);
        shutdownState_ = ShutdownState::Done;
    }
    shutdownDone_.notify_all();
}

// ---- request pool ------------------------------------------------------------------

RPCRequest* RpcProxy::takeRequest() {
    if (requestTakeList.empty()) {
        std::lock_guard<std::mutex> lock(poolMutex);
        requestTakeList.swap(requestGiveList);
    }
    if (requestTakeList.empty()) return new RPCRequest(true);
    auto* request = requestTakeList.front();
    requestTakeList.pop_front();
    return request;
}

void RpcProxy::returnRequest(RPCRequest* request) {
    std::lock_guard<std::mutex> lock(poolMutex);
    requestGiveList.push_back(request);
}

void RpcProxy::setCookie(const Cookie& value) {
    cookie_ = value;
    packer_.setCookie(value);
}

}  // namespace kwq
