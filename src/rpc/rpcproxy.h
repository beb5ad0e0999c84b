// The RPC over HTTP engine of one virtual connection (MS-RPCH 3.2.3, acting
// as inbound proxy, outbound proxy and server at once): its IN and OUT
// channels, the RPC PDUs read from the IN channel (dispatch, bind, alter
// context, faults), the send paths with the flow control on both channels,
// the request pool, the tunnel dispatcher and the end of the connection.
//
// Channels. Each channel (IN, OUT, and the successor of either while it is
// being recycled) lives in one slot: its connection, its cookie, its state
// and the scoped connections of its signals. Every state change goes through
// setChannelState. The IN slots are guarded by inChannelMutex, the OUT slots
// by outChannelMutex.
//
// Threads. The IN channel's PDUs arrive on its connection's strand (an I/O
// thread) and are handled there without waiting for anything; RPC PDUs are
// posted to the processing thread, which answers them. Answers and
// receive-pipe data are written by the processing and receiving threads,
// which wait for room in the client's window and for their write to be
// done. Nothing on an I/O thread waits for a peer.
//
// Locks, in this order where more than one is held: sendMutex, then
// outChannelMutex, then inChannelMutex, then the packet security's locks
// (see rpcsecurity.h), then flowMutex, then poolMutex; ownerMutex_ is
// innermost (nothing is taken under it). Requests are checked by the packet
// security without a channel lock, beside answers being protected under
// outChannelMutex. A write is queued under outChannelMutex
// (so that the order of the queue is the order of the sequence numbers) and
// waited for after it is released. No lock is held while a connection is
// closed or a thread is joined.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/trackable.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/baseexception.h"
#include "common/logthrottle.h"
#include "connection/httpsconnection.h"
#include "connection/rpcrequest.h"
#include "radu/tsgatewaypacker.h"
#include "radu/tunneltransport.h"
#include "rpc/rpcsecurity.h"
#include "rpc/virtualconnectionregistry.h"
#include "rpc/wire/inwindow.h"
#include "rpc/wire/outwindow.h"
#include "rpc/wire/requestassembly.h"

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
// 3.2.2.5), read together under flowMutex: copies of the proxy's InWindow
// and OutWindow, and the totals.
struct FlowCounters {
    // --- what the client may still send us (the IN channel)
    std::uint32_t receiveWindowSize = 65536;       // our receive window, announced in CONN/C2
    std::uint32_t receiveWindowAvailable = 65536;  // room left before our next FlowControlAck
    std::uint32_t ackBytesReceived = 0;            // RPC bytes received on this IN channel (reported in acks)
    std::uint64_t totalBytesReceived = 0;          // all RPC bytes received
    std::uint64_t unansweredBytes = 0;             // RPC bytes of requests posted and not yet answered
    std::uint64_t unansweredMemory = 0;            // the memory those requests take in the gateway
    std::uint64_t keptBytes = 0;                   // RPC bytes of fragments kept until their call is whole
    bool inChannelPaused = false;                  // the IN channel is not read on (too much held)
    std::uint32_t answersWaiting = 0;              // answers waiting for the client's window
    // --- what we may still send the client (the OUT channel)
    std::uint32_t outBytesSent = 0;          // answer bytes sent on the current OUT channel
    std::uint64_t totalBytesSent = 0;        // all answer bytes sent
    std::int64_t clientWindowAvailable = 0;  // room left in the client's receive window for a new writer
    std::size_t clientWindowReserved = 0;    // room taken by writers that have not written yet
    std::uint32_t clientWindowSize = 0;      // the client's receive window (CONN/A1, OUT_R1/A3)
};

class RpcProxy : public boost::signals2::trackable, public TunnelTransport {
public:
    using Cookie = std::array<std::uint8_t, 16>;

    // Raised by the reply writer once an OUT channel recycling has failed.
    class OutChannelRecycleException : public BaseException {
    public:
        using BaseException::BaseException;
        const wchar_t* name() const noexcept override { return L"OutChannelRecycleException"; }
    };

    // One channel of the virtual connection.
    struct ChannelSlot {
        HttpsConnection::Pointer connection;
        Cookie cookie{};
        ChannelState state = ChannelState::None;
        boost::signals2::scoped_connection pduSlot;
        boost::signals2::scoped_connection closedSlot;
    };

