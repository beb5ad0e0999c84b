// The administration interface's methods: each call a management tool makes
// ends in one of these, on the thread of its client connection. One handler
// serves one connection; what it reads and changes lives in the application
// context.
//
// Nothing but logon and getServerVersion answers before an administrator
// has logged on on this connection: every other method raises, which the
// client receives as an exception reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kwqgateway/RADUAdminService.h"

namespace kwq {

class AppContextTsGateway;
class AdminSession;
class ServerControlGate;

// The answer of getServerVersion.
constexpr std::int16_t kAdminInterfaceVersion = 7;

class RADUAdminHandler : public kwqgateway::RADUAdminServiceIf {
public:
    RADUAdminHandler(AppContextTsGateway& context, std::shared_ptr<ServerControlGate> control,
                     std::shared_ptr<AdminSession> session);

    // --- AdminService
    bool logon(const kwqgateway::LoginAuthInfo& authInfo) override;
    std::int16_t getServerVersion() override;
    void getServerDescription(std::string& result) override;
    std::int16_t getServerStatus() override;

    // --- status, statistics, sessions and server control
    void getServerStatistic(kwqgateway::ServerStatistic& result) override;
    void getCurrentSessions(std::vector<kwqgateway::ConnectionStatistic>& result) override;
    void disconnectSession(const std::string& connectionCookie) override;
    void disconnectUser(const std::string& userName) override;
    std::int16_t stopServer() override;
    std::int16_t startServer(std::int16_t port) override;
    std::int16_t startListen() override;
    std::int16_t stopListen() override;

    // --- policies, configuration and messages (raduadminhandler_config.cpp).
    // Policies stay in memory until a save; saveServerConfig and
    // setMessageConfig save the file at their end. A setting that fails its
    // check raises before anything is changed.
    void getServerPolicy(kwqgateway::ServerPolicies& result) override;
    void setServerPolicy(const kwqgateway::ServerPolicies& policies) override;
    std::int32_t getNextCapUID() override;
    std::int32_t getNextRapUID() override;
    void saveConfig() override;
    void getServerConfig(kwqgateway::ServerConfig& result) override;
    void saveServerConfig(const kwqgateway::ServerConfig& config) override;
    void getMessageConfig(kwqgateway::MessageConfig& result) override;
    void setMessageConfig(const kwqgateway::MessageConfig& config) override;

    // --- the server certificate, "Server.pem" in the install directory
    // (raduadminhandler_certificate.cpp). Failures are answered as texts
    // ("" for success); the old file stays whole on every failure. The
    // HTTPS server takes a new certificate at its next start.
    void createselfSignedCertificate(std::string& result, const std::string& hostName) override;
    void uploadGivenPem(std::string& result, const std::string& pemFile) override;
    void uploadGivenPfx(std::string& result, const std::string& pfxFile, const std::string& password) override;
    void getCertificateInfo(kwqgateway::CertInfo& result) override;
    // "" when there is no readable certificate.
    void downloadCertificate(std::string& result) override;

private:
    // Raises unless an administrator has logged on on this connection.
    void requireLogon() const;
    // <install directory>/Server.pem
    std::string certificatePath() const;
    // Records a certificate's common name as the certificate host name.
    std::function<void(const std::string&)> recordHostName();

    AppContextTsGateway& context_;
    std::shared_ptr<ServerControlGate> control_;
    std::shared_ptr<AdminSession> session_;
};

// Converts one session record for getCurrentSessions; false for a record
// whose tunnel is not listed (any state but authorised, channel created and
// receive pipe running).
struct SessionInfo;
bool toConnectionStatistic(const SessionInfo& session, kwqgateway::ConnectionStatistic& out);

}  // namespace kwq
