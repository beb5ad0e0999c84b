// The channel to the remote desktop host (MS-TSGU TsProxyCreateChannel,
// TsProxySetupReceivePipe, TsProxySendToServer, TsProxyCloseChannel,
// TsProxyCloseTunnel) and the relay of the host's data.
//
// Threads: the operations run on the processing thread, which alone makes,
// writes and replaces the host connection; its waits (resolve, connect,
// write) have deadlines and hold up nobody else. Reads complete on the
// receiving thread; once a read loop runs, the socket object belongs to
// that thread, and a close is handed to it.
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <algorithm>
#include <chrono>
#include <map>

#include "common/log.h"
#include "common/logtext.h"
#include "common/logthrottle.h"
#include "radu/radulog.h"
#include "radu/hostconnection.h"
#include "radu/policymatch.h"
#include "radu/tsgateway.h"

namespace kwq {
namespace {

using namespace tsproxy;
using Clock = std::chrono::steady_clock;

// A host's orderly close, or our own cancel.
bool isGracefulEnd(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::operation_aborted;
}

// The names a channel asks for: the resource names, then the alternates.
std::vector<std::wstring> requestedNames(const EndpointInfo& endpoint) {
    std::vector<std::wstring> names = endpoint.resourceName;
    names.insert(names.end(), endpoint.alternateResourceNames.begin(), endpoint.alternateResourceNames.end());
    return names;
}

// The client chose the name: cut in the line. One line for each name a
// call asks for; calls repeated again and again are held to the rate of the
// connection and its account.
void logConnectFailure(PeerLogThrottle& lines, const std::wstring& name, std::uint32_t port, const std::string& why) {
    KWQ_LOG_PEER_LINE_FOR(lines, why, INFO, raduLogger(),
                          "Error connecting to destination TS Server (" << loggedText(name) << ":" << port
                              << "). Error was : " << why);
}

}  // namespace

std::uint32_t TSGateway::CreateChannel(const EndpointInfo& endpoint) {
    KWQ_LOG_PEER_LINE(peerLines_, DEBUG, raduLogger(), "Entering CreateChannel");
    if (tunnelInfo.ended()) return E_PROXY_CONNECTIONABORTED;
    if (!tunnelInfo.authorized.load() || endpoint.resourceName.empty()) return ERROR_ACCESS_DENIED_RESULT;
    // One channel per tunnel, and only while the tunnel stands authorised:
    // not beside a connected channel, nor after the channel was closed or
    // the tunnel torn down or closed.
    if (connected_ || tunnelInfo.state.load() != TunnelState::AUTHORIZED) {
        KWQ_LOG_PEER_LINE(peerLines_, WARN, raduLogger(), "CreateChannel refused: the tunnel is in state "
                                     << static_cast<std::uint32_t>(tunnelInfo.state.load())
                                     << (connected_ ? " with its channel connected" : ""));
        return ERROR_ACCESS_DENIED_RESULT;
    }

    std::vector<std::wstring> names = requestedNames(endpoint);
    const std::uint32_t port = endpoint.Port >> 16;
    tunnelInfo.setResource(names, port);
    const std::uint32_t id = tunnelInfo.tunnelId.load();
    const auto until = Clock::now() + services_.getHostDeadlines().channel;

    std::vector<GrantedHost> granted = grantHosts(names, port, until);
    if (tunnelInfo.ended()) return E_PROXY_CONNECTIONABORTED;
    if (granted.empty()) {
        KWQ_LOG_PEER_LINE(channelLines_, INFO, raduLogger(),
                          "Channel of tunnel " << id << " to " << loggedText(names.front()) << ":" << port
                              << " refused: no resource policy admits it");
        tunnelInfo.moveTo(TunnelState::AUTHORIZED);
        return E_PROXY_RAP_ACCESSDENIED;
    }
    // A reauthenticated tunnel keeps the channel it has.
    if (tunnelInfo.reauthentication) return 0;

    const std::optional<std::wstring> reached = connectHost(granted, port, until);
    if (tunnelInfo.ended()) {
        closeHostConnection();
        return E_PROXY_CONNECTIONABORTED;
    }
    if (!reached) return E_PROXY_TS_CONNECTFAILED_CODE;
    // The records name the host that was reached: it leads the names.
    names.erase(std::find(names.begin(), names.end(), *reached));
    names.insert(names.begin(), *reached);
    tunnelInfo.setResource(names, port);
    services_.addResourceSession(*reached, port, id);
    services_.addUserSession(tunnelInfo.userName(), id);
    if (!tunnelInfo.moveFrom(TunnelState::AUTHORIZED, TunnelState::CHANNEL_CREATED)) {
        // The gateway ended the tunnel while it connected: the connection
        // goes, and so do the entries it just made.
        closeHostConnection();
        removeTunnelEntries(services_, tunnelInfo);
        return E_PROXY_CONNECTIONABORTED;
    }
    return 0;
}

namespace {

// What a step may wait: its own deadline, at most what is left of `until`.
std::chrono::milliseconds stepDeadline(std::chrono::milliseconds step, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(step, left));
}

void logChannelDeadline(PeerLogThrottle& lines, const std::wstring& name, std::uint32_t port,
                        std::chrono::milliseconds channel) {
    logConnectFailure(lines, name, port,
                      "the channel's deadline of " + std::to_string(channel.count()) + " ms has passed");
}

}  // namespace

