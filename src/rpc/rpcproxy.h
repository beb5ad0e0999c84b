// The RPC over HTTP engine of one virtual connection: its IN and OUT
// channels with their states, the flow-control counters, the request pool,
// the tunnel dispatcher and the end of the connection.
//
// Channels. Each channel (IN, OUT, and the successor of either while it is
// being recycled) lives in one slot: its connection, its cookie, its state
// and the scoped connections of its signals. Every state change goes through
// setChannelState. The IN slots are guarded by inChannelMutex, the OUT slots
// by outChannelMutex.
//
// Locks, in this order where more than one is held: sendMutex, then
// outChannelMutex, then inChannelMutex, then flowMutex; poolMutex is
// innermost. No lock is held while a connection is closed or a thread is
// joined; an event's mutex is never held across a write.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/trackable.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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

// The counters of the flow control on both channels (MS-RPCH 3.2.2.4,
// 3.2.2.5); changed together under flowMutex.
struct FlowCounters {
    // --- what the client may still send us (the IN channel)
    std::uint32_t receiveWindowSize = 65536;       // our receive window, announced in CONN/C2
    std::uint32_t receiveWindowAvailable = 65536;  // room left before our next FlowControlAck
    std::uint32_t ackBytesReceived = 0;            // RPC bytes received since the channel started (reported in acks)
    std::uint64_t totalBytesReceived = 0;          // all RPC bytes received
    // --- what we may still send the client (the OUT channel)
    std::uint32_t outBytesSent = 0;          // bytes sent on the current OUT channel
    std::uint64_t totalBytesSent = 0;        // all answer bytes sent
    std::int64_t clientWindowAvailable = 0;  // room left in the client's receive window
    std::uint32_t clientWindowSize = 0;      // the client's receive window (CONN/A1, OUT_R1/A3)
};

class RpcProxy : public boost::signals2::trackable {
public:
    using Cookie = std::array<std::uint8_t, 16>;

    // One channel of the virtual connection.
    struct ChannelSlot {
        HttpsConnection::Pointer connection;
        Cookie cookie{};
        ChannelState state = ChannelState::None;
        boost::signals2::scoped_connection pduSlot;
        boost::signals2::scoped_connection closedSlot;
    };

    // Builds the tunnel dispatcher, which starts the processing thread.
    RpcProxy(TunnelServices& services, TSGateWayPacker::IoPointer processingIo,
             TSGateWayPacker::IoPointer receivingIo);
    ~RpcProxy();
    RpcProxy(const RpcProxy&) = delete;
    RpcProxy& operator=(const RpcProxy&) = delete;

    // The channel's start PDU was accepted: the channel is assigned, and
    // its closing ends the virtual connection from now on. `owner` (the
    // virtual connection that holds the proxy) is tracked by the slots: a
    // signal that comes after the owner is gone calls nothing, and one that
    // runs keeps the owner alive, also when another thread lets go of it.
    void setInChannel(const HttpsConnection::Pointer& connection, const Cookie& inChannelCookie,
                      std::uint32_t channelLifetime, std::uint32_t keepAlive, const Cookie& associationGroupId,
                      const std::shared_ptr<void>& owner = nullptr);
    void setOutChannel(const HttpsConnection::Pointer& connection, const Cookie& outChannelCookie,
                       std::uint32_t receiveWindow, const std::shared_ptr<void>& owner = nullptr);
    // IN: connects the channel's PDUs to the proxy and reads the first one.
    void startInChannel(const std::shared_ptr<void>& owner = nullptr);
    // OUT: the 200 header, CONN/A3 and CONN/C2.
    void startOutChannel();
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

    // The request pool: takeRequest on the thread that reads the IN channel.
    RPCRequest* takeRequest();
    void returnRequest(RPCRequest* request);

    void setCookie(const Cookie& value);
    TSGateWayPacker& packer() { return packer_; }
    TunnelInfo& tunnelRecord() { return *tunnelInfo; }

    // --- channels, read under their locks
    ChannelState inChannelState();
    ChannelState outChannelState();
    HttpsConnection::Pointer inChannelConnection();
    HttpsConnection::Pointer outChannelConnection();
    // Both channels are assigned and neither is started.
    bool readyToStart();

    // --- flow control
    FlowCounters flowCounters();
    void addBytesSent(std::uint64_t n);       // statistics of tests and of the send paths
    void addBytesReceived(std::uint64_t n);

    bool isClosing() const { return closing.load(); }

    // --- locks
    std::recursive_mutex sendMutex;        // serialises reply writes
    std::recursive_mutex outChannelMutex;  // the OUT channel slots and every OUT channel write
    std::recursive_mutex inChannelMutex;   // the IN channel slots and re-arming IN reads

    // --- events
    ProxyEvent recycleCompleteEvent;
    ProxyEvent windowEvent;
    ProxyEvent pipeEvent;

    // --- flags
    std::atomic<bool> closing{false};
    std::atomic<bool> finalPipeSent{false};

private:
    void setChannelState(ChannelSlot& slot, ChannelState state);
    void connectClosed(ChannelSlot& slot, const std::shared_ptr<void>& owner);
    void readInChannel(RPCRequest* request);

    // --- channels: IN and its successor under inChannelMutex, OUT and its
    // successor under outChannelMutex.
    ChannelSlot inChannel_;
    ChannelSlot outChannel_;
    ChannelSlot successorInChannel_;
    ChannelSlot successorOutChannel_;

    // --- identifiers
    Cookie cookie_{};
    Cookie associationGroupId_{};  // as the client sent it in CONN/B1
    std::uint32_t channelLifetime_ = 0;
    std::uint32_t clientKeepAlive_ = 0;

    // --- flow control
    std::mutex flowMutex;
    FlowCounters flow_;

    // --- shutdown: runs once; a second caller waits for the first
    enum class ShutdownState { NotStarted, Running, Done };
    std::mutex shutdownMutex_;
    std::condition_variable shutdownDone_;
    ShutdownState shutdownState_ = ShutdownState::NotStarted;
    std::thread::id shutdownThread_;

    TSGateWayPacker packer_;
    TunnelInfo* tunnelInfo;

    // --- request pool
    std::list<RPCRequest*> requestTakeList;  // the IN channel's reading thread only
    std::list<RPCRequest*> requestGiveList;  // under poolMutex
    std::mutex poolMutex;
};

}  // namespace kwq
