#include "rpc/virtualconnection.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "appcontext/appcontexttsgw.h"
#include "common/log.h"

namespace kwq {

namespace {

auto logger() {
    static auto log = getLogger("RpcCon");
    return log;
}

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

VirtualConnection::VirtualConnection(const Cookie& value, std::wstring ownerSid)
    : processingIo(std::make_shared<boost::asio::io_context>()),
      receivingIo(std::make_shared<boost::asio::io_context>()),
      cookie(value),
      rpcProxy(processingIo, receivingIo),
      ownerSid_(std::move(ownerSid)) {
    // The processing thread asks for the removal of this cookie when it
    // ends, also when the connection never got its second channel.
    rpcProxy.setCookie(cookie);
}

VirtualConnection::~VirtualConnection() {
    if (deadline_) deadline_->cancel();
    close();
    auto& tunnel = rpcProxy.tunnelRecord();
    tunnel.statisticsRemoved = true;
    removeTunnelEntries(tunnel);
    tunnel.state = TunnelState::TORN_DOWN;
    inChannel.reset();
    outChannel.reset();
}

bool VirtualConnection::startIfComplete() {
    {
        std::lock_guard<std::recursive_mutex> lock(rpcProxy.inChannelMutex);
        if (rpcProxy.inChannelState.load() != ChannelState::Assigned ||
            rpcProxy.outChannelState.load() != ChannelState::Assigned)
            return false;
    }
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        if (started_ || rpcProxy.closing.load()) return false;  // closed meanwhile from another thread
        started_ = true;
    }
    if (deadline_) deadline_->cancel();
    rpcProxy.setCookie(cookie);
    const auto self = shared_from_this();
    rpcProxy.startInChannel(self);
    rpcProxy.startOutChannel(self);
    rpcProxy.readInChannel();
    return true;
}

void VirtualConnection::armSecondChannelDeadline(std::chrono::milliseconds limit) {
    auto& context = AppContextTsGateway::getInstance();
    deadline_ = std::make_unique<boost::asio::steady_timer>(context.getIoService(), limit);
    std::weak_ptr<VirtualConnection> weak = weak_from_this();
    deadline_->async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: the second channel came, or the connection is gone
        auto connection = weak.lock();
        if (!connection) return;
        {
            std::lock_guard<std::mutex> lock(connection->startMutex_);
            if (connection->started_) return;
        }
        LOG4CPLUS_WARN(logger(), "virtual connection " << toUtf8(guidToString(connection->cookie.data()))
                                                       << " got no second channel in time; closing it");
        AppContextTsGateway::getInstance().closeVirtualConnection(connection->cookie);
    });
}

void VirtualConnection::close() {
    // The channel members change on the server thread under the proxy's
    // channel locks; a close runs on any thread.
    HttpsConnection::Pointer out, in;
    {
        std::lock_guard<std::recursive_mutex> lock(rpcProxy.outChannelMutex);
        out = outChannel;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(rpcProxy.inChannelMutex);
        in = inChannel;
    }
    if (out) out->close();
    if (in) in->close();
    receivingIo->stop();
    processingIo->stop();
    rpcProxy.shutdown();
}

SessionInfo VirtualConnection::makeSessionInfo() {
    SessionInfo info;
    const auto& tunnel = rpcProxy.tunnelRecord();
    const auto texts = tunnel.texts();
    info.byteSent = rpcProxy.totalBytesSent.load();
    info.bytesReceived = rpcProxy.totalBytesReceived.load();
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