// Each name is judged on its own; a name that the policies allow only by
// address is resolved here, once, and keeps just the addresses in range.
std::vector<TSGateway::GrantedHost> TSGateway::grantHosts(const std::vector<std::wstring>& names, std::uint32_t port,
                                                          TimePoint until) {
    const ResourcePolicyList policies = services_.getResourcePolicies();
    const std::vector<std::wstring> groups = tunnelInfo.texts().groupNames;
    const HostDeadlines deadlines = services_.getHostDeadlines();
    std::vector<GrantedHost> granted;
    for (const auto& name : names) {
        if (tunnelInfo.ended()) break;
        GrantedHost host{name, resourceNameText(name), resourceGrant(policies, groups, port, name), {}, false};
        if (host.grant.needsAddresses()) {
            if (Clock::now() >= until) {
                logChannelDeadline(channelLines_, name, port, deadlines.channel);
                continue;
            }
            const ResolveResult resolved = resolveHostWithin(services_.hostResolvers(), host.text,
                                                             std::to_string(port),
                                                             stepDeadline(deadlines.resolve, until), &hostCancel_);
            if (!resolved.ok) {
                KWQ_LOG_PEER_LINE(channelLines_, INFO, raduLogger(),
                                  "The resource name " << loggedText(name) << " could not be resolved: "
                                      << resolved.error);
                continue;
            }
            host.endpoints = grantedEndpoints(host.grant, resolved.endpoints);
            host.resolved = true;
            if (host.endpoints.empty()) continue;
        } else if (!host.grant.byName) {
            continue;
        }
        granted.push_back(std::move(host));
    }
    return granted;
}

std::optional<std::wstring> TSGateway::connectHost(std::vector<GrantedHost>& hosts, std::uint32_t port,
                                                   TimePoint until) {
    const HostDeadlines deadlines = services_.getHostDeadlines();
    for (auto& host : hosts) {
        if (tunnelInfo.ended()) return std::nullopt;
        if (Clock::now() >= until) {
            logChannelDeadline(channelLines_, host.name, port, deadlines.channel);
            continue;
        }
        if (!host.resolved) {
            const ResolveResult resolved = resolveHostWithin(services_.hostResolvers(), host.text,
                                                             std::to_string(port),
                                                             stepDeadline(deadlines.resolve, until), &hostCancel_);
            if (!resolved.ok) {
                logConnectFailure(channelLines_, host.name, port, resolved.error);
                continue;
            }
            host.endpoints = resolved.endpoints;
        }
        for (const auto& endpoint : host.endpoints) {
            ConnectResult attempt = connectWithin(endpoint, stepDeadline(deadlines.connect, until), &hostCancel_);
            if (!attempt.error) attempt.error = adoptHostConnection(attempt.fd, endpoint);
            if (attempt.error) {
                logConnectFailure(channelLines_, host.name, port, attempt.error.message());
                continue;
            }
            KWQ_LOG_PEER_LINE(*account_, TRACE, raduLogger(),
                              "Connected to TS Server " << loggedText(host.name) << " on port " << port);
            return host.name;
        }
    }
    return std::nullopt;
}

