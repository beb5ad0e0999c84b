#include "appcontext/appcontexttsgw.h"
#include "rpc/rpcconnector.h"
#include "rpc/virtualconnection.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <thread>
#include <exception>

#include "appcontext/servicetime.h"
#include "common/testhook.h"
#include "common/log.h"
#include "common/textconv.h"

namespace kwq {

namespace {

std::optional<std::chrono::milliseconds> testHookMilliseconds(const char* name) {
    if (const auto ms = testHookNumber(name, 3600000ul, getLogger("appcontext"))) return std::chrono::milliseconds(*ms);
    return std::nullopt;
}

}  // namespace

const char* const kConfigFileName = "KwqTsGateWay.cfg";

namespace {
log4cplus::Logger logApp = getLogger("appcontext");
}

AppContextTsGateway::AppContextTsGateway() : serviceMessageTimer(registryStrand) {
    serviceMessageStart = utcNowSeconds();
    serviceMessageEnd = serviceMessageStart + boost::posix_time::hours(1);

    // The base's own operation; the override is empty so that nobody else
    // creates the folder later.
    try {
        ApplicationContextBaseLogBoost::createDebugLogDirectory();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logApp, "The debug log folder could not be created: " << e.what());
    }

    const std::filesystem::path configPath = getConfigPath();
    std::error_code ec;
    if (std::filesystem::exists(configPath, ec)) {
        loadConfig(configPath);
    } else {
        setDefaults();
        try {
            saveConfig(configPath);
        } catch (const std::exception& e) {
            // No caller can take this: run with the defaults in memory.
            LOG4CPLUS_ERROR(logApp, "The default configuration could not be written to " << configPath.string()
                                                                                          << ": " << e.what()
                                                                                          << "; running with the defaults");
        }
    }

    setClassicSharingModel();

    // Test hooks of the end-to-end tests, which cannot wait the default
    // 30 s: KWQ_SECOND_CHANNEL_TIMEOUT_MS shortens the wait for a virtual
    // connection's second channel, KWQ_REQUEST_TIMEOUT_MS the time a
    // connection may take for its handshake and a header block and a channel
    // for its first PDU (each 1 ms to 1 hour).
    if (const auto ms = testHookMilliseconds("KWQ_SECOND_CHANNEL_TIMEOUT_MS")) {
        setSecondChannelTimeout(*ms);
        LOG4CPLUS_INFO(logApp, "second channel timeout set to " << ms->count() << " ms");
    }
    // KWQ_TUNNEL_ADMISSION_TIMEOUT_MS shortens the time a virtual connection
    // may stay without an admitted tunnel (60 s).
    if (const auto ms = testHookMilliseconds("KWQ_TUNNEL_ADMISSION_TIMEOUT_MS")) {
        setTunnelAdmissionTimeout(*ms);
        LOG4CPLUS_INFO(logApp, "tunnel admission timeout set to " << ms->count() << " ms");
    }
    // KWQ_OUT_RECYCLE_THRESHOLD (bytes) and KWQ_RECYCLE_WATCHDOG_MS let the
    // tests recycle OUT channels without sending 1000 MiB, and wait less
    // than 20 s for a client that does not follow.
    if (const auto bytes = testHookNumber("KWQ_OUT_RECYCLE_THRESHOLD", 0x3E800000ul, logApp)) {
        recycleThreshold = static_cast<std::uint32_t>(*bytes);
        LOG4CPLUS_INFO(logApp, "OUT channel recycling threshold set to " << *bytes << " bytes");
    }
    if (const auto ms = testHookMilliseconds("KWQ_RECYCLE_WATCHDOG_MS")) {
        recycleWatchdogMs = ms->count();
        LOG4CPLUS_INFO(logApp, "recycling watchdog set to " << ms->count() << " ms");
    }
    ioThreadCount = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    // KWQ_IO_THREADS sets the number of I/O threads (1 to 64), for the
    // benchmark's comparison of one thread with one per core.
    if (const auto threads = testHookNumber("KWQ_IO_THREADS", 64, logApp)) ioThreadCount = static_cast<unsigned>(*threads);
    for (unsigned i = 1; i < ioThreadCount; ++i) {
        connectionIoServices.push_back(std::make_unique<IoService>(1));
        // Its reactor (and so its descriptors) is made now rather than with
        // the first connection it takes: the gateway's descriptors then
        // count its connections only.
        boost::asio::steady_timer reactor(*connectionIoServices.back());
    }
    // KWQ_STRANGER_PLACES narrows the places of connections that have not
    // authenticated (1 to 4096), so that a test's flood fills them at the
    // rate a test machine makes.
    if (const auto places = testHookNumber("KWQ_STRANGER_PLACES", 4096, logApp)) {
        setStrangerPlaces(*places);
        LOG4CPLUS_INFO(logApp, "places of connections without credentials set to " << *places);
    }
    if (const auto ms = testHookMilliseconds("KWQ_REQUEST_TIMEOUT_MS")) {
        connectionLimits.firstRequestTimeout = connectionLimits.requestTimeout = connectionLimits.firstPduTimeout = *ms;
        LOG4CPLUS_INFO(logApp, "request timeout set to " << ms->count() << " ms");
    }
    // KWQ_HOST_RESOLVE_TIMEOUT_MS, KWQ_HOST_CONNECT_TIMEOUT_MS and
    // KWQ_HOST_WRITE_TIMEOUT_MS shorten the waits of a tunnel for its
    // remote desktop host (10 s, 15 s per address, 30 s without progress).
    if (const auto ms = testHookMilliseconds("KWQ_HOST_RESOLVE_TIMEOUT_MS")) {
        hostDeadlines.resolve = *ms;
        LOG4CPLUS_INFO(logApp, "host resolve timeout set to " << ms->count() << " ms");
    }
    if (const auto ms = testHookMilliseconds("KWQ_HOST_CONNECT_TIMEOUT_MS")) {
        hostDeadlines.connect = *ms;
        LOG4CPLUS_INFO(logApp, "host connect timeout set to " << ms->count() << " ms");
    }
    if (const auto ms = testHookMilliseconds("KWQ_HOST_WRITE_TIMEOUT_MS")) {
        hostWriteMs = ms->count();
        LOG4CPLUS_INFO(logApp, "host write timeout set to " << ms->count() << " ms");
    }
}

