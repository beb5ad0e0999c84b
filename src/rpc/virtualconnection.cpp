#include "rpc/virtualconnection.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/log.h"
#include "common/logthrottle.h"

namespace kwq {

namespace {

KWQ_LOGGER("RpcCon")

boost::posix_time::ptime nowUtc() { return boost::posix_time::second_clock::universal_time(); }

}  // namespace

std::wstring toHexString(std::uint32_t value, int width) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), L'0');
    return text;
}

std::wstring guidToString(const std::uint8_t* g) {
    const std::uint32_t data1 = g[0] | (g[1] << 8) | (g[2] << 16) | (static_cast<std::uint32_t>(g[3]) << 24);
    const std::uint32_t data2 = g[4] | (g[5] << 8);
    const std::uint32_t data3 = g[6] | (g[7] << 8);
    std::wstring text = toHexString(data1, 8) + L"-" + toHexString(data2, 4) + L"-" + toHexString(data3, 4) + L"-" +
                        toHexString(g[8], 2) + toHexString(g[9], 2) + L"-";
    for (int i = 10; i < 16; ++i) text += toHexString(g[i], 2);
    return text;
}

VirtualConnection::VirtualConnection(const Cookie& value, std::wstring ownerSid, VirtualConnectionRegistry& registry)
    : processingIo(std::make_shared<boost::asio::io_context>()),
      receivingIo(std::make_shared<boost::asio::io_context>()),
      cookie(value),
      rpcProxy(registry, processingIo, receivingIo, ownerSid),
      registry_(registry),
      ownerSid_(std::move(ownerSid)) {
    rpcProxy.setCookie(cookie);
    // The processing thread asks for the removal of this connection when it
    // ends, also when the connection never got its second channel; a failed
    // run closes it.
    rpcProxy.packer().setProcessingEnd([registry = &registry_, cookie = cookie, self = this](bool failed) {
        if (failed)
            registry->postCloseVirtualConnection(cookie);
        else
            registry->postRemoveVirtualConnection(cookie, self);
    });
}

VirtualConnection::~VirtualConnection() {
    if (deadline_) deadline_->cancel();
    if (admissionDeadline_) admissionDeadline_->cancel();
    close();
    auto& tunnel = rpcProxy.tunnelRecord();
    tunnel.statisticsRemoved = true;
    removeTunnelEntries(registry_.tunnelServices(), tunnel);
    tunnel.moveTo(TunnelState::TORN_DOWN);
}

bool VirtualConnection::startIfComplete() {
    if (!rpcProxy.readyToStart()) return false;
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        if (started_ || rpcProxy.closing.load()) return false;  // closed meanwhile from another thread
        started_ = true;
    }
    if (deadline_) deadline_->cancel();
    rpcProxy.setCookie(cookie);
    rpcProxy.startOutChannel();
    rpcProxy.startInChannel(shared_from_this());
    return true;
}

void VirtualConnection::armSecondChannelDeadline(std::chrono::milliseconds limit) {
    deadline_ = std::make_unique<boost::asio::steady_timer>(registry_.registryExecutor(), limit);
    std::weak_ptr<VirtualConnection> weak = weak_from_this();
    deadline_->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: the second channel came, or the connection is gone
        auto connection = weak.lock();
        if (!connection) return;
        {
            std::lock_guard<std::mutex> lock(connection->startMutex_);
            if (connection->started_) return;
        }
        // A lone channel is the client's doing: held to its account's rate.
        const auto account = PeerLogThrottles::account(connection->ownerSid());
        KWQ_LOG_PEER_LINE(*account, WARN, logger(),
                          "virtual connection " << toUtf8(guidToString(connection->cookie.data()))
                              << " got no second channel in time; closing it");
        connection->registry_.closeVirtualConnection(connection->cookie);
    });
}

void VirtualConnection::armAdmissionDeadline(std::chrono::milliseconds limit) {
    admissionDeadline_ = std::make_unique<boost::asio::steady_timer>(registry_.registryExecutor(), limit);
    std::weak_ptr<VirtualConnection> weak = weak_from_this();
    admissionDeadline_->async_wait([weak, limit](const boost::system::error_code& ec) {
        if (ec) return;  // the connection is gone
        auto connection = weak.lock();
        if (!connection || connection->hasAdmittedTunnel()) return;
        // The cookie names the connection to whoever reads the log: DEBUG only.
        const auto account = PeerLogThrottles::account(connection->ownerSid());
        KWQ_LOG_PEER_LINE(*account, WARN, logger(),
                          "a virtual connection has no admitted tunnel after " << limit.count() << " ms; closing it");
        KWQ_LOG_PEER_LINE(*account, DEBUG, logger(),
                          "closed for want of a tunnel: virtual connection "
                              << toUtf8(guidToString(connection->cookie.data())));
        connection->registry_.closeVirtualConnection(connection->cookie);
    });
}

// Waiting writers give up first (nothing then holds the send path for
// long); the client learns of the end from the pipe's final PDU, queued
// ahead of the close of the channels, which sends what was queued.
void VirtualConnection::beginClose() { rpcProxy.endChannels(); }

void VirtualConnection::close() {
    beginClose();
    receivingIo->stop();
    processingIo->stop();
    rpcProxy.shutdown();
}

SessionInfo VirtualConnection::makeSessionInfo() {
    SessionInfo info;
    const auto& tunnel = rpcProxy.tunnelRecord();
    const auto texts = tunnel.texts();
    const auto flow = rpcProxy.flowCounters();
    info.byteSent = flow.totalBytesSent;
    info.bytesReceived = flow.totalBytesReceived;
    const auto now = nowUtc();
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // A tunnel not created yet has no times; its durations stay 0.
    if (!texts.startTime.is_special()) {
        info.connectedOn = (texts.startTime - epoch).total_microseconds() / 1000000;
        info.connectionDuration = (now - texts.startTime).total_microseconds();
    }
    if (!texts.lastRequestTime.is_special())
        info.inactiveDuration = (now - texts.lastRequestTime).total_microseconds();
    info.port = static_cast<std::int32_t>(texts.port);
    if (!texts.resourceNames.empty()) info.targetComputer = texts.resourceNames.front();
    info.userName = texts.userName;
    info.clientIP = texts.clientAddress;
    info.connectionID = std::to_wstring(tunnel.tunnelId.load());
    info.connectionCookie = guidToString(cookie.data());
    info.tunnelState = static_cast<std::int32_t>(tunnel.state.load());
    return info;
}

}  // namespace kwq
