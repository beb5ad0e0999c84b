// One client connection of the admin port: its administrator logon and its
// deadlines, and the processor that serves it.
//
// Every connection gets its own handler and processor, so that a logon
// counts for the connection it was made on only. Until a logon succeeded a
// connection may take at most `logonWindow` from its accept on (TLS handshake
// and logon included): its deadline closes it wherever it is, however its
// peer drips its handshake or its call.
// A logged-on connection is closed when it stays silent for `idleTimeout`.
//
// Connections without a logon wait in `maxWaiting` places of their own: a
// newcomer is accepted at once, and when those places are full the
// connection that has waited longest gives way to it. So silent peers that
// open connection after connection hold no administrator up for longer than
// it takes to log on. Logged-on connections have `maxClients` places: when
// they are full, a new logon takes the place of the logged-on connection
// that has been idle longest, which is closed. So connections that a tool
// leaves open never lock an administrator out. When every one is in a call,
// one still reading its call gives way at once (its call is never run);
// one whose call is being applied gives way only once its answer is
// written, so that a change is never applied while its caller is told the
// call failed.
//
// Before its logon a connection may send only logon and getServerVersion,
// each within `logonMessageBound`; any other call is refused and the
// connection closed without reading its arguments. After the logon every
// message may take up to `callMessageBound` (adminprotocol.h says how a
// message's size is counted); a larger one ends the connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <thrift/TProcessor.h>

#include "admin/adminprotocol.h"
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
    // oldest gives way to a newcomer), logged-on ones at most maxClients (the
    // one idle longest gives way to a new logon), and the one place more
    // lets a newcomer in while the connection that gives way to it ends.
    int maxClients = 16;
    int maxWaiting = 64;
    std::size_t logonMessageBound = kAdminLogonMessageBound;
    std::size_t callMessageBound = kAdminCallMessageBound;
    std::chrono::milliseconds logonWindow{10000};  // TLS handshake and logon
    std::chrono::milliseconds idleTimeout{15 * 60 * 1000};
    std::chrono::milliseconds sendTimeout{30000};  // a client that stops reading
};

// The places of the open connections: those that have not logged on yet,
// oldest first, each with its logon deadline, and the logged-on ones with
// the time each last ended a call. A connection that gives way, or whose
// deadline passes without a logon, is shut down here (the latter by a
// watch thread of the places); its own thread then ends it.
class AdminPlaces {
public:
    AdminPlaces(std::size_t waitingPlaces, std::size_t loggedOnPlaces)
        : waitingPlaces_(waitingPlaces), loggedOnPlaces_(std::max<std::size_t>(loggedOnPlaces, 1)) {}
    ~AdminPlaces();
    AdminPlaces(const AdminPlaces&) = delete;
    AdminPlaces& operator=(const AdminPlaces&) = delete;

    // A new connection takes a waiting place, to be shut down at `deadline`
    // unless it has logged on by then; when no place is free, the
    // connection that has waited longest gives way.
    void enter(const std::shared_ptr<apache::thrift::transport::TSocket>& socket, const std::string& peer,
               std::chrono::steady_clock::time_point deadline);
    // A connection that logged on moves to a logged-on place; when none is
    // free, the logged-on connection idle longest gives way (one in a call
    // only when every one is in a call: one still reading its call first,
    // at once; else one whose call is being applied, after its answer).
    void logOn(const apache::thrift::transport::TSocket* socket);
    // A logged-on connection whose logon failed waits again, as the newest.
    void logOff(const apache::thrift::transport::TSocket* socket);
    // A logged-on connection whose call starts or ends.
    void callStarts(const apache::thrift::transport::TSocket* socket);
    void callEnds(const apache::thrift::transport::TSocket* socket);
    // A logged-on connection's call, its arguments read, is about to be
    // applied: false when the connection has given way (its call must not
    // run); after true it gives way only once the call has ended.
    bool callApplies(const apache::thrift::transport::TSocket* socket);
    // A connection that is being closed, or whose logon failed: called
    // before its socket is closed, so that a shutdown never meets a
    // descriptor reused. False when it held no place (it had given way, or
    // its deadline had passed).
    bool leave(const apache::thrift::transport::TSocket* socket);
    // Ends the watch of the deadlines; no connection waits any more (the
    // server has stopped).
    void stopWatch();
    std::size_t waiting();
    std::size_t loggedOn();

private:
    struct Entry {
        const apache::thrift::transport::TSocket* socket;
        int fd;
        std::string peer;
        bool inCall = false;
        bool applying = false;  // in a call whose arguments were read
        std::chrono::steady_clock::time_point lastActive{};
        std::chrono::steady_clock::time_point deadline{};  // of the logon
    };
    using Entries = std::list<Entry>;
    void makeWaitingPlace();  // under mutex_
    static Entries::iterator find(Entries& entries, const apache::thrift::transport::TSocket* socket);
    void markCall(const apache::thrift::transport::TSocket* socket, bool inCall);
    // The watch thread: shuts down each waiting connection at its deadline.
    void watchDeadlines();

