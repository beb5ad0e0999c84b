#include "admin/adminconnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include <thrift/TApplicationException.h>
#include <thrift/Thrift.h>
#include <thrift/transport/TSocket.h>

#include "admin/raduadminhandler.h"
#include "common/log.h"
#include "common/logthrottle.h"

namespace kwq {

namespace {

KWQ_LOGGER("AdminIF")

int toMs(std::chrono::milliseconds value) { return static_cast<int>(value.count()); }

const char* const kLogonRequired = "Administrator logon required.";

// A peer's method name in the log: printable ASCII, at most 64 bytes.
std::string printable(const std::string& name) {
    std::string shown = "\"";
    for (std::size_t at = 0; at < name.size() && at < 64; ++at) {
        const unsigned char c = static_cast<unsigned char>(name[at]);
        shown.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return shown + "\"";
}

constexpr int kCloseTimeoutMs = 100;

class AdminTransport : public apache::thrift::transport::TBufferedTransport {
public:
    AdminTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                   std::shared_ptr<AdminPlaces> places)
        : TBufferedTransport(transport),
          socket_(std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(std::move(transport))),
          places_(std::move(places)) {}

    void close() override {
        if (places_) places_->leave(socket_.get());
        if (socket_ && socket_->isOpen()) {
            socket_->setRecvTimeout(kCloseTimeoutMs);
            socket_->setSendTimeout(kCloseTimeoutMs);
        }
        TBufferedTransport::close();
    }

private:
    std::shared_ptr<apache::thrift::transport::TSocket> socket_;
    std::shared_ptr<AdminPlaces> places_;
};

// The generated processor, which looks at the name of each call before its
// arguments are read: before the logon, a call other than logon and
// getServerVersion is answered "Administrator logon required." and ends
// the connection, its arguments unread.
class AdminCallProcessor : public kwqgateway::RADUAdminServiceProcessor {
public:
    AdminCallProcessor(std::shared_ptr<RADUAdminHandler> handler, std::shared_ptr<AdminSession> session)
        : RADUAdminServiceProcessor(std::move(handler)), session_(std::move(session)) {}

protected:
    bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                      const std::string& name, int32_t seqid, void* callContext) override {
        session_->callStarts(name);
        if (session_->loggedOn() || name == "logon" || name == "getServerVersion")
            return RADUAdminServiceProcessor::dispatchCall(in, out, name, seqid, callContext);
        // Peers without a logon are one peer for the log, here as on the gateway's port.
        const auto strangers = PeerLogThrottles::strangers();
        KWQ_LOG_PEER_LINE(*strangers, INFO, logger(),
                          "closing the admin connection from " << session_->peer() << ": a call of " << printable(name)
                                                               << " before the administrator logon");
        apache::thrift::TApplicationException refusal(apache::thrift::TApplicationException::UNKNOWN,
                                                      kLogonRequired);
        out->writeMessageBegin(name, apache::thrift::protocol::T_EXCEPTION, seqid);
        refusal.write(out);
        out->writeMessageEnd();
        out->getTransport()->writeEnd();
        out->getTransport()->flush();
        return false;
    }

private:
    std::shared_ptr<AdminSession> session_;
};

}  // namespace

AdminPlaces::~AdminPlaces() { stopWatch(); }

void AdminPlaces::enter(const std::shared_ptr<apache::thrift::transport::TSocket>& socket, const std::string& peer,
                        std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    makeWaitingPlace();
    if (waitingPlaces_ == 0) return;
    Entry entry{socket.get(), socket->getSocketFD(), peer};
    entry.deadline = deadline;
    waiting_.push_back(std::move(entry));
    if (!watch_.joinable() && !watchEnds_) {
        try {
            watch_ = std::thread([this] { watchDeadlines(); });
        } catch (const std::system_error& e) {
            // Each read then waits no longer than the window has left.
            LOG4CPLUS_ERROR(logger(), "the deadlines of the admin connections without a logon are not watched: "
                                          << e.what());
        }
    }
    deadlinesChanged_.notify_one();
}

