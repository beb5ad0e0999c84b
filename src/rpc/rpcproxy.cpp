#include "rpc/rpcproxy.h"

#include <boost/asio/post.hpp>
#include <boost/signals2/slot.hpp>

#include "appcontext/appcontexttsgw.h"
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

}  // namespace

RpcProxy::RpcProxy(TSGateWayPacker::IoPointer processingIo, TSGateWayPacker::IoPointer receivingIo)
    : packer_(*this, std::move(processingIo), std::move(receivingIo)), tunnelInfo(&packer_.tunnel.tunnelInfo) {}

RpcProxy::~RpcProxy() {
    if (watchdogThread && watchdogThread->joinable()) watchdogThread->join();
    watchdogThread.reset();
    for (auto* request : requestTakeList) request->destroy();
    for (auto* request : requestGiveList) request->destroy();
    requestTakeList.clear();
    requestGiveList.clear();
    inChannel.reset();
    outChannel.reset();
    successorInChannel.reset();
    successorOutChannel.reset();
}

bool RpcProxy::setInChannel(const HttpsConnection::Pointer& connection, const Cookie& channelCookie,
                            std::uint32_t lifetime, std::uint32_t keepAlive, const Cookie& groupId) {
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    inChannel = connection;
    inChannelCookie = channelCookie;
    channelLifetime = lifetime;
    clientKeepAlive = keepAlive;
    associationGroupId = groupId;
    inChannelState = ChannelState::Assigned;
    boost::system::error_code ec;
    const auto endpoint = connection->remoteEndpoint(ec);
    if (ec) throw boost::system::system_error(ec, "remote_endpoint");
    tunnelInfo->setClientAddress(widen16(endpoint.address().to_string()));
    tunnelInfo->setIdentity(connection->userName(), {});
    return true;
}

bool RpcProxy::setOutChannel(const HttpsConnection::Pointer& connection, const Cookie& channelCookie,
                             std::uint32_t receiveWindow) {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    outChannel = connection;
    outChannelCookie = channelCookie;
    clientWindowSize = receiveWindow;
    clientWindowAvailable = receiveWindow;
    outChannelState = ChannelState::Assigned;
    return true;
}

namespace {

template <typename Slot>
Slot tracked(Slot slot, const std::shared_ptr<void>& owner) {
    if (owner) slot.track_foreign(owner);
    return slot;
}

}  // namespace

void RpcProxy::startInChannel(const std::shared_ptr<void>& owner) {
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    inChannelState = ChannelState::Started;
    using PduSlot = boost::signals2::signal<void(RPCRequest*)>::slot_type;
    using CloseSlot = boost::signals2::signal<void()>::slot_type;
    inChannel->rpcRequestReceived.connect(
        tracked(PduSlot(&RpcProxy::handleInChannelPdu, this, boost::placeholders::_1), owner));
    inChannel->closed.connect(tracked(CloseSlot(&RpcProxy::onChannelClosed, this), owner));
}

void RpcProxy::startOutChannel(const std::shared_ptr<void>& owner) {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    outChannelState = ChannelState::Started;
    sendOutChannelHeader();
    const auto a3 = rts::connA3();
    outChannel->writeData(a3.data(), static_cast<std::uint32_t>(a3.size()));
    sendConnC2();
    using PduSlot = boost::signals2::signal<void(RPCRequest*)>::slot_type;
    using CloseSlot = boost::signals2::signal<void()>::slot_type;
    outChannel->rpcRequestReceived.connect(
        tracked(PduSlot(&RpcProxy::handleOutChannelPdu, this, boost::placeholders::_1), owner));
    outChannel->closed.connect(tracked(CloseSlot(&RpcProxy::onChannelClosed, this), owner));
}

void RpcProxy::readInChannel() {
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    if (closing.load() || !inChannel) return;
    inChannel->readRpcRequest(takeRequest());
}

void RpcProxy::sendOutChannelHeader() {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    outChannel->write(kOutChannelHeader);
}

void RpcProxy::sendConnC2() {
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    const auto c2 = rts::connC2(receiveWindowSize);
    outChannel->writeData(c2.data(), static_cast<std::uint32_t>(c2.size()));
}

// Until the RPC engine of a running channel exists, a PDU of the IN channel
// is logged by type and dropped, and the channel read on, so that its
// closing ends the virtual connection.
void RpcProxy::handleInChannelPdu(RPCRequest* request) {
    const std::uint8_t type = request->pduLength > 2 ? request->pdu[2] : 0;
    LOG4CPLUS_DEBUG(logger(), "IN channel PDU of type " << static_cast<unsigned>(type) << ", "
                                                         << request->pduLength << " bytes");
    totalBytesReceived += request->pduLength;
    returnRequest(request);
    readInChannel();
}

void RpcProxy::handleOutChannelPdu(RPCRequest* request) { request->destroy(); }

void RpcProxy::onChannelClosed() {
    {
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        if (inChannel) inChannel->close();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        if (outChannel) outChannel->close();
    }
    shutdown();
}

void RpcProxy::shutdown() {
    LOG4CPLUS_TRACE(logger(), "Shutting down RPC proxy started.");
    if (!finalPipeSent.load()) packer_.finishReceivePipe(1236);
    closing = true;
    recycleCompleteEvent.set();
    windowEvent.set();
    pipeEvent.set();
    packer_.stopThreads();
    LOG4CPLUS_TRACE(logger(), "Shutting down RPC proxy finished.");
}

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
    cookie = value;
    packer_.setCookie(value);
}

}  // namespace kwq
