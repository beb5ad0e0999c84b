// The connector's HTTP part: authentication of the connection, the echo
// answer, the channel dispatch and the error answers.
#include <boost/signals2/slot.hpp>

#include "common/log.h"
#include "common/logthrottle.h"
#include "connection/sourcegroup.h"
#include "rpc/rpcconnector.h"
#include "rpc/wire/rts.h"

namespace kwq {

namespace {

KWQ_LOGGER("RpcCon")

const char* const kEchoHeader =
    "HTTP/1.1 200 Success\r\n"
    "Content-Type: application/rpc\r\n"
    "Content-Length: 20\r\n"
    "\r\n";
const char* const kError500 =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
// Kept as an array so that sizeof gives its length.
const char kError503[] =
    "HTTP/1.0 503 RPC Error: FFEEDDAA\r\nContent-Length: 0\r\nContent-Type: application/rpc\r\n\r\n";

// Called on the accept's completion, before anything else uses the socket.
std::string sourceGroupOfPeer(HttpsConnection& connection) {
    boost::system::error_code ec;
    const auto peer = connection.socket().remote_endpoint(ec);
    // An unreadable endpoint leaves the connector with an empty source group instead of failing
    // the constructor.
    return ec ? std::string() : sourceGroupOf(peer.address());
}

}  // namespace

RpcConnector::RpcConnector(HttpsConnection::Pointer connection, VirtualConnectionRegistry& registry)
    : connection(std::move(connection)), sourceGroup(sourceGroupOfPeer(*this->connection)), registry_(registry) {
    authenticator.acquireCredentials();
}

RpcConnector::~RpcConnector() = default;

void RpcConnector::start() {
    using Slot = boost::signals2::signal<void()>::slot_type;
    const auto self = shared_from_this();
    // track_foreign ties each slot to the connector's shared pointer, so a signal fired after the
    // connector is destroyed no longer calls into it.
    connection->requestReceived.connect(Slot(&RpcConnector::processHttpRequest, this).track_foreign(self));
    connection->closed.connect(Slot(&RpcConnector::onConnectionClosed, this).track_foreign(self));
    // The slots and the registration come before connection->start, so no request or close can
    // arrive for a connector the registry does not yet hold.
    registry_.addPendingConnector(self);
    connection->start();
}

// A request on an already authenticated connection goes straight to the channel dispatch; only the
// other requests reach processAuth.
void RpcConnector::processHttpRequest() {
    const auto self = shared_from_this();  // the slot may remove this connector
    try {
        if (connection->authenticated()) {
            dispatchChannel();
            return;
        }
        sockaddr* address = nullptr;
        std::int32_t length = 0;
        // The address is reset to null and 0 when it is unavailable, so a value from an earlier
        // authentication round of this connector is never passed on.
        if (connection->getSockAddr_in(&address, &length)) {
            authenticator.clientAddress = address;
            authenticator.clientAddressLength = length;
        } else {
            authenticator.clientAddress = nullptr;
            authenticator.clientAddressLength = 0;
        }
        const std::string answer = authenticator.processAuth(connection->authorization());

        // processAuth has three outcomes: status 0 is success, a nonzero status with
        // continueNeeded asks for another round, and any other nonzero status is a refusal.
        if (authenticator.status != 0 && !authenticator.continueNeeded) {
            // Refused: answered once, then the connection ends.
            connection->write(HttpsConnection::kUnauthorizedAnswer);
            connection->close();
            removeSelf();
            return;
        }
        if (authenticator.status == 0) {
            connection->setAuthenticated();
            connection->setIdentity(authenticator.userSid(), authenticator.userName());
            registry_.connectorAuthenticated(self);
            // A body of 17 bytes or more goes to the channel dispatch; a smaller one, such as
            // Content-Length 0, gets the echo, and the connection then waits for its next request.
            if (static_cast<std::uint32_t>(connection->contentLength()) >= 17) {
                dispatchChannel();
                return;
            }
            // The header announces a 20-byte body, so the echo written next is expected to be that
            // long.
            connection->write(kEchoHeader);
            const auto echo = rts::echoResponse();
            connection->writeData(echo.data(), static_cast<std::uint32_t>(echo.size()));
            connection->readHttpRequest();
            return;
        }
        // Continue: the next header block is awaited before the challenge leaves.
        connection->readHttpRequest();
        // The token from processAuth goes in WWW-Authenticate; the body "Access Denied" is 13
        // bytes, which matches the announced Content-Length.
        connection->write("HTTP/1.1 401 Unauthorized\r\n"
                          "Connection: Keep-Alive\r\n"
                          "Content-Length: 13\r\n"
                          "Content-Type: application/rpc\r\n"
                          "WWW-Authenticate: " +
                          answer + "\r\n\r\nAccess Denied");
    } catch (const std::exception& e) {
        // Any exception here ends the connection with a 500 answer and the connector's removal,
        // both done by sendErrorAnswer.
        const std::string text = toUtf8(exceptionText(e));
        KWQ_LOG_PEER_LINE_FOR(peerLines_, text, FATAL, logger(),
                              "processHttpRequest: Got excpetion: " << text << ". Closing connection.");
        sendHttpError500();
    } catch (...) {
        KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "processHttpRequest: Got excpetion! Closing connection.");
        sendHttpError500();
    }
}

void RpcConnector::dispatchChannel() {
    using Slot = boost::signals2::signal<void()>::slot_type;
    const auto self = shared_from_this();
    peerLines_.setPeer(PeerLogThrottles::account(connection->userSid()));
    // The method is compared case-insensitively: RPC_OUT_DATA opens an OUT channel, and any other
    // method, such as RPC_IN_DATA, is handled as an IN channel.
    if (equalsIgnoreCase(widen16(connection->method()), L"RPC_OUT_DATA"))
        connection->pduReceived.connect(Slot(&RpcConnector::handleOutChannelStartPDU, this).track_foreign(self));
    else
        connection->pduReceived.connect(Slot(&RpcConnector::handleInChannelStartPDU, this).track_foreign(self));
    // Reading the PDU header is what later fires pduReceived, and so the start handler connected
    // above.
    connection->readPduHeader();
}

void RpcConnector::sendHttpError500() { sendErrorAnswer(kError500, "sendHttpError500"); }

// sizeof counts the array's terminating null, so one is subtracted to write only the answer's
// bytes.
void RpcConnector::sendError() { sendErrorAnswer(std::string(kError503, sizeof kError503 - 1), "sendError"); }

// Writes an error answer and removes the connector, whether or not the
// write succeeded.
void RpcConnector::sendErrorAnswer(const std::string& answer, const char* where) {
    // Keeps the connector alive until this method returns, even after removeSelf.
    const auto self = shared_from_this();
    try {
        // A null connection skips the write but still reaches removeSelf.
        if (connection) connection->writeData(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                              static_cast<std::uint32_t>(answer.size()));
    } catch (const boost::system::system_error& e) {
        KWQ_LOG_PEER_LINE_FOR(peerLines_, std::string(where) + ": " + e.code().message(), ERROR, logger(),
                              where << ": Exception while writing an error. Exception was : " << e.code().message());
    } catch (...) {
        KWQ_LOG_PEER_LINE_FOR(peerLines_, where, FATAL, logger(), where << ": Exception while writing an error.");
    }
    removeSelf();
}

void RpcConnector::onConnectionClosed() {
    const auto self = shared_from_this();
    removeSelf();
}

void RpcConnector::removeSelf() { registry_.removeConnector(shared_from_this()); }

}  // namespace kwq