// A peer that drips its handshake or its call a byte at a time keeps every
// read of its connection's thread going; only a shutdown of its socket at
// the deadline ends them.
void AdminPlaces::watchDeadlines() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!watchEnds_) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto entry = waiting_.begin(); entry != waiting_.end();) {
            if (entry->deadline > now) {
                next = std::min(next, entry->deadline);
                ++entry;
                continue;
            }
            const auto strangers = PeerLogThrottles::strangers();
            KWQ_LOG_PEER_LINE(*strangers, INFO, logger(),
                              "closing the admin connection from " << entry->peer << ": no administrator logon in time");
            ::shutdown(entry->fd, SHUT_RDWR);
            entry = waiting_.erase(entry);
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
            deadlinesChanged_.wait(lock);
        } else {
            deadlinesChanged_.wait_until(lock, next);
        }
    }
}

void AdminPlaces::stopWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watchEnds_ = true;
    }
    deadlinesChanged_.notify_one();
    if (watch_.joinable()) watch_.join();
}

void AdminPlaces::makeWaitingPlace() {
    while (!waiting_.empty() && waiting_.size() >= waitingPlaces_) {
        const Entry& oldest = waiting_.front();
        const auto strangers = PeerLogThrottles::strangers();
        KWQ_LOG_PEER_LINE(*strangers, INFO, logger(),
                          "closing the admin connection from " << oldest.peer
                                                               << ": no administrator logon yet, and its place "
                                                                  "is wanted by a newcomer");
        // Its blocked handshake or read ends; its own thread closes it.
        ::shutdown(oldest.fd, SHUT_RDWR);
        waiting_.pop_front();
    }
}

AdminPlaces::Entries::iterator AdminPlaces::find(Entries& entries, const apache::thrift::transport::TSocket* socket) {
    return std::find_if(entries.begin(), entries.end(), [socket](const Entry& entry) { return entry.socket == socket; });
}

void AdminPlaces::logOn(const apache::thrift::transport::TSocket* socket) {
    using namespace std::chrono;
    std::lock_guard<std::mutex> lock(mutex_);
    auto waiting = find(waiting_, socket);
    // Already logged on, or its place was given away (it is being closed).
    if (waiting == waiting_.end()) return;
    const auto now = steady_clock::now();
    while (loggedOn_.size() >= loggedOnPlaces_) {
        // Idle ones first, then one still reading its call, then one whose
        // call is being applied; of those the longest idle.
        const auto rank = [](const Entry& entry) { return entry.applying ? 2 : entry.inCall ? 1 : 0; };
        auto gives = std::min_element(loggedOn_.begin(), loggedOn_.end(), [&rank](const Entry& a, const Entry& b) {
            return rank(a) != rank(b) ? rank(a) < rank(b) : a.lastActive < b.lastActive;
        });
        LOG4CPLUS_INFO(logger(), "closing the admin connection from "
                                     << gives->peer << ": its logged-on place is wanted by a new administrator logon, "
                                     << (gives->applying ? "and every logged-on connection is in a call; it is closed "
                                                           "once its call is answered"
                                         : gives->inCall ? "and every logged-on connection is in a call"
                                                         : "and it has been idle longest (" +
                                                               std::to_string(duration_cast<seconds>(now - gives->lastActive).count()) +
                                                               " s)"));
        if (gives->applying) {
            // Its change is applied or about to be: its answer is written first.
            closingAfterCall_.splice(closingAfterCall_.end(), loggedOn_, gives);
        } else {
            // Its blocked read ends; a call whose arguments it has read is
            // not run (callApplies).
            ::shutdown(gives->fd, SHUT_RDWR);
            loggedOn_.erase(gives);
        }
    }
    waiting->inCall = true;  // the logon under way
    waiting->lastActive = now;
    loggedOn_.splice(loggedOn_.end(), waiting_, waiting);
}