    // Builds the tunnel dispatcher, which starts the processing thread.
    // `registry` outlives the proxy; `ownerSid` is the account that
    // authenticated the HTTP channels, which the RPC identity must be.
    RpcProxy(VirtualConnectionRegistry& registry, TSGateWayPacker::IoPointer processingIo,
             TSGateWayPacker::IoPointer receivingIo, std::wstring ownerSid = std::wstring());
    ~RpcProxy();
    RpcProxy(const RpcProxy&) = delete;
    RpcProxy& operator=(const RpcProxy&) = delete;

    // ---- channels (rpcproxy.cpp)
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
    // OUT: the 200 header, CONN/A3 and CONN/C2, queued without waiting.
    void startOutChannel();
    // Queues the OUT channel's HTTP answer (a recycled channel's, ahead of
    // all else); false when the channel cannot take it.
    bool sendOutChannelHeader();
    ChannelState inChannelState();
    ChannelState outChannelState();
    HttpsConnection::Pointer inChannelConnection();
    HttpsConnection::Pointer outChannelConnection();
    // Both channels are assigned and neither is started.
    bool readyToStart();
    // The virtual connection that owns the proxy, as its channels name it
    // when they are set (from the I/O threads of both channels).
    void setOwner(const std::shared_ptr<void>& owner);
    std::weak_ptr<void> owner() const;

    // ---- recycling (rpcproxy_recycle.cpp)
    // A new IN channel (IN_R1/A1) or OUT channel (OUT_R1/A3) of this
    // virtual connection: refused (false, nothing changed) unless it names
    // the current channel as its predecessor in the state a recycling
    // needs.
    bool recycleInChannel(const HttpsConnection::Pointer& connection, const Cookie& predecessor,
                          const Cookie& successor);
    bool recycleOutChannel(const HttpsConnection::Pointer& connection, const Cookie& predecessor,
                           const Cookie& successor, std::uint32_t receiveWindow);
    // Every channel connection, successors included (to close them).
    std::vector<HttpsConnection::Pointer> channelConnections();

    // ---- the IN channel (rpcproxy_in.cpp)
    // A PDU of the running IN channel (on its strand); the request is
    // taken out of the handle.
    void handleInChannelPdu(RequestHandle& delivered);
    // A PDU of a running OUT channel (a recycled one).
    void handleOutChannelPdu(RequestHandle& delivered);

    // ---- RPC PDUs (rpcproxy_dispatch.cpp), on the processing thread
    bool dispatchPdu(RequestHandle request);
    void checkPresentationContexts(const RPCRequest& request);
    void sendBindAck(RequestHandle request);
    void sendAlterContextResponse(RequestHandle request);
    void sendFault(std::uint32_t status, std::uint32_t callId) override;
    void queueFault(std::uint32_t status, std::uint32_t callId) override;

    // ---- send paths and flow control (rpcproxy_send.cpp)
    // What a reply is: an answer; receive-pipe data, dropped once the pipe
    // has closed; the pipe's final PDU, queued without waiting for the
    // peer (its place in the queue is what counts, and it may be written
    // just before the channels close).
    enum class Reply { Answer, PipeData, FinalPipe };
    // Writes the answer in the record's response buffer (split into
    // fragments the client can take) and counts it; the record stays its
    // caller's. `windowTaken`: the bytes the writer already took from the
    // client's window for it (given back when nothing is written).
    // `cutAt`: the fragment limit the writer took its room with (0: none
    // taken; read now).
    void writeRDPReplyPacket(RPCRequest& record, std::size_t windowTaken = 0, Reply kind = Reply::Answer,
                             std::uint16_t cutAt = 0);
    void writeResponsePacket(RequestHandle request) override;
    void writePipePacket(RPCRequest* record) override;
    void writeFinalPipePacket(RPCRequest* record) override;
    // Test hook: runs in writeFinalPipePacket between its test of a failed
    // recycling and the write (none by default; set before the proxy runs).
    void setFinalPipeSeam(std::function<void()> seam) { finalPipeSeam_ = std::move(seam); }
    // A receive pipe still open ends with its final PDU (1236) ahead of a
    // close of the channels, which sends what was queued before it.
    void finishReceivePipeBeforeClose();
    // The same for the connection's end, which goes on whatever the write
    // meets (logged).
    void finishReceivePipeQuietly() noexcept;
    void openPipe() override;
    void closePipe() override;
    void setPipeReady(bool ready) override;
    // A request of `n` bytes held for its answer is answered: what is held
    // shrinks and our receive window opens again, with a FlowControlAck
    // once less than half of it is left.
    // `memory`: what the request was counted at while it was held.
    void consumeReceiveWindow(std::uint32_t n, std::uint64_t memory = 0);
    // `n` bytes received that nobody answers (an auth3, a PDU refused or
    // dropped): the window opens, nothing held changes.
    void passReceiveWindow(std::uint32_t n);
    void sendFlowControlAck();

