// The HTTPS server thread: its start with the start-result handshake, its
// run of the context's I/O service together with the listener, its stop, and
// the pause and resume of accepting.
#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "appcontext/appcontexttsgw.h"
#include "common/baseexception.h"
#include "common/log.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/messagetable.h"
#include "rpc/rpcconnector.h"
#include "server/httpsserver.h"

namespace kwq {

namespace {

KWQ_LOGGER("appcontext")

constexpr const char* kServerThreadFailed = "Exception in server thread caught, exiting server. Exception was : ";

}  // namespace

// Holds serverControlMutex for the whole start, so a concurrent stop or second start waits. A call
// made while the thread already exists returns the current status and starts nothing. Otherwise it
// blocks until srvThread reports, then returns LISTENING or, on failure, the status that 0 casts
// to.
ServerStatus AppContextTsGateway::startServer() {
    std::lock_guard<std::mutex> control(serverControlMutex);
    LOG4CPLUS_INFO(logger(), "starting server on port" << getPort());
    if (serverThread != nullptr) return serverStatus.load();
    {
        // The flag and result are reset before the thread exists, so a report left from an earlier
        // run cannot end the coming wait early.
        std::lock_guard<std::mutex> lock(startMutex);
        startReady = false;
        startResult = 0;
    }
    const auto certificateDirectory = getCertificateDir();
    const auto threadPort = static_cast<std::uint16_t>(getPort());
    serverThread = new boost::thread([this, threadPort, certificateDirectory] {
        srvThread(threadPort, certificateDirectory);
    });
    std::unique_lock<std::mutex> lock(startMutex);
    // The predicate covers spurious wakeups and the case where the thread reported before the wait
    // began; only reportServerStartResult sets startReady.
    startCondition.wait(lock, [this] { return startReady; });
    serverStatus = static_cast<ServerStatus>(startResult);
    return serverStatus.load();
}

ServerStatus AppContextTsGateway::stopServer() {
    std::lock_guard<std::mutex> control(serverControlMutex);
    LOG4CPLUS_INFO(logger(), "stopping server");
    if (serverThread == nullptr) return serverStatus.load();
    // Stopping the context's service makes io.run in srvThread return, and that thread then stops
    // the helpers and clears httpsServer. The join waits for all of it, so STOPPED is set only
    // after the thread has ended.
    ioService.stop();
    serverThread->join();
    delete serverThread;
    serverThread = nullptr;
    serverStatus = STOPPED;
    return STOPPED;
}

ServerStatus AppContextTsGateway::startListen() {
    std::lock_guard<std::mutex> control(serverControlMutex);
    LOG4CPLUS_INFO(logger(), "starting listening server");
    // With no listener published (thread not running, or its start failed), nothing is posted and
    // the status is left as it is.
    if (httpsServer.load() == nullptr) return serverStatus.load();
    // The listener lives on the server thread; it is looked up when the
    // posted call runs there. A call that stayed queued over a stop and a
    // start belongs to the old listener and is dropped.
    const auto generation = listenerGeneration.load();
    boost::asio::post(httpsServer.load()->executor(), [this, generation] {
        auto* server = httpsServer.load();
        if (server != nullptr && listenerGeneration.load() == generation) server->startAccept();
    });
    // The status changes at once, before the posted call has run on the server thread.
    serverStatus = LISTENING;
    return LISTENING;
}

// Works like startListen but posts stop(), which leaves the thread and its I/O service running; so
// the status goes back to RUNNING and a later startListen can accept again.
ServerStatus AppContextTsGateway::stopListen() {
    std::lock_guard<std::mutex> control(serverControlMutex);
    LOG4CPLUS_INFO(logger(), "stop listening server");
    if (httpsServer.load() == nullptr) return serverStatus.load();
    const auto generation = listenerGeneration.load();
    boost::asio::post(httpsServer.load()->executor(), [this, generation] {
        auto* server = httpsServer.load();
        if (server != nullptr && listenerGeneration.load() == generation) server->stop();
    });
    serverStatus = RUNNING;
    return RUNNING;
}

// srvThread calls this once per run: with LISTENING after every helper has started, or with 0 from
// its failure handler if the start never got that far.
void AppContextTsGateway::reportServerStartResult(std::int32_t result) {
    std::lock_guard<std::mutex> lock(startMutex);
    startResult = result;
    startReady = true;
    startCondition.notify_all();
}

std::uint16_t AppContextTsGateway::getListeningPort() { return listeningPort.load(); }

// An exception out of a completion ends that completion only: the run goes
// on with the other connections.
void AppContextTsGateway::runIoService(boost::asio::io_context& io) {
    // The connection class is told this thread runs a server service while io.run is active, and
    // is told again when run returns normally.
    HttpsConnection::markServerIoThread(true);
    for (;;) {
        try {
            // run returns only when the service is stopped or runs out of work, and the work
            // guards keep it from running out.
            io.run();
            HttpsConnection::markServerIoThread(false);
            return;
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Exception in a completion on the server thread caught. Exception was : "
                                          << toUtf8(exceptionText(e)));
        }
    }
}