void AdminPlaces::logOff(const apache::thrift::transport::TSocket* socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = find(loggedOn_, socket);
    if (entry == loggedOn_.end()) return;
    makeWaitingPlace();
    entry->inCall = false;
    waiting_.splice(waiting_.end(), loggedOn_, entry);
}

void AdminPlaces::callStarts(const apache::thrift::transport::TSocket* socket) { markCall(socket, true); }

void AdminPlaces::callEnds(const apache::thrift::transport::TSocket* socket) { markCall(socket, false); }

// A logged-on connection's call starts or ends: either counts as activity.
// One that gave way while its call was applied is closed once the call has
// ended, its answer written.
void AdminPlaces::markCall(const apache::thrift::transport::TSocket* socket, bool inCall) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = find(loggedOn_, socket);
    if (entry == loggedOn_.end()) {
        auto closing = find(closingAfterCall_, socket);
        if (!inCall && closing != closingAfterCall_.end()) {
            ::shutdown(closing->fd, SHUT_RDWR);
            closingAfterCall_.erase(closing);
        }
        return;
    }
    entry->inCall = inCall;
    entry->applying = false;
    entry->lastActive = std::chrono::steady_clock::now();
}

bool AdminPlaces::callApplies(const apache::thrift::transport::TSocket* socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = find(loggedOn_, socket);
    if (entry != loggedOn_.end()) {
        entry->applying = true;
        return true;
    }
    return find(closingAfterCall_, socket) != closingAfterCall_.end();
}

bool AdminPlaces::leave(const apache::thrift::transport::TSocket* socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto same = [socket](const Entry& entry) { return entry.socket == socket; };
    const std::size_t held = waiting_.size() + loggedOn_.size();
    waiting_.remove_if(same);
    loggedOn_.remove_if(same);
    closingAfterCall_.remove_if(same);
    return waiting_.size() + loggedOn_.size() < held;
}

std::size_t AdminPlaces::waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

std::size_t AdminPlaces::loggedOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loggedOn_.size();
}

AdminSession::AdminSession(std::shared_ptr<apache::thrift::transport::TSocket> socket, const AdminLimits& limits,
                           std::shared_ptr<AdminPlaces> places)
    : socket_(std::move(socket)),
      limits_(limits),
      places_(std::move(places)),
      logonDeadline_(std::chrono::steady_clock::now() + limits.logonWindow) {
    if (socket_) {
        peer_ = socket_->getPeerAddress() + ":" + std::to_string(socket_->getPeerPort());
        socket_->setSendTimeout(toMs(limits_.sendTimeout));
        // A read that timed out is not tried again: it waits the receive
        // timeout once, not five times.
        socket_->setMaxRecvRetries(1);
        if (places_) places_->enter(socket_, peer_, logonDeadline_);
    }
}

AdminSession::~AdminSession() {
    if (places_) places_->leave(socket_.get());
}

// A failed logon leaves the window where it was: trying again gains no time.
// A successful one moves the connection to a logged-on place.
void AdminSession::setLoggedOn(bool loggedOn) {
    loggedOn_ = loggedOn;
    if (!places_) return;
    if (loggedOn) {
        places_->logOn(socket_.get());
    } else {
        places_->logOff(socket_.get());
    }
}

std::size_t AdminSession::messageBound() const {
    return loggedOn_ ? limits_.callMessageBound : limits_.logonMessageBound;
}

void AdminSession::callStarts(const std::string& name) {
    call_ = name;
    inCall_ = true;
    if (places_) places_->callStarts(socket_.get());
}

bool AdminSession::callApplies() { return !places_ || !loggedOn_ || places_->callApplies(socket_.get()); }

void AdminSession::callEnds() {
    if (!inCall_) return;
    inCall_ = false;
    if (places_) places_->callEnds(socket_.get());
}

