// One RPC over HTTP virtual connection: the IN and OUT channel that share a
// connection cookie, the I/O services of its two worker threads, and the
// proxy that runs it. The registry of the application context holds it by
// shared pointer; the last owner destroys it.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "connection/httpsconnection.h"
#include "rpc/rpcproxy.h"
#include "rpc/virtualconnectionregistry.h"

namespace kwq {

// One virtual connection's statistics for the administration interface.
struct SessionInfo {
    std::wstring connectionCookie;
    std::wstring connectionID;
    std::wstring userID;
    std::wstring userName;
    std::int64_t connectedOn = 0;         // Unix time of the tunnel's start
    std::int64_t connectionDuration = 0;  // microseconds since the start
    std::int64_t inactiveDuration = 0;    // microseconds since the last request
    std::wstring targetComputer;
    std::wstring clientIP;
    std::int32_t port = 0;
    std::int32_t protocol = 0;  // always 0: the gateway relays RDP over TCP only
    std::uint64_t byteSent = 0;
    std::uint64_t bytesReceived = 0;
    std::int32_t tunnelState = 0;
};

// Text of a 16-byte GUID as it travels: 8-4-4-4-12 lower-case hexadecimal,
// the first three groups little-endian.
std::wstring guidToString(const std::uint8_t* guid);
// Lower-case hexadecimal, padded with '0' to at least `width` digits.
std::wstring toHexString(std::uint32_t value, int width);

class VirtualConnection : public std::enable_shared_from_this<VirtualConnection> {
public:
    using Cookie = RpcProxy::Cookie;

    // `ownerSid`: the account that authenticated the first channel; every
    // further channel must be of the same account. `registry` (the
    // application context) outlives every virtual connection.
    VirtualConnection(const Cookie& cookie, std::wstring ownerSid, VirtualConnectionRegistry& registry);
    ~VirtualConnection();
    VirtualConnection(const VirtualConnection&) = delete;
    VirtualConnection& operator=(const VirtualConnection&) = delete;

    // Starts both channels once both are assigned; true when it did.
    bool startIfComplete();
    SessionInfo makeSessionInfo();
    // Closes both channels and shuts the proxy down (the registry's close
    // steps); safe to run more than once.
    void close();
    // What of the close never waits: the channels closed, the worker
    // threads told to stop, the proxy closing. close() does the rest.
    void beginClose();
    // Closes the connection when its second channel has not arrived within
    // `limit` (runs on the registry's executor).
    void armSecondChannelDeadline(std::chrono::milliseconds limit);
    // Closes the connection when its tunnel has not been admitted
    // (AuthorizeTunnel) within `limit` of its creation, so that an account
    // cannot hold connections (a thread and descriptors each) without ever
    // asking for a tunnel or after a refusal (runs on the registry's
    // executor).
    void armAdmissionDeadline(std::chrono::milliseconds limit);
    // Whether AuthorizeTunnel admitted the tunnel of this connection.
    bool hasAdmittedTunnel() { return rpcProxy.tunnelRecord().authorized.load(); }
    // The channels' connections (the proxy keeps them).
    HttpsConnection::Pointer inChannel() { return rpcProxy.inChannelConnection(); }
    HttpsConnection::Pointer outChannel() { return rpcProxy.outChannelConnection(); }

    const std::wstring& ownerSid() const { return ownerSid_; }
    bool started() {
        std::lock_guard<std::mutex> lock(startMutex_);
        return started_;
    }

    const std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now();
    TSGateWayPacker::IoPointer processingIo;
    TSGateWayPacker::IoPointer receivingIo;
    Cookie cookie;
    RpcProxy rpcProxy;

private:
    VirtualConnectionRegistry& registry_;
    std::wstring ownerSid_;
    std::mutex startMutex_;
    bool started_ = false;
    std::unique_ptr<boost::asio::steady_timer> deadline_;
    std::unique_ptr<boost::asio::steady_timer> admissionDeadline_;
};

}  // namespace kwq