    // ---- the end (rpcproxy.cpp)
    // A channel closed: close both and shut the proxy down.
    void onChannelClosed();
    // Ends the proxy's work, once: the closing flag, every waiting writer
    // woken, the final receive-pipe answer where a pipe is open, the
    // tunnel's threads stopped and joined. A second caller waits for the
    // first and does nothing more.
    void shutdown();
    // The part of the shutdown that never waits: the closing flag, every
    // waiting writer woken, the tunnel's work cancelled.
    void beginShutdown();
    // The close of the channels, which never waits either: beginShutdown,
    // the final receive-pipe PDU queued where a pipe is open, then every
    // channel connection (successors of a recycling too) closed outside the
    // proxy's locks; what was queued still goes out.
    void endChannels();

    // ---- request pool (rpcproxy.cpp)
    // A record of the pool, in the handle that frees it.
    RequestHandle takeRequest();
    // A record the pool made goes back to it (one its maker keeps stays).
    void giveBack(RequestHandle request);
    // A request posted to the processing thread and done with without an
    // answer: its held bytes are consumed from the receive window, the
    // record goes back to the pool.
    void releaseRequest(RequestHandle request) override;
    // A PDU that was never posted (refused on the IN channel): its bytes
    // open the window, the record goes back to the pool.
    void passRequest(RequestHandle request);

    // ---- TunnelTransport
    void closeChannels() override { onChannelClosed(); }
    void postCloseVirtualConnection() override;
    bool isClosing() const override { return closing.load(); }
    void beginGatewayEnd() override;
    void endGatewayEnd() override;

    void setCookie(const Cookie& value);
    TSGateWayPacker& packer() { return packer_; }
    TunnelInfo& tunnelRecord() { return *tunnelInfo; }

    // ---- flow control, read and changed under flowMutex
    FlowCounters flowCounters();
    void addBytesSent(std::uint64_t n);
    void addBytesReceived(std::uint64_t n);
    // The association group of the connection's last bind (0 before).
    std::uint32_t associationGroup() const { return assocGroupId_.load(); }

    // ---- locks
    std::recursive_mutex sendMutex;        // serialises reply writes
    std::recursive_mutex outChannelMutex;  // the OUT channel slots and the order of every OUT channel write
    std::recursive_mutex inChannelMutex;   // the IN channel slots and re-arming IN reads

    // ---- events
    ProxyEvent recycleCompleteEvent;

