// The RPC over HTTP engine of one virtual connection: its IN and OUT
// channels with their states, the flow-control counters, the request pool,
// the tunnel dispatcher and the end of the connection. The RPC handling of a
// running IN channel (PDU dispatch, bind, packet security, flow control and
// recycling) joins it with the tunnel protocol.
//
// Locks, in this order where more than one is held: sendMutex, then
// outChannelMutex, then inChannelMutex; poolMutex is innermost. An event's
// mutex is never held across a write.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/signals2/trackable.hpp>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "connection/httpsconnection.h"
#include "connection/rpcrequest.h"
#include "radu/tsgatewaypacker.h"

namespace kwq {

enum class ChannelState : std::uint32_t {
    None = 0,       // no channel yet
    Assigned = 1,   // its start PDU was accepted
    Started = 2,    // answered (OUT) or read (IN)
    Recycling = 3,  // being replaced by a successor channel
};

// A mutex, a flag and a condition variable: setting wakes every waiter,
// waiting returns once the flag is set and clears it.
class ProxyEvent {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flag_ = true;
        }
        condition_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return flag_; });
        flag_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool flag_ = false;
};

class RpcProxy : public boost::signals2::trackable {
public:
    using Cookie = std::array<std::uint8_t, 16>;

    // Builds the tunnel dispatcher, which starts the processing thread.
    RpcProxy(TSGateWayPacker::IoPointer processingIo, TSGateWayPacker::IoPointer receivingIo);
    ~RpcProxy();
    RpcProxy(const RpcProxy&) = delete;
    RpcProxy& operator=(const RpcProxy&) = delete;

    // The channel's start PDU was accepted.
    bool setInChannel(const HttpsConnection::Pointer& connection, const Cookie& inChannelCookie,
                      std::uint32_t channelLifetime, std::uint32_t keepAlive, const Cookie& associationGroupId);
    bool setOutChannel(const HttpsConnection::Pointer& connection, const Cookie& outChannelCookie,
                       std::uint32_t receiveWindow);
    // IN: connects the channel's PDUs and its closing to the proxy.
    // `owner` (the virtual connection that holds the proxy) is tracked by
    // the slots: a completion that comes after the owner is gone calls
    // nothing, and one that is running keeps the owner alive, also when
    // another thread lets go of it meanwhile.
    void startInChannel(const std::shared_ptr<void>& owner = nullptr);
    // OUT: the 200 header, CONN/A3 and CONN/C2; connects its closing.
    void startOutChannel(const std::shared_ptr<void>& owner = nullptr);
    // Reads the next PDU of the IN channel.
    void readInChannel();
    void sendOutChannelHeader();
    void sendConnC2();

    // A PDU of the running IN (OUT) channel.
    void handleInChannelPdu(RPCRequest* request);
    void handleOutChannelPdu(RPCRequest* request);
    // A channel closed: close both and shut the proxy down.
    void onChannelClosed();
    // Ends the proxy's work: final receive-pipe answer, closing flag, the
    // waiting writers woken, the tunnel's threads stopped and joined.
    void shutdown();

    // The request pool: takeRequest on the HTTPS server thread only.
    RPCRequest* takeRequest();
    void returnRequest(RPCRequest* request);

    void setCookie(const Cookie& value);
    TSGateWayPacker& packer() { return packer_; }
    TunnelInfo& tunnelRecord() { return *tunnelInfo; }

    // --- channel states
    std::atomic<ChannelState> inChannelState{ChannelState::None};
    std::atomic<ChannelState> outChannelState{ChannelState::None};

    // --- locks
    std::recursive_mutex sendMutex;        // serialises reply writes
    std::recursive_mutex outChannelMutex;  // the OUT channel references and every OUT channel write
    std::recursive_mutex inChannelMutex;   // the IN channel reference and re-arming IN reads
    std::mutex receiveMutex;               // receive-window accounting

    // --- events
    ProxyEvent recycleCompleteEvent;
    ProxyEvent windowEvent;
    ProxyEvent pipeEvent;

    // --- recycle counters
    std::uint32_t outRecycleNumber = 1;
    std::uint32_t inRecycleNumber = 1;

    // --- channels
    HttpsConnection::Pointer inChannel;
    HttpsConnection::Pointer outChannel;
    HttpsConnection::Pointer successorOutChannel;
    HttpsConnection::Pointer successorInChannel;

    // --- identifiers
    Cookie cookie{};
    Cookie inChannelCookie{};
    Cookie outChannelCookie{};
    Cookie associationGroupId{};  // as the client sent it in CONN/B1; used nowhere
    std::uint32_t channelLifetime = 0;
    std::uint32_t clientKeepAlive = 0;

    // --- receive window (what the client may still send us)
    std::atomic<std::uint32_t> receiveWindowAvailable{65536};  // bytes the client may send before our next ack
    std::uint32_t receiveWindowSize = 65536;                   // our receive window, announced in CONN/C2
    std::atomic<std::uint32_t> ackBytesReceived{0};            // bytes received since the last flow-control ack
    std::atomic<std::uint64_t> totalBytesReceived{0};          // all bytes received on the IN channel

    // --- send window (what we may still send the client)
    std::atomic<std::uint32_t> outBytesSent{0};           // bytes sent on the OUT channel since its start
    std::atomic<std::uint64_t> totalBytesSent{0};         // all bytes sent to the client
    std::atomic<std::uint32_t> clientWindowAvailable{0};  // room left in the client's receive window
    std::atomic<std::uint32_t> clientWindowSize{0};       // the client's receive window (CONN/A1)

    // --- flags
    std::atomic<bool> pipeReady{false};
    std::atomic<bool> recycleFailed{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> finalPipeSent{false};

    // --- recycling
    std::unique_ptr<boost::thread> watchdogThread;

private:
    TSGateWayPacker packer_;
    TunnelInfo* tunnelInfo;

    // --- request pool
    std::list<RPCRequest*> requestTakeList;  // HTTPS server thread only
    std::list<RPCRequest*> requestGiveList;  // under poolMutex
    std::mutex poolMutex;
};

}  // namespace kwq
