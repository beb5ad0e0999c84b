#include "admin/adminserver.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <thrift/TOutput.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLServerSocket.h>

#include "admin/adminprotocol.h"
#include "admin/servercontrolgate.h"
#include "appcontext/appcontexttsgw.h"
#include "common/filelock.h"
#include "common/log.h"
#include "common/logthrottle.h"
#include "common/testhook.h"
#include "common/textconv.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/messagetable.h"

namespace kwq {

namespace {

using apache::thrift::transport::TSSLServerSocket;
using apache::thrift::transport::TSSLSocketFactory;

KWQ_LOGGER("AdminIF")

// The library's own reports (a client connection that failed, a TLS
// handshake refused) go to the admin log. Peers without a logon cause them
// connection after connection: they are held to the rate of those peers,
// each text apart.
void thriftOutput(const char* text) {
    const auto strangers = PeerLogThrottles::strangers();
    KWQ_LOG_PEER_LINE_FOR(*strangers, text, INFO, logger(), "Thrift: " << text);
}

std::string openSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "no detail" : text;
}

// The server socket listens when the admin thread builds the server, so that
// the start knows whether the port could be had; the server's own call to
// listen in serve() then finds it listening.
class AdminServerSocket : public TSSLServerSocket {
public:
    using TSSLServerSocket::TSSLServerSocket;
    void listen() override {
        if (open_) return;
        TSSLServerSocket::listen();
        open_ = true;
    }

private:
    bool open_ = false;
};

// The dual-stack wildcard address first (the library alone takes IPv4 only
// when no global IPv6 address is configured, leaving out ::1); where IPv6 is
// missing, the IPv4 wildcard address.
std::shared_ptr<AdminServerSocket> listenOnEveryAddress(std::uint16_t port,
                                                        const std::shared_ptr<TSSLSocketFactory>& factory) {
    try {
        auto dualStack = std::make_shared<AdminServerSocket>("::", port, factory);
        dualStack->listen();
        return dualStack;
    } catch (const apache::thrift::transport::TTransportException& e) {
        LOG4CPLUS_DEBUG(logger(), "no IPv6 listener for the admin port: " << e.what());
    }
    auto ipv4 = std::make_shared<AdminServerSocket>(port, factory);
    ipv4->listen();
    return ipv4;
}

// The admin log has no appender by default: the event log (and, in the
// foreground run, the terminal) tells the administrator why the management
// tool cannot connect.
void reportAdminPortFailure(std::uint16_t port, const std::string& reason) {
    const std::string text = "The admin port " + std::to_string(port) + " could not be opened: " + reason +
                             "; the management tool cannot connect, the gateway runs without the admin port";
    platform::reportWarningEvent(platform::kCategoryGeneral, text);
}

}  // namespace

std::uint16_t adminPort() {
    const auto port = testHookNumber("KWQ_ADMIN_PORT", 65535, logger());
    return port ? static_cast<std::uint16_t>(*port) : kAdminPort;
}

std::shared_ptr<KWQGatewaySSLSocketFactory> createAdminSocketFactory(const TlsSettings& tls,
                                                                     const std::string& certificateDirectory) {
    // OpenSSL belongs to the whole program: the factories neither set it up
    // nor clean it up.
    TSSLSocketFactory::setManualOpenSSLInitialization(true);
    auto factory = std::make_shared<KWQGatewaySSLSocketFactory>(apache::thrift::transport::SSLTLS);
    SSL_CTX* ctx = factory->sslContext();

    if (tls.enableTLSv1 || tls.enableTLSv1_1)
        LOG4CPLUS_WARN(logger(), "server.enableTLSv1 and server.enableTLSv1_1 are ignored: the admin port speaks "
                                 "TLS 1.2 and 1.3 only");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);

    // A list OpenSSL refuses may still have replaced the context's list (with
    // none for TLS 1.2), so the default list is put back.
    const std::string cipher = narrow16(tls.cipher);
    if (!cipher.empty() && SSL_CTX_set_cipher_list(ctx, cipher.c_str()) != 1) {
        LOG4CPLUS_WARN(logger(), "The cipher list \"" << cipher << "\" is not usable (" << openSslErrors()
                                                     << "); the admin port uses OpenSSL's default list");
        SSL_CTX_set_cipher_list(ctx, OSSL_default_cipher_list());
    }
    ERR_clear_error();

    // An encrypted key fails to load instead of asking on the terminal.
    factory->overrideDefaultPasswordCallback();
    const std::string pem = (std::filesystem::path(certificateDirectory) / "Server.pem").string();
    {
        // Certificate and key from one version of the file.
        std::lock_guard<std::mutex> pemLock(fileLock(pem));
        factory->loadCertificate(pem.c_str(), "PEM");
        factory->loadPrivateKey(pem.c_str(), "PEM");
    }
    factory->authenticate(false);
    return factory;
}

