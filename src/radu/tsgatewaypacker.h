// The per-connection TsProxy dispatcher (MS-TSGU): it decodes each request
// of the virtual connection by its opnum, runs the operation of its tunnel,
// encodes the answer into the request's response buffer and hands it to the
// transport. It owns the virtual connection's two worker threads (the
// processing thread, which runs every request, and the receiving thread,
// which reads from the desktop host) and the receive pipe, through which
// host data goes to the client as further responses of the SetupReceivePipe
// call.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/trackable.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/logthrottle.h"
#include "connection/rpcrequest.h"
#include "radu/tsgateway.h"
#include "radu/tunnelservices.h"
#include "radu/tunneltransport.h"
#include "radu/wire/pdu.h"

namespace kwq {

class TSGateWayPacker : public boost::signals2::trackable {
public:
    using IoPointer = std::shared_ptr<boost::asio::io_context>;
    // Called on the processing thread as it ends: `failed` when its run
    // ended with an exception (the virtual connection is then closed, else
    // only removed).
    using ProcessingEnd = std::function<void(bool failed)>;

    // Starts the processing thread. The thread shares the ownership of the
    // processing service, so the last owner of the virtual connection may
    // let go on that thread itself.
    TSGateWayPacker(TunnelTransport& transport, TunnelServices& services, IoPointer processingIo,
                    IoPointer receivingIo);
    // Stops and joins what is still running (never the calling thread).
    ~TSGateWayPacker();
    TSGateWayPacker(const TSGateWayPacker&) = delete;
    TSGateWayPacker& operator=(const TSGateWayPacker&) = delete;

    // The account whose connections these are: the lines of the calls and
    // of the tunnel are held to its rate. Set before a request comes.
    void setLogPeer(const std::shared_ptr<PeerLogThrottle>& account);

    // One TsProxy request PDU, on the processing thread; the record is
    // handed to the transport with the answer or released.
    void processRequest(RequestHandle request);

    // Stops and joins both threads (the calling thread is never joined) and
    // removes the tunnel's id and session entries.
    void stopThreads();
    // Whether the caller is one of the tunnel's threads, inside its run
    // (those stopThreads would join).
    bool onTunnelThread() const;
    // Tells both threads to stop and cancels the tunnel's host I/O, without
    // waiting: a join that follows waits only for a handler to return. No
    // receiving thread starts after this (nor after stopThreads).
    void cancelWork();
    // Ends the client's receive pipe with `result` (1226: the client closed
    // the channel; 1236: the gateway ended it): the final PDU, once per pipe
    // and only while a pipe is open. With 1236 every SetupReceivePipe call
    // taken in and not answered yet gets its final PDU too. Runs on the
    // caller's thread and never waits for the client.
    void finishReceivePipe(std::uint32_t result);
    // The gateway ends the tunnel (an administrator's disconnect, the
    // service stop), from any thread: its entries are marked removed and
    // removed, the tunnel is torn down for good and its host connection
    // shut down, the receive pipe ends with E_PROXY_CONNECTIONABORTED; then,
    // on the processing thread, the host connection is released and a
    // MakeTunnelCall that waits is answered with the same result.
    void endByGateway();

    // The service message's time came (posted by the registry's timer onto
    // the processing thread): a pending MakeTunnelCall of a registered
    // tunnel is answered with it.
    void sendAdminMessage();

    // Test hook: the steps of a SetupReceivePipe call, each reported to a
    // seam the tests set (process-wide; none by default), with the cookie
    // of the virtual connection. Read and Arrived are reported on the IN
    // channel's thread: Read as the whole request was read, Arrived once
    // it is taken in (handed to the processing thread); the others on the
    // processing thread.
    enum class PipeSetupStep { Read, Arrived, Decoded, EarlierReceiverJoined, StateMoved, PipeOpen, ReceiverStarted };
    using PipeSetupSeam = std::function<void(PipeSetupStep, const std::array<std::uint8_t, 16>& cookie)>;
    static void setPipeSetupSeam(PipeSetupSeam seam);
    // A request PDU of this connection is about to be handed to the
    // processing thread (on the IN channel's thread). False for a
    // SetupReceivePipe read once the channels close: it is not taken in.
    bool requestArrives(const RPCRequest& request);

