// One client connection of the admin port: its administrator logon and its
// deadlines, and the processor that serves it.
//
// Every connection gets its own handler and processor, so that a logon
// counts for the connection it was made on only. Until a logon succeeded a
// connection may take at most `logonWindow` from its accept on (TLS handshake
// and logon included); after that it is closed before its next call is read.
// A logged-on connection is closed when it stays silent for `idleTimeout`.
//
// Connections without a logon wait in a room of `maxWaiting` places beside
// the `maxClients` places of logged-on ones: a newcomer is accepted at once,
// and when the room is full the connection that has waited longest gives
// way to it. So silent peers that open connection after connection hold no
// administrator up for longer than it takes to log on.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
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
    // Connections are accepted while fewer than maxClients + maxWaiting + 1
    // are open; those without a logon hold at most maxWaiting of them (the
    // oldest gives way to a newcomer), so maxClients are left to logged-on ones.
    int maxClients = 16;
    int maxWaiting = 64;
    std::chrono::milliseconds logonWindow{10000};  // TLS handshake and logon
    std::chrono::milliseconds idleTimeout{15 * 60 * 1000};
    std::chrono::milliseconds sendTimeout{30000};  // a client that stops reading
};

// The connections that have not logged on yet, oldest first.
class AdminWaitingRoom {
public:
    explicit AdminWaitingRoom(std::size_t places) : places_(places) {}

    // A new connection takes a place; when none is free, the connection that
    // has waited longest is shut down (its thread then ends it).
    void enter(const std::shared_ptr<apache::thrift::transport::TSocket>& socket, const std::string& peer);
    // A connection that logged on or is being closed: called before its
    // socket is closed, so that a shutdown never meets a descriptor reused.
    void leave(const apache::thrift::transport::TSocket* socket);
    std::size_t waiting();

private:
    struct Entry {
        const apache::thrift::transport::TSocket* socket;
        int fd;
        std::string peer;
    };
    const std::size_t places_;
    std::mutex mutex_;
    std::list<Entry> entries_;
};

class AdminSession {
public:
    AdminSession(std::shared_ptr<apache::thrift::transport::TSocket> socket, const AdminLimits& limits,
                 std::shared_ptr<AdminWaitingRoom> room = nullptr);
    ~AdminSession();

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
    std::shared_ptr<AdminWaitingRoom> room_;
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
                          const AdminLimits& limits, std::shared_ptr<AdminWaitingRoom> room = nullptr);

    std::shared_ptr<apache::thrift::TProcessor> getProcessor(
        const apache::thrift::TConnectionInfo& connection) override;

private:
    AppContextTsGateway& context_;
    std::shared_ptr<ServerControlGate> control_;
    AdminLimits limits_;
    std::shared_ptr<AdminWaitingRoom> room_;
};

// The buffered transport of a client connection whose close never waits
// long for a peer that has stopped answering: the TLS close is sent, or
// given up, within a short time. Its connection leaves the waiting room
// before the socket closes.
class AdminTransportFactory : public apache::thrift::transport::TBufferedTransportFactory {
public:
    explicit AdminTransportFactory(std::shared_ptr<AdminWaitingRoom> room = nullptr) : room_(std::move(room)) {}
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

private:
    std::shared_ptr<AdminWaitingRoom> room_;
};

}  // namespace kwq
