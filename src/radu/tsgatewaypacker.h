// The per-connection tunnel dispatcher: it owns the virtual connection's two
// worker threads (the processing thread, which runs every TsProxy request,
// and the receiving thread, which reads from the desktop host) and the
// tunnel object.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "connection/rpcrequest.h"
#include "radu/tsgateway.h"
#include "radu/tunnelservices.h"
#include "radu/tunneltransport.h"

namespace kwq {

class TSGateWayPacker {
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

    // Stops and joins both threads (the calling thread is never joined) and
    // removes the tunnel's id and session entries.
    void stopThreads();
    // Ends the client's receive pipe with `result` (1236: the gateway ended
    // it). The receive pipe arrives with the tunnel operations; until then
    // no pipe is open and there is nothing to answer.
    void finishReceivePipe(std::uint32_t result);

    // One TsProxy request PDU, on the processing thread; the record is
    // released through the transport.
    void processRequest(RPCRequest* request);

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
    // Stops both services and joins their threads, except the caller's own.
    // Of several callers at once only one joins a thread; the lock is not
    // held while joining.
    void stopAndJoinThreads();

    TunnelTransport& transport_;
    IoPointer processingIo_;
    IoPointer receivingIo_;
    std::shared_ptr<ThreadShared> shared_;
    std::mutex threadMutex_;  // guards the two thread members
    std::unique_ptr<boost::thread> processingThread_;
    std::unique_ptr<boost::thread> receivingThread_;
};

}  // namespace kwq