    void setCookie(const std::array<std::uint8_t, 16>& value);
    // What the processing thread calls as it ends (set once, before the
    // thread can end; the thread keeps its own copy).
    void setProcessingEnd(ProcessingEnd onEnd);

    TSGateway tunnel;

private:
    // What the processing thread still reads after its run has returned,
    // when the packer may be gone already.
    struct ThreadShared {
        std::mutex mutex;
        ProcessingEnd onEnd;
    };
    static void runProcessing(IoPointer io, std::shared_ptr<ThreadShared> shared);
    void runReceiving();
    // Stops the receiving thread and joins it (not from itself).
    void stopReceiving();
    // Stops both services and joins their threads, except the caller's own.
    void stopAndJoinThreads();

    // The handlers: true when an answer stands in the response buffer.
    bool handleCreateTunnel(RPCRequest* request, const tsproxy::RequestPdu& pdu);
    bool handleAuthorizeTunnel(RPCRequest* request, const tsproxy::RequestPdu& pdu);
    bool handleMakeTunnelCall(RPCRequest* request, const tsproxy::RequestPdu& pdu);
    bool handleCreateChannel(RPCRequest* request, const tsproxy::RequestPdu& pdu);
    bool handleCloseChannel(RPCRequest* request, const tsproxy::RequestPdu& pdu);
    bool handleCloseTunnel(RPCRequest* request, const tsproxy::RequestPdu& pdu);
    bool handleSetupReceivePipe(RPCRequest* request, const tsproxy::RequestPdu& pdu);
    bool handleSendToServer(RPCRequest* request, const tsproxy::RequestPdu& pdu);
    // Host data for the receive pipe (on the receiving thread).
    void handleRDPData(const std::uint8_t* data, std::size_t n);

    // The answer PDU into the record's response buffer.
    static void putAnswer(RPCRequest* request, const tsproxy::Bytes& pdu);
    // A decoding or encoding failure: logged, answered with a fault.
    bool refuse(const char* text, const std::string& reason, std::uint32_t callId);
    // Answers the pending MakeTunnelCall with a packet (or none) and result.
    void answerPendingCall(const tsproxy::TsgPacket* packet, std::uint32_t result);
    // What endByGateway leaves to the processing thread.
    void releaseEndedTunnel();
    void pipeSetupStep(PipeSetupStep step);

    TunnelTransport& transport_;
    IoPointer processingIo_;
    IoPointer receivingIo_;
    std::shared_ptr<ThreadShared> shared_;
    std::mutex threadMutex_;  // guards the two thread members and threadsStopped_
    // The connection's end began (cancelWork) or the threads were joined:
    // no receiving thread starts any more.
    bool threadsStopped_ = false;
    std::unique_ptr<boost::thread> processingThread_;
    std::unique_ptr<boost::thread> receivingThread_;

    // --- the receive pipe (pipeMutex_; the data PDU buffer on the receiving thread)
    std::mutex pipeMutex_;
    bool pipeOpen_ = false;       // a pipe runs and its final PDU is due
    std::uint32_t pipeCallId_ = 0;
    // SetupReceivePipe calls handed to the processing thread and not
    // answered yet (neither a pipe nor a fault): the gateway's end of the
    // tunnel answers them with the final PDU, so that none is left
    // unanswered whatever step it meets them at.
    std::vector<std::uint32_t> setupCalls_;
    // Those of them the gateway's end answered, until their handler runs.
    std::vector<std::uint32_t> setupCallsAnswered_;
    // Whether the handler of the call still owes its answer (held:
    // pipeMutex_): false when the gateway's end answered it.
    bool takeSetupCall(std::uint32_t callId);
    std::atomic<bool> firstPipePdu_{true};
    RPCRequest pipeRequest_;
    boost::signals2::scoped_connection hostDataSlot_;

    // --- the MakeTunnelCall that waits for a service message (processing thread)
    std::uint32_t pendingTunnelCallId = 0;

    // The lines the client can cause request after request (unreadable or
    // refused calls, the calls' trace), and those that come once a tunnel,
    // held to the account's rate only.
    PeerLogThrottle peerLines_;
    std::shared_ptr<PeerLogThrottle> account_ =
        std::make_shared<PeerLogThrottle>(std::chrono::seconds(1), PeerLogThrottles::kAccountBurst);
};

}  // namespace kwq
