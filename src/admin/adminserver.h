// The admin server: a Thrift threaded server on the admin port (9090) with
// TLS, the binary protocol over a buffered transport and one thread per
// client connection, run by a thread of its own between the service's start
// and stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <thrift/transport/TSSLSocket.h>

#include "admin/adminconnection.h"
#include "appcontext/adminserverhost.h"

namespace apache::thrift::server {
class TThreadedServer;
}

namespace kwq {

class AppContextTsGateway;
class ServerControlGate;
struct TlsSettings;

constexpr std::uint16_t kAdminPort = 9090;

// The admin port: 9090. The environment variable KWQ_ADMIN_PORT (1..65535)
// moves it; a hook for tests that run several gateways on one machine.
std::uint16_t adminPort();

// The library's TLS socket factory with its TLS context within reach.
class KWQGatewaySSLSocketFactory : public apache::thrift::transport::TSSLSocketFactory {
public:
    using TSSLSocketFactory::TSSLSocketFactory;
    SSL_CTX* sslContext() { return ctx_->get(); }
};

// The socket factory of the admin port: TLS 1.2 and 1.3 only, no
// renegotiation, the configured cipher list, "Server.pem" of
// `certificateDirectory` as certificate chain and key, no client
// certificate asked for, never a passphrase prompt. Raises the library's
// TSSLException when the certificate or the key cannot be loaded.
std::shared_ptr<KWQGatewaySSLSocketFactory> createAdminSocketFactory(const TlsSettings& tls,
                                                                     const std::string& certificateDirectory);

class AdminServer : public AdminServerHost {
public:
    // `port` 0 takes any free port (tests).
    explicit AdminServer(AppContextTsGateway& context, std::uint16_t port = adminPort(), AdminLimits limits = {});
    ~AdminServer() override;

    void start() override;
    void beginServiceStop() override;
    void stop() override;

    // The port the server listens on; 0 when it does not.
    std::uint16_t listeningPort() const { return listeningPort_.load(); }

private:
    void adminServerThread();

    AppContextTsGateway& context_;
    const std::uint16_t port_;
    const AdminLimits limits_;
    std::shared_ptr<ServerControlGate> control_;
    std::unique_ptr<std::thread> adminThread_;  // start and stop only

    // The start handshake: the thread sets the server (empty when it could
    // not be built or cannot listen) and then adminStartReady.
    std::mutex adminStartMutex_;
    std::condition_variable adminStartCondition_;
    bool adminStartReady_ = false;
    std::shared_ptr<apache::thrift::server::TThreadedServer> adminServer_;

    std::atomic<std::uint16_t> listeningPort_{0};
};

}  // namespace kwq