AdminServer::AdminServer(AppContextTsGateway& context, std::uint16_t port, AdminLimits limits)
    : context_(context), port_(port), limits_(limits), control_(std::make_shared<ServerControlGate>()) {}

AdminServer::~AdminServer() { stop(); }

void AdminServer::start() {
    if (adminThread_) return;
    {
        std::lock_guard<std::mutex> lock(adminStartMutex_);
        adminStartReady_ = false;
    }
    try {
        adminThread_ = std::make_unique<std::thread>([this] { adminServerThread(); });
    } catch (const std::system_error& e) {
        LOG4CPLUS_ERROR(logger(), "The admin server thread could not be started: " << e.what()
                                                                                  << "; the gateway runs without it");
        return;
    }
    std::unique_lock<std::mutex> lock(adminStartMutex_);
    adminStartCondition_.wait(lock, [this] { return adminStartReady_; });
}

void AdminServer::beginServiceStop() { control_->close(); }

void AdminServer::stop() {
    control_->close();
    std::shared_ptr<apache::thrift::server::TThreadedServer> server;
    {
        std::lock_guard<std::mutex> lock(adminStartMutex_);
        server = adminServer_;
    }
    // Interrupts the listening socket and every client connection; serve()
    // returns once each client thread has ended.
    if (server) server->stop();
    if (adminThread_) {
        adminThread_->join();
        adminThread_.reset();
    }
}

void AdminServer::adminServerThread() {
    namespace thrift = apache::thrift;
    // The library's TLS sockets write through OpenSSL, which would raise
    // SIGPIPE for a client that has gone; this thread and the client threads
    // it starts (they inherit the mask) get EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::shared_ptr<thrift::server::TThreadedServer> server;
    std::shared_ptr<AdminPlaces> places;
    try {
        thrift::GlobalOutput.setOutputFunction(&thriftOutput);
        auto protocolFactory = makeAdminProtocolFactory();
        places = std::make_shared<AdminPlaces>(static_cast<std::size_t>(std::max(limits_.maxWaiting, 1)),
                                                    static_cast<std::size_t>(std::max(limits_.maxClients, 1)));
        auto processorFactory = std::make_shared<AdminProcessorFactory>(context_, control_, limits_, places);
        auto socketFactory = createAdminSocketFactory(context_.getTlsSettings(), context_.getCertificateDir());
        auto serverSocket = listenOnEveryAddress(port_, socketFactory);
        auto transportFactory = std::make_shared<AdminTransportFactory>(places);
        auto threadFactory = std::make_shared<thrift::concurrency::ThreadFactory>(false);
        server = std::make_shared<thrift::server::TThreadedServer>(processorFactory, serverSocket, transportFactory,
                                                                   protocolFactory, threadFactory);
        // Every open connection holds a waiting or a logged-on place, or is
        // ending after it gave way; both kinds of places make room for a
        // newcomer themselves, and one place more lets the newcomer in while
        // the connection that gives way to it ends. So accepting pauses only
        // for as long as a connection that gave way takes to end.
        server->setConcurrentClientLimit(limits_.maxClients + std::max(limits_.maxWaiting, 1) + 1);
        listeningPort_ = static_cast<std::uint16_t>(serverSocket->getPort());
        LOG4CPLUS_INFO(logger(), "admin server listening on port " << listeningPort_.load());
    } catch (const std::exception& e) {
        server.reset();
        LOG4CPLUS_ERROR(logger(), "The admin server could not start: " << e.what()
                                                                       << "; the gateway runs without it");
        reportAdminPortFailure(port_, e.what());
    }
    {
        std::lock_guard<std::mutex> lock(adminStartMutex_);
        adminServer_ = server;
        adminStartReady_ = true;
    }
    adminStartCondition_.notify_all();
    if (server) {
        try {
            server->serve();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "The admin server ended: " << e.what());
        }
    }
    // Every client thread has ended: no connection waits for its logon.
    if (places) places->stopWatch();
    listeningPort_ = 0;
    OPENSSL_thread_stop();
}

}  // namespace kwq
