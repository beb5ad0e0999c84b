#include "admin/adminconnection.h"

#include <sys/socket.h>

#include <algorithm>

#include <thrift/Thrift.h>
#include <thrift/transport/TSocket.h>

#include "admin/raduadminhandler.h"
#include "common/log.h"

namespace kwq {

namespace {

KWQ_LOGGER("AdminIF")

int toMs(std::chrono::milliseconds value) { return static_cast<int>(value.count()); }

constexpr int kCloseTimeoutMs = 100;

class AdminTransport : public apache::thrift::transport::TBufferedTransport {
public:
    AdminTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                   std::shared_ptr<AdminWaitingRoom> room)
        : TBufferedTransport(transport),
          socket_(std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(std::move(transport))),
          room_(std::move(room)) {}

    void close() override {
        if (room_) room_->leave(socket_.get());
        if (socket_ && socket_->isOpen()) {
            socket_->setRecvTimeout(kCloseTimeoutMs);
            socket_->setSendTimeout(kCloseTimeoutMs);
        }
        TBufferedTransport::close();
    }

private:
    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
    std::shared_ptr<AdminWaitingRoom> room_;
};

}  // namespace

void AdminWaitingRoom::enter(const std::shared_ptr<apache::thrift::transport::TSocket>& socket,
                             const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!entries_.empty() && entries_.size() >= places_) {
        const Entry& oldest = entries_.front();
        LOG4CPLUS_INFO(logger(), "closing the admin connection from " << oldest.peer
                                                                      << ": no administrator logon yet, and its place "
                                                                         "is wanted by a newcomer");
        // Its blocked handshake or read ends; its own thread closes it.
        ::shutdown(oldest.fd, SHUT_RDWR);
        entries_.pop_front();
    }
    if (places_ > 0) entries_.push_back({socket.get(), socket->getSocketFD(), peer});
}

void AdminWaitingRoom::leave(const apache::thrift::transport::TSocket* socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.remove_if([socket](const Entry& entry) { return entry.socket == socket; });
}

std::size_t AdminWaitingRoom::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

AdminSession::AdminSession(std::shared_ptr<apache::thrift::transport::TSocket> socket, const AdminLimits& limits,
                           std::shared_ptr<AdminWaitingRoom> room)
    : socket_(std::move(socket)),
      limits_(limits),
      room_(std::move(room)),
      logonDeadline_(std::chrono::steady_clock::now() + limits.logonWindow) {
    if (socket_) {
        peer_ = socket_->getPeerAddress() + ":" + std::to_string(socket_->getPeerPort());
        socket_->setSendTimeout(toMs(limits_.sendTimeout));
        // A read that timed out is not tried again: it waits the receive
        // timeout once, not five times.
        socket_->setMaxRecvRetries(1);
        if (room_) room_->enter(socket_, peer_);
    }
}

AdminSession::~AdminSession() {
    if (room_) room_->leave(socket_.get());
}

// A failed logon leaves the window where it was: trying again gains no time.
// A successful one frees the connection's place in the waiting room.
void AdminSession::setLoggedOn(bool loggedOn) {
    loggedOn_ = loggedOn;
    if (loggedOn && room_) room_->leave(socket_.get());
}

bool AdminSession::beforeNextCall() {
    using namespace std::chrono;
    if (loggedOn_) {
        limitReadWait(limits_.idleTimeout);
        return true;
    }
    const auto left = duration_cast<milliseconds>(logonDeadline_ - steady_clock::now());
    if (left.count() <= 0) return false;
    // The read of the next call (and the TLS handshake before the first)
    // waits no longer than the window has left.
    limitReadWait(left);
    return true;
}

void AdminSession::limitReadWait(std::chrono::milliseconds wait) {
    if (!socket_) return;
    // The library's TLS handshake, which comes with the first read, waits
    // twice with the receive timeout: in the socket's receive and then in
    // its poll. A read (with one try) waits once.
    const int ms = toMs(wait);
    socket_->setRecvTimeout(std::max(1, handshakeDone_ ? ms : ms / 2));
    handshakeDone_ = true;
}

AdminConnectionProcessor::AdminConnectionProcessor(std::shared_ptr<apache::thrift::TProcessor> calls,
                                                   std::shared_ptr<AdminSession> session)
    : calls_(std::move(calls)), session_(std::move(session)) {}

bool AdminConnectionProcessor::process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
                                       std::shared_ptr<apache::thrift::protocol::TProtocol> out,
                                       void* connectionContext) {
    if (!session_->beforeNextCall()) {
        LOG4CPLUS_INFO(logger(), "closing the admin connection from " << session_->peer()
                                                                      << ": no administrator logon in time");
        return false;
    }
    try {
        return calls_->process(in, out, connectionContext);
    } catch (const apache::thrift::TException&) {
        throw;  // the server's client loop ends the connection and reports it
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "closing the admin connection from " << session_->peer() << ": " << e.what());
        return false;
    }
}

std::shared_ptr<apache::thrift::transport::TTransport> AdminTransportFactory::getTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> transport) {
    return std::make_shared<AdminTransport>(std::move(transport), room_);
}

AdminProcessorFactory::AdminProcessorFactory(AppContextTsGateway& context, std::shared_ptr<ServerControlGate> control,
                                             const AdminLimits& limits, std::shared_ptr<AdminWaitingRoom> room)
    : context_(context), control_(std::move(control)), limits_(limits), room_(std::move(room)) {}

std::shared_ptr<apache::thrift::TProcessor> AdminProcessorFactory::getProcessor(
    const apache::thrift::TConnectionInfo& connection) {
    auto socket = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(connection.transport);
    auto session = std::make_shared<AdminSession>(std::move(socket), limits_, room_);
    auto handler = std::make_shared<RADUAdminHandler>(context_, control_, session);
    auto calls = std::make_shared<kwqgateway::RADUAdminServiceProcessor>(std::move(handler));
    return std::make_shared<AdminConnectionProcessor>(std::move(calls), std::move(session));
}

}  // namespace kwq
