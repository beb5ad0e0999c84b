#include "admin/raduadminhandler.h"

#include <stdexcept>

#include "admin/adminconnection.h"
#include "admin/configforms.h"
#include "admin/servercontrolgate.h"
#include "admin/textforms.h"
#include "appcontext/appcontexttsgw.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/textconv.h"
#include "platform/accounts/accounts.h"
#include "radu/tunnelinfo.h"
#include "rpc/virtualconnection.h"

namespace kwq {

namespace {

KWQ_LOGGER("AdminIF")

// The counters travel as i16: their low 16 bits.
std::int16_t low16(std::size_t count) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(count & 0xFFFF)); }

constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

}  // namespace

bool toConnectionStatistic(const SessionInfo& session, kwqgateway::ConnectionStatistic& out) {
    switch (static_cast<TunnelState>(session.tunnelState)) {
        case TunnelState::AUTHORIZED:
        case TunnelState::CHANNEL_CREATED:
        case TunnelState::PIPE_RUNNING:
            break;
        default:
            return false;
    }
    out.byteSent = static_cast<std::int64_t>(session.byteSent);
    out.bytesReceived = static_cast<std::int64_t>(session.bytesReceived);
    out.clientIP = toReadableLowByteText(session.clientIP);
    out.connectedOn = session.connectedOn;
    out.connectionCookie = toReadableLowByteText(session.connectionCookie);
    out.connectionDuration = session.connectionDuration / kMicrosecondsPerSecond;
    out.connectionID = toReadableLowByteText(session.connectionID);
    out.inactiveDuration = session.inactiveDuration / kMicrosecondsPerSecond;
    out.port = low16(static_cast<std::uint32_t>(session.port));
    out.protocol = low16(static_cast<std::uint32_t>(session.protocol));
    out.targetComputer = toBase64Utf16WithTerminator(session.targetComputer);
    out.userName = toBase64Utf16WithTerminator(session.userName);
    out.userID = toBase64Utf16WithTerminator(session.userID);
    return true;
}

RADUAdminHandler::RADUAdminHandler(AppContextTsGateway& context, std::shared_ptr<ServerControlGate> control,
                                   std::shared_ptr<AdminSession> session)
    : context_(context), control_(std::move(control)), session_(std::move(session)) {}

void RADUAdminHandler::requireLogon() const {
    if (!session_->loggedOn()) throw std::runtime_error("Administrator logon required.");
    // Every method but logon and the version passes here before it reads or
    // changes anything: a connection that has given way to a newcomer runs
    // no call, and one that runs its call keeps its place until it is
    // answered.
    if (!session_->callApplies()) throw std::runtime_error("The connection gave way to a new administrator logon.");
}

// --- AdminService

bool RADUAdminHandler::logon(const kwqgateway::LoginAuthInfo& authInfo) {
    // The names and the password are byte text; this gateway reads them as
    // UTF-8, and refuses what it cannot read so (a refused logon is a failed
    // one). The password is never logged.
    std::wstring user, domain, password;
    try {
        user = readUtf8Text(authInfo.userName, "userName of logon");
        domain = readUtf8Text(authInfo.domain, "domain of logon");
        password = readUtf8Text(authInfo.password, "password of logon");
    } catch (const std::invalid_argument& e) {
        session_->setLoggedOn(false);
        LOG4CPLUS_INFO(logger(), "administrator logon from " << session_->peer() << " refused: " << e.what());
        throw;
    }
    const bool administrator = platform::AccountStore::machine()->isAdministratorLogon(user, domain, password);
    session_->setLoggedOn(administrator);
    // Names the caller chose, cut in the line; a refused logon keeps its line each time.
    LOG4CPLUS_INFO(logger(), "administrator logon of " << loggedText(domain) << "\\" << loggedText(user) << " from "
                                                       << session_->peer()
                                                       << (administrator ? " succeeded" : " refused"));
    return administrator;
}

std::int16_t RADUAdminHandler::getServerVersion() { return kAdminInterfaceVersion; }

void RADUAdminHandler::getServerDescription(std::string& result) {
    requireLogon();
    result.clear();
}

std::int16_t RADUAdminHandler::getServerStatus() {
    requireLogon();
    return static_cast<std::int16_t>(context_.getServerStatus());
}

// --- status, statistics, sessions and server control

void RADUAdminHandler::getServerStatistic(kwqgateway::ServerStatistic& result) {
    requireLogon();
    result = kwqgateway::ServerStatistic();
    result.userConnected = low16(context_.getUserSessionCount());
    result.totalConnections = low16(static_cast<std::size_t>(context_.getTotalConnections()));
    result.serverFarmMembers = 0;
    result.connectionAuthPol = low16(context_.getConnectionPolicies().size());
    result.resourceAuthPol = low16(context_.getResourcePolicies().size());
    result.resourcenConnected = low16(context_.getResourceSessionCount());
}

void RADUAdminHandler::getCurrentSessions(std::vector<kwqgateway::ConnectionStatistic>& result) {
    requireLogon();
    result.clear();
    for (const auto& session : context_.getSessionSnapshot()) {
        kwqgateway::ConnectionStatistic entry;
        if (toConnectionStatistic(session, entry)) result.push_back(std::move(entry));
    }
}

// The cookie is UTF-8, as every Thrift client writes a string, and is
// compared exactly.
void RADUAdminHandler::disconnectSession(const std::string& connectionCookie) {
    requireLogon();
    context_.disconnectSession(readUtf8Text(connectionCookie, "connectionCookie of disconnectSession"));
}

// The name is UTF-8, as every Thrift client writes a string (ASCII reads
// as it always did).
void RADUAdminHandler::disconnectUser(const std::string& userName) {
    requireLogon();
    context_.disconnectUser(readUtf8Text(userName, "userName of disconnectUser"));
}

std::int16_t RADUAdminHandler::stopServer() {
    requireLogon();
    return static_cast<std::int16_t>(control_->run([this] { return context_.stopServer(); }));
}

std::int16_t RADUAdminHandler::startServer(std::int16_t port) {
    requireLogon();
    // 0 keeps the current port; a new one takes effect at the next start of
    // a stopped server. The wire type is i16, so ports above 32767 arrive
    // negative and are refused like every port outside 1..65535.
    if (port != 0) requirePort(port);
    return static_cast<std::int16_t>(control_->run([this, port] {
        if (port != 0) context_.setPort(port);
        return context_.startServer();
    }));
}

std::int16_t RADUAdminHandler::startListen() {
    requireLogon();
    return static_cast<std::int16_t>(control_->run([this] { return context_.startListen(); }));
}

std::int16_t RADUAdminHandler::stopListen() {
    requireLogon();
    return static_cast<std::int16_t>(control_->run([this] { return context_.stopListen(); }));
}

}  // namespace kwq
