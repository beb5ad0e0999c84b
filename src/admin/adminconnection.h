// One client connection of the admin port: its administrator logon and its
// deadlines, and the processor that serves it.
//
// Every connection gets its own handler and processor, so that a logon
// counts for the connection it was made on only. Until a logon succeeded a
// connection may take at most `logonWindow` from its accept on (TLS handshake
// and logon included); after that it is closed before its next call is read.
// A logged-on connection is closed when it stays silent for `idleTimeout`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TProcessor.h>
#include <thrift/transport/TBufferTransports.h>

namespace apache::thrift::transport {
class TSocket;
}

namespace kwq {

class AppContextTsGateway;
class ServerControlGate;

struct AdminLimits {
    int maxClients = 16;  // connections served at once; more wait to be accepted
    std::chrono::milliseconds logonWindow{30000};
    std::chrono::milliseconds idleTimeout{15 * 60 * 1000};
    std::chrono::milliseconds sendTimeout{30000};  // a client that stops reading
};

class AdminSession {
public:
    AdminSession(std::shared_ptr<apache::thrift::transport::TSocket> socket, const AdminLimits& limits);

    bool loggedOn() const { return loggedOn_; }
    // A successful logon opens the connection for every method; a failed
    // one closes it again.
    void setLoggedOn(bool loggedOn);
    // Called before the next call is read: false when the connection must
    // be closed instead. Sets the time the read may wait.
    bool beforeNextCall();
    // The client's address and port, for the log.
    const std::string& peer() const { return peer_; }

private:
    void limitReadWait(std::chrono::milliseconds wait);

    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
    AdminLimits limits_;
    std::chrono::steady_clock::time_point logonDeadline_;
    bool loggedOn_ = false;
    bool handshakeDone_ = false;  // after the first read
    std::string peer_;
};

// The generated processor of one connection behind the session's checks. A
// failure that is not Thrift's own (out of memory while reading a call)
// ends the connection instead of the client's thread.
class AdminConnectionProcessor : public apache::thrift::TProcessor {
public:
    AdminConnectionProcessor(std::shared_ptr<apache::thrift::TProcessor> calls, std::shared_ptr<AdminSession> session);

    bool process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
                 std::shared_ptr<apache::thrift::protocol::TProtocol> out, void* connectionContext) override;

private:
    std::shared_ptr<apache::thrift::TProcessor> calls_;
    std::shared_ptr<AdminSession> session_;
};

// Builds the session, handler and processor of each accepted connection.
class AdminProcessorFactory : public apache::thrift::TProcessorFactory {
public:
    AdminProcessorFactory(AppContextTsGateway& context, std::shared_ptr<ServerControlGate> control,
                          const AdminLimits& limits);

    std::shared_ptr<apache::thrift::TProcessor> getProcessor(
        const apache::thrift::TConnectionInfo& connection) override;

private:
    AppContextTsGateway& context_;
    std::shared_ptr<ServerControlGate> control_;
    AdminLimits limits_;
};

// The buffered transport of a client connection whose close never waits
// long for a peer that has stopped answering: the TLS close is sent, or
// given up, within a short time.
class AdminTransportFactory : public apache::thrift::transport::TBufferedTransportFactory {
public:
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

}  // namespace kwq