// The listener is built and its handlers are set before the generation is raised and httpsServer
// is published. Calls posted for an earlier listener therefore meet a different generation.
void AppContextTsGateway::srvThread(std::uint16_t threadPort, std::string certificateDirectory) {
    log4cplus::getNDC().push("srvThread");
    platform::EventLogWriter events(L"KWQGateway");
    std::unique_ptr<HttpsServer> server;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    bool started = false;
    auto fail = [&](std::uint32_t eventId, const std::vector<std::wstring>& strings, const std::string& line) {
        events.reportEvent(platform::kEventError, platform::kCategoryServiceStatus, eventId, strings);
        LOG4CPLUS_ERROR(logger(), line);
        // The failure path reports 0 only if the start has not reported yet, so startServer never
        // waits forever and never gets a second report.
        if (!started) reportServerStartResult(0);
    };
    try {
        LOG4CPLUS_INFO(logger(), "starting (" << ioThreadCount << " I/O threads)");
        server = std::make_unique<HttpsServer>(ioService, threadPort, certificateDirectory, getTlsSettings(),
                                               connectionLimits);
        server->setAcceptHandler([this](const HttpsConnection::Pointer& connection) { acceptConnection(connection); });
        server->setDescriptorPressureHandler([this](std::size_t count) { shedOldestPendingConnections(count); });
        server->setConnectionIo([this]() -> boost::asio::io_context& { return pickConnectionIo(); });
        ++listenerGeneration;
        httpsServer = server.get();
        listeningPort = server->localPort();
        serverStatus = LISTENING;
        // A stopped io_context returns from run at once until it is restarted, and after
        // stopServer the same service is run again.
        ioService.restart();
        work.emplace(boost::asio::make_work_guard(ioService));
        // The context's I/O service runs on this thread (the listener, the
        // registry, posted work and its share of the connections); each
        // further I/O service of the connections on a helper of it. A stop
        // of the context's service stops them all.
        std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> helperWork;
        std::vector<std::thread> helpers;
        // Dropping the guards lets each helper run end once idle, and stop ends it at once. It
        // also serves when a helper fails to start; then only the helpers made so far are joined.
        const auto stopHelpers = [&] {
            helperWork.clear();
            for (auto& io : connectionIoServices) io->stop();
            for (auto& helper : helpers) helper.join();
        };
        try {
            for (auto& io : connectionIoServices) {
                io->restart();
                helperWork.push_back(boost::asio::make_work_guard(*io));
                helpers.emplace_back([this, &io = *io] {
                    log4cplus::getNDC().push("srvThread");
                    runIoService(io);
                    log4cplus::getNDC().remove();
                    // Each helper releases the TLS library's per-thread state before it ends, as
                    // this thread does below.
                    OPENSSL_thread_stop();
                });
            }
        } catch (...) {
            stopHelpers();  // no thread is left running, and the start fails
            throw;
        }
        reportServerStartResult(LISTENING);
        // Set after the report, so an exception reaching the handlers below does not report a
        // second time.
        started = true;
        runIoService(ioService);
        stopHelpers();
    } catch (const boost::system::system_error& e) {
        const auto message = e.code().message();
        // A port already in use gets its own event with no insertion strings; any other system
        // error passes its text.
        if (e.code() == boost::asio::error::address_in_use)
            fail(platform::kMsgPortInUse, {}, kServerThreadFailed + message);
        else
            fail(platform::kMsgStartFailed, {fromUtf8(message)}, kServerThreadFailed + message);
    } catch (const std::exception& e) {
        const auto text = exceptionText(e);
        fail(platform::kMsgStartFailed, {text}, kServerThreadFailed + toUtf8(text));
    } catch (...) {
        fail(platform::kMsgStartFailed, {}, "Exception in server thread caught, exiting server.");
    }
    // Cleared before the listener is destroyed, so later listen calls post nothing, and a call
    // still queued finds null or a newer generation.
    httpsServer = nullptr;
    listeningPort = 0;
    server.reset();
    log4cplus::getNDC().remove();
    OPENSSL_thread_stop();
    work.reset();
}

boost::asio::io_context& AppContextTsGateway::pickConnectionIo() {
    // Round robin over the helper services plus one slot, where slot 0 is the context's own
    // service. With two helper services, counter values 0, 1, 2, 3 pick ioService, helper 0,
    // helper 1, ioService.
    const std::size_t n = nextConnectionIo.fetch_add(1) % (connectionIoServices.size() + 1);
    return n == 0 ? ioService : *connectionIoServices[n - 1];
}

void AppContextTsGateway::acceptConnection(const std::shared_ptr<HttpsConnection>& connection) {
    auto connector = std::make_shared<RpcConnector>(connection, *this);
    connector->start();  // from now on the pending list owns the connector
}

}  // namespace kwq
