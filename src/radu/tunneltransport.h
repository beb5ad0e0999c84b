// What the tunnel dispatcher needs of the RPC over HTTP engine that carries
// it: the send paths of its answers and receive-pipe data, faults, the
// pipe's readiness, the request records, and the end of the virtual
// connection. The engine of the virtual connection (RpcProxy) implements it.
#pragma once

#include <cstdint>

#include "connection/rpcrequest.h"

namespace kwq {

class TunnelTransport {
public:
    // The answer of a call, built in the record's response buffer: written
    // once the client's receive window holds it; the record is released.
    // Returns at once without writing when the connection is closing.
    virtual void writeResponsePacket(RequestHandle request) = 0;
    // Receive-pipe data: written once the window holds it and the pipe is
    // ready; dropped when the pipe is closed meanwhile or the connection
    // closes. Records the caller owns (not pooled) stay its own.
    virtual void writePipePacket(RPCRequest* record) = 0;
    // The last answer of the receive pipe: written at once.
    virtual void writeFinalPipePacket(RPCRequest* record) = 0;
    // A fault PDU (32 bytes) for the call.
    virtual void sendFault(std::uint32_t status, std::uint32_t callId) = 0;
    // The same, queued without waiting for it to be written.
    virtual void queueFault(std::uint32_t status, std::uint32_t callId) = 0;
    // The receive pipe opens (ready at once) or closes (waiting pipe writers
    // return without writing).
    virtual void openPipe() = 0;
    virtual void closePipe() = 0;
    // Pipe data held back for a while (an OUT channel recycling) or let go.
    virtual void setPipeReady(bool ready) = 0;
    // A request the dispatcher is done with without an answer of its own
    // (refused, or answered later): its bytes count as answered, the
    // record goes back to the pool.
    virtual void releaseRequest(RequestHandle request) = 0;
    // CloseTunnel: both channels end and the engine shuts down.
    virtual void closeChannels() = 0;
    // A failure of the tunnel: the virtual connection is closed by the
    // registry, later, on the registry's executor.
    virtual void postCloseVirtualConnection() = 0;
    virtual bool isClosing() const = 0;
    // The gateway ends the tunnel itself (an administrator's disconnect,
    // the service stop), between these two calls: it waits for no client.
    // An OUT channel recycling that waits for the client fails at once,
    // and none starts meanwhile.
    virtual void beginGatewayEnd() = 0;
    virtual void endGatewayEnd() = 0;

protected:
    ~TunnelTransport() = default;
};

}  // namespace kwq