    // ---- flags
    std::atomic<bool> closing{false};
    std::atomic<bool> recycleFailed{false};
    std::atomic<bool> finalPipeSent{false};

private:
    void setChannelState(ChannelSlot& slot, ChannelState state);
    void connectClosed(ChannelSlot& slot, const std::shared_ptr<void>& owner);
    // Under inChannelMutex: the next PDU of the IN channel into the record.
    void readInChannel(RequestHandle request);
    // The IN channel was not read on while too much was unanswered.
    void resumeInChannel();
    // The IN channel is paused: unless it is read again within the
    // registry's pause limit, the virtual connection ends.
    void armPauseDeadline();
    void handleRtsPdu(RequestHandle request);
    // IN_R1/A5 on the old IN channel: the successor becomes the IN channel;
    // the IN channel to read on.
    HttpsConnection::Pointer switchInChannel();
    // OUT_R1/A7 on the IN channel: OUT_R1/A10 on the old OUT channel, the
    // successor becomes the OUT channel and is read.
    void switchOutChannel();
    // OUT_R1/A11 or OUT_R2/C1 on the new OUT channel: the recycling is done.
    void completeOutChannelRecycling();
    // A new OUT channel whose writes are held behind its HTTP answer from
    // the switch until both the client completed the recycling and the old
    // channel's OUT_R1/A10 is out (outChannelMutex).
    struct HeldOutChannel {
        HttpsConnection::Pointer connection;
        bool predecessorDone = false;  // OUT_R1/A10 is out on the old channel
        bool completed = false;        // OUT_R2/C1 or OUT_R1/A11 came
    };
    // Applies `step` and releases the held channel once both are true.
    void releaseHeldOutChannel(const std::function<void(HeldOutChannel&)>& step);
    // A writer's answer took the OUT channel past the threshold (held:
    // sendMutex): OUT_R1/A1, then wait until the client has replaced it.
    void recycleOutChannelFromWriter();
    void armRecycleWatchdog(std::uint32_t recycleNumber, bool successorSeen);
    void onRecycleWatchdog(std::uint32_t recycleNumber, bool successorSeen);
    void failOutChannelRecycling();
    void handleRpcPdu(RequestHandle request);
    void onFlowControlAck(const Cookie& channelCookie, std::uint32_t bytesReceived, std::uint32_t availableWindow);
    // A request PDU that passed the packet security, on the IN channel's
    // strand: dispatched now (a joined request replaces the record's PDU),
    // kept as a fragment of a call still incomplete, or refused (answered
    // with a fault; the connection ends).
    // `fromKept`: of a joined request's bytes, those of its earlier
    // fragments, kept until now.
    enum class Joining { Dispatch, Kept, Refused };
    Joining joinFragments(RPCRequest& request, std::uint32_t callId, std::uint32_t& fromKept);
    // Every call being joined dropped, its kept bytes with it.
    void dropJoining();
    // What the receive window decided, carried out with no lock held: the
    // acknowledgement written, the paused IN channel read again.
    void carryOut(const rpcpdu::InWindow::Decision& decision);
    // The packet security of a PDU read from the IN channel (no channel
    // lock held): whether it goes on; `status` not 0 refuses it.
    bool inboundSecurity(RPCRequest& request, std::int32_t& status);
    // The packet security of an answer PDU in `response` (under
    // outChannelMutex); false when it cannot be protected (it must not go
    // out then). The length an answer will have once protected, and the
    // room each of its fragments needs.
    bool protectAnswer(RPCRequest& request);
    std::size_t protectedLength(std::size_t fragLength);
    rpcpdu::FragmentRoom fragmentRoom() const { return security_.fragmentRoom(); }
    // Queues bytes on the current OUT channel under outChannelMutex; the
    // connection and ticket to wait for, or a null connection.
    std::pair<HttpsConnection::Pointer, std::uint64_t> queueOnOutChannel(const std::uint8_t* data, std::size_t n);
    // Queues the answer PDU(s) of the record: the bytes queued (0 when that
    // failed), the connection and the ticket of the last write.
    struct QueuedAnswer {
        std::size_t bytes = 0;
        HttpsConnection::Pointer connection;
        std::uint64_t ticket = 0;
    };
    QueuedAnswer queueAnswer(RPCRequest* request, std::uint16_t maxFrag);
    // Protects one answer PDU of `record` and queues it, adding it to
    // `queued`; false when either failed. Held: outChannelMutex.
    bool queueProtected(RPCRequest& record, QueuedAnswer& queued);
    // A writer of answers and pipe data within the client's window waits
    // only while more than this is queued on the channel, so that one that
    // follows with more PDUs does not sleep for each write (the bytes are
    // copied into the queue either way).
    static constexpr std::size_t kWriteAhead = 64 * 1024;
    // The bytes an answer takes on the wire, protected and cut at `maxFrag`.
    std::size_t wireLength(RPCRequest* request, std::uint16_t maxFrag);
    std::uint16_t fragmentLimit();
    void sendBindAnswer(RequestHandle request, bool alter);
    // Room taken from the client's window and not written after all.
    void giveBackRoom(std::size_t taken);
    // Wakes the writers that wait for the client's window when a change of
    // it asks for that. Held: flowMutex.
    void carryOut(rpcpdu::OutWindow::Wake wake);
    // One PDU of the receive pipe, cut at `cutAt`, once the client's window
    // holds it and the pipe is ready: Written; Stopped when it was not
    // written (the pipe closed, the proxy closes); OtherLimit when the
    // fragment limit changed before its room was taken (cut it again).
    enum class PipeWrite { Written, Stopped, OtherLimit };
    PipeWrite writePipePdu(RPCRequest* record, std::uint16_t cutAt);