AppContextTsGateway::~AppContextTsGateway() {
    // Connections handed to the reaper are closed while the registry, the
    // session maps, the I/O services and the tunnels' services they use
    // still exist; whatever is released later is closed on this thread.
    reaper.stop();
    {
        // Virtual connections still registered at exit are destroyed while
        // the session maps and locks they update on their way out still exist.
        std::map<std::wstring, std::shared_ptr<VirtualConnection>> remaining;
        std::list<std::shared_ptr<RpcConnector>> connectors;
        std::lock_guard<std::mutex> lock(connectionsMutex);
        remaining.swap(virtualConnections);
        connectors.swap(pendingConnectors);
        for (auto& connector : strangers.takeAll()) connectors.push_back(std::move(connector));
    }
    // Completions still pending on one I/O service may own connections of
    // another: all are dropped while every service still exists.
    ioService.shutdown();
    for (auto& io : connectionIoServices) io->shutdown();
}

std::filesystem::path AppContextTsGateway::getConfigPath() {
    return std::filesystem::path(getCertificateDir()) / kConfigFileName;
}

std::int32_t AppContextTsGateway::getMaxConnections() {
    std::lock_guard<std::mutex> guard(configMutex);
    return maxConnections;
}

void AppContextTsGateway::setMaxConnections(std::int32_t value) {
    std::lock_guard<std::mutex> guard(configMutex);
    maxConnections = value;
}

std::int32_t AppContextTsGateway::getTotalConnections() {
    std::lock_guard<std::mutex> guard(configMutex);
    return static_cast<std::int32_t>(activeTunnels.size());
}

bool AppContextTsGateway::connectionLimitReached() {
    std::lock_guard<std::mutex> guard(configMutex);
    return static_cast<std::int32_t>(activeTunnels.size()) >= maxConnections;
}

// The check and the entry under one hold of the lock: two authorisations
// that race for the last place never both get it.
bool AppContextTsGateway::admitActiveTunnel(std::uint32_t tunnelId) {
    std::lock_guard<std::mutex> guard(configMutex);
    if (std::find(activeTunnels.begin(), activeTunnels.end(), tunnelId) != activeTunnels.end()) return true;
    if (static_cast<std::int32_t>(activeTunnels.size()) >= maxConnections) return false;
    activeTunnels.push_back(tunnelId);
    return true;
}

std::uint32_t AppContextTsGateway::takeNextTunnelId() {
    std::lock_guard<std::mutex> guard(configMutex);
    if (nextTunnelId == 0) nextTunnelId = 1;  // 0 means no tunnel
    return nextTunnelId++;
}

std::int32_t AppContextTsGateway::getPort() {
    std::lock_guard<std::mutex> guard(configMutex);
    return port;
}

void AppContextTsGateway::setPort(std::int32_t value) {
    std::lock_guard<std::mutex> guard(configMutex);
    port = value;
}

TlsSettings AppContextTsGateway::getTlsSettings() {
    std::lock_guard<std::mutex> guard(configMutex);
    TlsSettings settings;
    settings.cipher = cipher;
    settings.enableTLSv1 = enableTLSv1;
    settings.enableTLSv1_1 = enableTLSv1_1;
    settings.enableTLSv1_2 = enableTLSv1_2;
    settings.enableTLSv1_3 = enableTLSv1_3;
    return settings;
}

void AppContextTsGateway::setTlsSettings(const TlsSettings& settings) {
    std::lock_guard<std::mutex> guard(configMutex);
    cipher = settings.cipher;
    enableTLSv1 = settings.enableTLSv1;
    enableTLSv1_1 = settings.enableTLSv1_1;
    enableTLSv1_2 = settings.enableTLSv1_2;
    enableTLSv1_3 = settings.enableTLSv1_3;
}

}  // namespace kwq