    const std::size_t waitingPlaces_;
    const std::size_t loggedOnPlaces_;  // at least 1
    std::mutex mutex_;
    Entries waiting_;
    Entries loggedOn_;
    Entries closingAfterCall_;  // gave way while applying a call
    std::condition_variable deadlinesChanged_;
    bool watchEnds_ = false;
    std::thread watch_;  // started with the first connection
};

class AdminSession {
public:
    AdminSession(std::shared_ptr<apache::thrift::transport::TSocket> socket, const AdminLimits& limits,
                 std::shared_ptr<AdminPlaces> places = nullptr);
    ~AdminSession();

    bool loggedOn() const { return loggedOn_; }
    // A successful logon opens the connection for every method and takes a
    // logged-on place; a failed one closes the methods again.
    void setLoggedOn(bool loggedOn);
    // Called before the next call is read: false when the connection must
    // be closed instead. Sets the time the read may wait.
    bool beforeNextCall();
    // What the next message may take: the bound before or after the logon.
    std::size_t messageBound() const;
    // The call whose header was read (its name), and its end.
    void callStarts(const std::string& name);
    void callEnds();
    // The call's arguments were read and it is about to be applied: false
    // when the connection has given way to a newcomer (the call must not
    // run). Once true, the connection gives way only after the call's answer.
    bool callApplies();
    const std::string& call() const { return call_; }
    // The client's address and port, for the log.
    const std::string& peer() const { return peer_; }

private:
    void limitReadWait(std::chrono::milliseconds wait);

    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
    AdminLimits limits_;
    std::shared_ptr<AdminPlaces> places_;
    std::chrono::steady_clock::time_point logonDeadline_;
    bool loggedOn_ = false;
    bool inCall_ = false;
    std::string call_;
    std::string peer_;
};

// The generated processor of one connection behind the session's checks:
// the bound of each message, and a failure that is not Thrift's own (out of
// memory while reading a call) ends the connection instead of the client's
// thread.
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
                          const AdminLimits& limits, std::shared_ptr<AdminPlaces> places = nullptr);

    std::shared_ptr<apache::thrift::TProcessor> getProcessor(
        const apache::thrift::TConnectionInfo& connection) override;

private:
    AppContextTsGateway& context_;
    std::shared_ptr<ServerControlGate> control_;
    AdminLimits limits_;
    std::shared_ptr<AdminPlaces> places_;
};

// The buffered transport of a client connection whose close never waits
// long for a peer that has stopped answering: the TLS close is sent, or
// given up, within a short time. Its connection leaves its place before the
// socket closes.
class AdminTransportFactory : public apache::thrift::transport::TBufferedTransportFactory {
public:
    explicit AdminTransportFactory(std::shared_ptr<AdminPlaces> places = nullptr) : places_(std::move(places)) {}
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

private:
    std::shared_ptr<AdminPlaces> places_;
};

}  // namespace kwq