    VirtualConnectionRegistry& registry_;
    TSGateWayPacker::IoPointer processingIo_;

    // --- channels: IN and its successor under inChannelMutex, OUT and its
    // successor under outChannelMutex.
    ChannelSlot inChannel_;
    ChannelSlot outChannel_;
    ChannelSlot successorInChannel_;
    ChannelSlot successorOutChannel_;

    // --- recycling
    std::uint32_t outRecycleNumber = 1;  // grows with every accepted OUT_R1/A3 (outChannelMutex)
    std::uint32_t inRecycleNumber = 1;   // grows with every accepted IN_R1/A1 (inChannelMutex)
    mutable std::mutex ownerMutex_;      // innermost, held only to copy owner_
    std::weak_ptr<void> owner_;          // the virtual connection: recycled channels' slots, the watchdog
    std::shared_ptr<boost::asio::steady_timer> watchdog_;  // outChannelMutex
    // Ends of the tunnel by the gateway under way (beginGatewayEnd): a
    // recycling that starts meanwhile fails at once.
    std::atomic<int> gatewayEnds_{0};
    HeldOutChannel heldOutChannel_;                         // outChannelMutex

    // --- identifiers
    Cookie cookie_{};
    Cookie associationGroupId_{};  // as the client sent it in CONN/B1 (not used)
    std::uint32_t channelLifetime_ = 0;
    std::uint32_t clientKeepAlive_ = 0;
    std::atomic<std::uint32_t> assocGroupId_{0};   // given by the last bind
    std::atomic<std::uint16_t> clientMaxRecvFrag_{0};  // the client's receive fragment size (bind)

    // --- flow control
    std::mutex flowMutex;
    // Signalled when the client's window may have grown, the pipe became
    // ready, or the proxy closes: writers test their conditions again.
    std::condition_variable windowChanged_;
    FlowCounters flow_;  // the totals; flowCounters() fills in the rest from the two windows
    rpcpdu::InWindow inWindow_;       // our receive window on the IN channel
    rpcpdu::OutWindow outWindow_;     // the client's receive window on the OUT channel
    std::uint32_t successorWindow_ = 0;  // the client's window on the OUT channel being set up
    bool pipeOpen_ = false;   // a receive pipe runs: its data is written
    bool pipeReady_ = false;  // its data may go out now (not during an OUT channel recycling)
    std::uint64_t pauses_ = 0;  // pauses and resumptions of the IN channel so far
    std::shared_ptr<boost::asio::steady_timer> pauseDeadline_;  // of the latest pause

    // --- shutdown: runs once; a second caller waits for the first
    enum class ShutdownState { NotStarted, Running, Done };
    std::mutex shutdownMutex_;
    std::condition_variable shutdownDone_;
    ShutdownState shutdownState_ = ShutdownState::NotStarted;
    std::thread::id shutdownThread_;

    // --- the fragments of requests being joined (the IN channel's strand:
    // its PDUs are read one after the other, also across a channel switch)
    rpcpdu::RequestAssembly assembly_;

    // --- the lines the client can cause again and again (unknown or dropped
    // PDUs, keep-alives, binds), written at most once a second each; and
    // those that come once or a few times a virtual connection, held to the
    // rate of its account across its connections
    PeerLogThrottle peerLines_;
    std::shared_ptr<PeerLogThrottle> account_;
    std::function<void()> finalPipeSeam_;

    // --- a fragment being written (sendMutex)
    RPCRequest fragmentRecord_;
    // --- a piece of a pipe chunk being written (the receiving thread)
    RPCRequest pipePieceRecord_;

    TSGateWayPacker packer_;
    TunnelInfo* tunnelInfo;
    RpcSecurity security_;

    // --- request pool (poolMutex)
    std::list<RPCRequest*> requestTakeList;
    std::list<RPCRequest*> requestGiveList;
    std::mutex poolMutex;
};

}  // namespace kwq
