// The connector of one accepted connection: it carries the connection
// through its TLS handshake, the HTTP authentication (NTLM or Negotiate),
// the echo request and the dispatch by method (RPC_OUT_DATA an OUT channel,
// anything else an IN channel), until the channel's first PDU hands the
// connection to its virtual connection. The application context keeps every
// connector in its pending list until then. Everything here runs on the
// HTTPS server thread, inside the connection's signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/logthrottle.h"
#include "connection/httpsconnection.h"
#include "rpc/ntlmauthenticator.h"
#include "rpc/virtualconnectionregistry.h"
#include "rpc/wire/rts.h"

namespace kwq {

class RpcConnector : public std::enable_shared_from_this<RpcConnector> {
public:
    // `registry` (the application context) outlives every connector.
    RpcConnector(HttpsConnection::Pointer connection, VirtualConnectionRegistry& registry);
    ~RpcConnector();
    RpcConnector(const RpcConnector&) = delete;
    RpcConnector& operator=(const RpcConnector&) = delete;

    // Connects to the connection's signals, registers the connector in the
    // registry's pending list and starts the TLS handshake.
    void start();
    // One HTTP request that carries an Authorization value.
    void processHttpRequest();
    // Chooses the channel start handler by the method and reads the first PDU.
    void dispatchChannel();
    // The 500 answer; the connector is removed.
    void sendHttpError500();
    // The 503 answer; the connector is removed.
    void sendError();
    void onConnectionClosed();
    // The channel start handlers, for the first PDU of an IN or OUT channel.
    void handleInChannelStartPDU();
    void handleOutChannelStartPDU();
    // The recycle start handlers, for the first PDU of a channel that
    // replaces one (IN_R1/A1, OUT_R1/A3).
    void handleInChannelRecycleStartPDU();
    void handleOutChannelRecycleStartPDU();

    // Set once at construction: read from any thread (the registry gives up
    // pending connections when descriptors run low).
    const HttpsConnection::Pointer connection;
    // The group of the client's address (sourceGroupOf), taken at the
    // construction; empty when the address is unknown.
    const std::string sourceGroup;
    NtlmAuthenticator authenticator;

    // Raised by the RTS command readers for a command of an unexpected type
    // or a PDU too short for its layout.
    using PduParsingException = rts::PduParsingException;

private:
    VirtualConnectionRegistry& registry_;
    // The lines the client can cause, again and again (keep-alives before
    // the channel's start PDU) and connection after connection: held to the
    // rate of all connections without credentials, from the dispatch on to
    // that of the account.
    PeerLogThrottle peerLines_{PeerLogThrottles::strangers()};

    void handleChannelStartPDU(bool isIn);
    void handleRecycleStartPDU(bool isIn);
    void sendErrorAnswer(const std::string& answer, const char* where);
    // Takes this connector out of the registry's pending list.
    void removeSelf();
};

}  // namespace kwq