bool AdminSession::beforeNextCall() {
    using namespace std::chrono;
    if (loggedOn_) {
        limitReadWait(limits_.idleTimeout);
        return true;
    }
    const auto left = duration_cast<milliseconds>(logonDeadline_ - steady_clock::now());
    if (left.count() <= 0) {
        // The watch of the places may have closed it already, and said so.
        if (!places_ || places_->leave(socket_.get())) {
            const auto strangers = PeerLogThrottles::strangers();
            KWQ_LOG_PEER_LINE(*strangers, INFO, logger(),
                              "closing the admin connection from " << peer_ << ": no administrator logon in time");
        }
        return false;
    }
    // The read of the next call (and the TLS handshake before the first)
    // waits no longer than the window has left.
    limitReadWait(left);
    return true;
}

void AdminSession::limitReadWait(std::chrono::milliseconds wait) {
    if (!socket_) return;
    // A read (with one try) waits once; the library's TLS handshake, which
    // comes with the first read, may wait twice (in the socket's receive and
    // then in its poll), and a peer that drips keeps either going: the
    // deadline's watch closes the connection at its deadline.
    socket_->setRecvTimeout(std::max(1, toMs(wait)));
}

AdminConnectionProcessor::AdminConnectionProcessor(std::shared_ptr<apache::thrift::TProcessor> calls,
                                                   std::shared_ptr<AdminSession> session)
    : calls_(std::move(calls)), session_(std::move(session)) {}

bool AdminConnectionProcessor::process(std::shared_ptr<apache::thrift::protocol::TProtocol> in,
                                       std::shared_ptr<apache::thrift::protocol::TProtocol> out,
                                       void* connectionContext) {
    if (!session_->beforeNextCall()) return false;
    auto* protocol = dynamic_cast<AdminProtocol*>(in.get());
    if (protocol) protocol->beginMessage(session_->messageBound());
    struct CallEnd {
        AdminSession& session;
        ~CallEnd() { session.callEnds(); }
    } callEnd{*session_};
    try {
        return calls_->process(in, out, connectionContext);
    } catch (const AdminMessageTooLarge& e) {
        const std::string text =
            "closing the admin connection from " + session_->peer() + ": a message " +
            (session_->call().empty() ? std::string() : "of " + printable(session_->call()) + " ") +
            "larger than the " + std::to_string(e.bound()) + " bytes a call may take " +
            (session_->loggedOn() ? "after" : "before") + " the administrator logon";
        // One before the logon is a stranger's, held to their rate.
        if (session_->loggedOn()) {
            LOG4CPLUS_WARN(logger(), text);
        } else {
            const auto strangers = PeerLogThrottles::strangers();
            KWQ_LOG_PEER_LINE(*strangers, WARN, logger(), text);
        }
        return false;
    } catch (const apache::thrift::TException&) {
        throw;  // the server's client loop ends the connection and reports it
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "closing the admin connection from " << session_->peer() << ": " << e.what());
        return false;
    }
}

std::shared_ptr<apache::thrift::transport::TTransport> AdminTransportFactory::getTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> transport) {
    return std::make_shared<AdminTransport>(std::move(transport), places_);
}

AdminProcessorFactory::AdminProcessorFactory(AppContextTsGateway& context, std::shared_ptr<ServerControlGate> control,
                                             const AdminLimits& limits, std::shared_ptr<AdminPlaces> places)
    : context_(context), control_(std::move(control)), limits_(limits), places_(std::move(places)) {}

std::shared_ptr<apache::thrift::TProcessor> AdminProcessorFactory::getProcessor(
    const apache::thrift::TConnectionInfo& connection) {
    auto socket = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(connection.transport);
    auto session = std::make_shared<AdminSession>(std::move(socket), limits_, places_);
    auto handler = std::make_shared<RADUAdminHandler>(context_, control_, session);
    auto calls = std::make_shared<AdminCallProcessor>(std::move(handler), session);
    return std::make_shared<AdminConnectionProcessor>(std::move(calls), std::move(session));
}

}  // namespace kwq