std::error_code TSGateway::adoptHostConnection(UniqueFd& fd, const HostEndpoint& endpoint) {
    closeHostConnection();
    auto socket = std::make_shared<Socket>(receivingIo_);
    boost::system::error_code error;
    socket->assign(endpoint.protocol(), fd.get(), error);
    if (error) return std::error_code(error.value(), std::system_category());
    fd.release();
    {
        // Once the gateway ended the tunnel, no connection is taken on.
        std::lock_guard<std::mutex> lock(hostFdMutex_);
        if (tunnelInfo.ended()) {
            socket->close(error);
            return std::make_error_code(std::errc::operation_canceled);
        }
        hostFd_ = socket->native_handle();
    }
    hostSocket_ = std::move(socket);
    connected_ = true;
    readStarted_ = false;
    return {};
}

void TSGateway::closeHostConnection() {
    if (!hostSocket_) return;
    {
        // The host sees the end at once, and a read that waits on the
        // receiving thread completes.
        std::lock_guard<std::mutex> lock(hostFdMutex_);
        ::shutdown(hostFd_, SHUT_RDWR);
        hostFd_ = -1;
    }
    if (readStarted_) {
        boost::asio::post(receivingIo_, [socket = hostSocket_] {
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    } else {
        boost::system::error_code ignored;
        hostSocket_->close(ignored);
    }
    hostSocket_.reset();
    connected_ = false;
    readStarted_ = false;
}

std::uint32_t TSGateway::SetupReceivePipe() {
    KWQ_LOG_PEER_LINE(peerLines_, DEBUG, raduLogger(), "Entering ProxySetupReceivePipe");
    if (tunnelInfo.ended()) return E_PROXY_CONNECTIONABORTED;
    if (!connected_) {
        receivingIo_.stop();
        return E_PROXY_TS_CONNECTFAILED_CODE;
    }
    // One read loop per channel: a second one would read into the same
    // buffer, and a torn-down tunnel gets no new pipe.
    if (readStarted_ || tunnelInfo.state.load() != TunnelState::CHANNEL_CREATED) {
        KWQ_LOG_PEER_LINE(peerLines_, WARN, raduLogger(), "SetupReceivePipe refused: the tunnel is in state "
                                     << static_cast<std::uint32_t>(tunnelInfo.state.load()));
        return ERROR_ACCESS_DENIED_RESULT;
    }
    const auto now = boost::posix_time::second_clock::universal_time();
    tunnelInfo.setStartTime(now);
    tunnelInfo.setLastRequestTime(now);
    // The step first: a tunnel that the gateway ended meanwhile starts no
    // read loop.
    if (!tunnelInfo.moveFrom(TunnelState::CHANNEL_CREATED, TunnelState::PIPE_RUNNING))
        return E_PROXY_CONNECTIONABORTED;
    readStarted_ = true;
    readSocket_ = hostSocket_;
    armHostRead();
    return 0;
}

void TSGateway::armHostRead() {
    readSocket_->async_read_some(boost::asio::buffer(readBuffer_),
                                 [this](const boost::system::error_code& error, std::size_t bytes) {
                                     handle_readyReadRDP(error, bytes);
                                 });
}

void TSGateway::handle_readyReadRDP(const boost::system::error_code& error, std::size_t bytes) {
    if (!error) {
        // The slot writes the bytes to the client before it returns, so the
        // buffer is free again; the client's window paces the host.
        hostDataReceived(readBuffer_.data(), bytes);
        armHostRead();
        return;
    }
    // The gateway's own end of the host connection is no read error.
    if (isGracefulEnd(error) || tunnelInfo.ended())
        KWQ_LOG_PEER_LINE(*account_, TRACE, raduLogger(), "Connection closed gracefully.");
    else
        KWQ_LOG_PEER_LINE_FOR(*account_, error.message(), ERROR, raduLogger(),
                              "Handle_readyReadRDP read error. Error was : " << error.message());
    receivingIo_.stop();
    // The client closed the channel, or the gateway ended the tunnel: the
    // end was asked for.
    if (tunnelInfo.moveFrom(TunnelState::CHANNEL_CLOSED, TunnelState::TORN_DOWN) || tunnelInfo.ended()) return;
    KWQ_THROW(ReceiveException, L"connection error with terminal server", L"TSGateway::handle_readyReadRDP");
}

std::uint32_t TSGateway::SendToServer(const SendToServerRequest& request) {
    // Nothing reaches the host of a tunnel that the gateway ended.
    if (tunnelInfo.ended()) return E_PROXY_CONNECTIONABORTED;
    if (!connected_) {
        tunnelInfo.moveTo(TunnelState::TORN_DOWN);
        return E_PROXY_TS_CONNECTFAILED_CODE;
    }
    if (request.counts != SendCounts::Consistent) {
        tunnelInfo.moveTo(TunnelState::TORN_DOWN);
        return request.counts == SendCounts::ZeroLength ? E_PROXY_INTERNALERROR : ERROR_ACCESS_DENIED_RESULT;
    }
    const HostDeadlines deadlines = services_.getHostDeadlines();
    for (std::uint32_t i = 0; i < request.numBuffers; ++i) {
        const SendBuffer& buffer = request.buffers[i];
        std::error_code error;
        if (buffer.data == nullptr)  // the decoder locates every buffer of a consistent message
            error = std::make_error_code(std::errc::invalid_argument);
        else
            error = sendAllWithin(hostFd_, buffer.data, buffer.length, deadlines.write, &hostCancel_);
        if (error) {
            // The gateway's own cancel (the client went, the tunnel ended)
            // is no failed write.
            if (hostCancel_.cancelled())
                KWQ_LOG_PEER_LINE(*account_, TRACE, raduLogger(), "Connection closed gracefully.");
            else
                KWQ_LOG_PEER_LINE_FOR(*account_, error.message(), FATAL, raduLogger(),
                                      "Error sending data to TS, error was " << error.message());
            if (tunnelInfo.ended()) return E_PROXY_CONNECTIONABORTED;
            tunnelInfo.moveTo(TunnelState::TORN_DOWN);
            services_.postCloseVirtualConnection(cookie);
            return E_PROXY_INTERNALERROR;
        }
    }
    return 0;
}

std::uint32_t TSGateway::ProxyCloseChannel() {
    KWQ_LOG_PEER_LINE(peerLines_, DEBUG, raduLogger(), "Entering ProxyCloseChannel");
    tunnelInfo.moveTo(TunnelState::CHANNEL_CLOSED);
    // The read loop, if one runs, ends with the close on its own thread and
    // stops the receiving service there.
    const bool readLoop = readStarted_;
    closeHostConnection();
    if (!readLoop) receivingIo_.stop();
    if (!tunnelInfo.statisticsRemoved.exchange(false)) removeTunnelEntries(services_, tunnelInfo);
    return 0;
}

void TSGateway::cancelHostOperations() { hostCancel_.cancel(); }

// The host connection ends here, on the caller's thread, whatever the
// tunnel's threads are doing (a host that keeps writing sees it at once,
// not once a writer that waits for the client returns); the socket object
// is closed later by its owner. A read that waits on it ends on the
// receiving thread, which alone touches the socket object of a read loop.
void TSGateway::endByGateway() {
    tunnelInfo.endByGateway();
    hostCancel_.cancel();
    {
        std::lock_guard<std::mutex> lock(hostFdMutex_);
        if (hostFd_ >= 0) endConnectionInPlace(hostFd_);
    }
    boost::asio::post(receivingIo_, [this] {
        boost::system::error_code ignored;
        if (readSocket_) readSocket_->cancel(ignored);
    });
}

void TSGateway::releaseHostConnection() {
    if (!tunnelInfo.ended()) return;
    const bool readLoop = readStarted_;
    closeHostConnection();
    if (!readLoop) receivingIo_.stop();
}

std::uint32_t TSGateway::ProxyCloseTunnel() {
    KWQ_LOG_PEER_LINE(*account_, DEBUG, raduLogger(), "Entering TsProxyCloseTunnel");
    removeTunnelEntries(services_, tunnelInfo);
    tunnelInfo.moveTo(TunnelState::TUNNEL_CLOSED);
    return 0;
}

}  // namespace kwq
