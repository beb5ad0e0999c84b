#include "admin/adminconnection.h"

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
    explicit AdminTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport)
        : TBufferedTransport(transport),
          socket_(std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(std::move(transport))) {}

    void close() override {
        if (socket_ && socket_->isOpen()) {
            socket_->setRecvTimeout(kCloseTimeoutMs);
            socket_->setSendTimeout(kCloseTimeoutMs);
        }
        TBufferedTransport::close();
    }

private:
    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
};

}  // namespace

AdminSession::AdminSession(std::shared_ptr<apache::thrift::transport::TSocket> socket, const AdminLimits& limits)
    : socket_(std::move(socket)),
      limits_(limits),
      logonDeadline_(std::chrono::steady_clock::now() + limits.logonWindow) {
    if (socket_) {
        peer_ = socket_->getPeerAddress() + ":" + std::to_string(socket_->getPeerPort());
        socket_->setSendTimeout(toMs(limits_.sendTimeout));
        // A read that timed out is not tried again: it waits the receive
        // timeout once, not five times.
        socket_->setMaxRecvRetries(1);
    }
}

// A failed logon leaves the window where it was: trying again gains no time.
void AdminSession::setLoggedOn(bool loggedOn) { loggedOn_ = loggedOn; }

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
    return std::make_shared<AdminTransport>(std::move(transport));
}

AdminProcessorFactory::AdminProcessorFactory(AppContextTsGateway& context, std::shared_ptr<ServerControlGate> control,
                                             const AdminLimits& limits)
    : context_(context), control_(std::move(control)), limits_(limits) {}

std::shared_ptr<apache::thrift::TProcessor> AdminProcessorFactory::getProcessor(
    const apache::thrift::TConnectionInfo& connection) {
    auto socket = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(connection.transport);
    auto session = std::make_shared<AdminSession>(std::move(socket), limits_);
    auto handler = std::make_shared<RADUAdminHandler>(context_, control_, session);
    auto calls = std::make_shared<kwqgateway::RADUAdminServiceProcessor>(std::move(handler));
    return std::make_shared<AdminConnectionProcessor>(std::move(calls), std::move(session));
}

}  // namespace kwq
