// The one application context of the gateway process: settings from the
// configuration file, the authorisation policies, the id counters, the
// registry of virtual connections, the session maps, the I/O service that the
// HTTPS server thread runs, and the server threads with their handshakes.
//
// Locks: configMutex (counters, connection limit, active tunnels, policies,
// consent and service-message settings, TLS settings, certificate host name),
// connectionsMutex (virtualConnections, strangers, pendingConnectors), sessionsMutex
// (session maps), logSetupMutex (debug folder). Where two are held,
// connectionsMutex comes first; configMutex and sessionsMutex are never held
// together. The lock of the configuration file (common/filelock.h) is taken
// before configMutex, by its load and its saves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include "appcontext/adminserverhost.h"
#include "appcontext/appcontextbaselogboost.h"
#include "appcontext/applicationcontextbase.h"
#include "appcontext/connectionreaper.h"
#include "common/logthrottle.h"
#include "common/policy.h"
#include "appcontext/singletonbase.h"
#include "appcontext/strangerplaces.h"
#include "appcontext/xmlfile.h"
#include "connection/httpsconnection.h"
#include "radu/tunnelservices.h"
#include "rpc/virtualconnectionregistry.h"
#include "server/tlssettings.h"

namespace kwq {

class VirtualConnection;
class RpcConnector;
class HttpsServer;
class HttpsConnection;
class ConfigReader;
struct SessionInfo;

// 0: no server thread; 1: server thread runs, accepting paused;
// 2: server thread runs and accepts.
enum ServerStatus : std::int32_t { STOPPED = 0, RUNNING = 1, LISTENING = 2 };

// The configuration file's name inside the install directory.
extern const char* const kConfigFileName;

struct ServiceMessageSettings {
    bool enabled = false;
    std::wstring message;
    std::uint32_t id = 0;
    boost::posix_time::ptime start;
    boost::posix_time::ptime end;
};

class AppContextTsGateway : public ApplicationContextBase,
                            public ApplicationContextBaseLogBoost,
                            public SingletonBase<AppContextTsGateway>,
                            public VirtualConnectionRegistry,
                            public TunnelServices {
    friend class SingletonBase<AppContextTsGateway>;

public:
    ~AppContextTsGateway() override;

    // --- bases
    std::mutex& getConfigMutex() override { return configMutex; }
    std::mutex& getLogSetupMutex() override { return logSetupMutex; }
    void init() override {}
    // One answer for both bases (the logging base's own product is KWQ-LORIM).
    std::string getCompanyName() override { return ApplicationContextBase::getCompanyName(); }
    std::string getProductName() override { return ApplicationContextBase::getProductName(); }
    // The context creates the debug folder once, in its constructor.
    bool createDebugLogDirectory() override { return false; }

    // --- locks and I/O service
    std::mutex& getConnectionsMutex() { return connectionsMutex; }
    std::mutex& getSessionsMutex() { return sessionsMutex; }
    boost::asio::io_context& getIoService() { return ioService; }

    // --- install directory, registry values, system settings
    // The install directory, ending in '/'; read once and cached.
    std::wstring getInstallDir();
    // The install directory as a file-system path (UTF-8).
    std::string getCertificateDir();
    std::string readCertHostName();
    void writeCertHostName(const std::string& name);
    void setClassicSharingModel();
    bool ensureCertificate();
    // <install directory>/KwqTsGateWay.cfg
    std::filesystem::path getConfigPath();

    // --- configuration file
    // Reads the file into the context. Reports what it could not read as
    // ERROR lines on "appcontext" (after the file's logging settings are
    // applied); never raises.
    void loadConfig(const std::filesystem::path& path);
    // Writes the whole configuration to the file, replacing it atomically.
    // A file whose load noted a problem (read only in part, or not at all)
    // is first kept as "<file>.<time>.old", named in the event log, so that
    // the save never leaves less than the file held. Raises
    // boost::property_tree::xml_parser_error "write error" (also when that
    // copy cannot be made; the file is then not replaced).
    void saveConfig(const std::filesystem::path& path);
    void setDefaults();
    // The tree saveConfig writes.
    WTree buildConfigTree();

    std::int32_t getMaxConnections();
    void setMaxConnections(std::int32_t value);
    std::int32_t getTotalConnections();
    // The connection limit against the active tunnels (configMutex).
    bool connectionLimitReached() override;
    bool admitActiveTunnel(std::uint32_t tunnelId) override;
    std::uint32_t takeNextTunnelId() override;
    // The deadlines of the tunnels' host connections (fixed at construction).
    HostDeadlines getHostDeadlines() override {
        HostDeadlines deadlines = hostDeadlines;
        deadlines.write = std::chrono::milliseconds(hostWriteMs.load());
        return deadlines;
    }
    // How long a tunnel's write may wait for a host that takes nothing, as
    // a test sets it.
    void setHostWriteTimeout(std::chrono::milliseconds limit) { hostWriteMs = limit.count(); }
    // Started with the service and stopped, its threads joined, at its stop.
    HostResolverPool& hostResolvers() override { return hostResolverPool; }
    std::int32_t getPort();
    void setPort(std::int32_t value);
    TlsSettings getTlsSettings();
    void setTlsSettings(const TlsSettings& settings);
    ServerStatus getServerStatus() const { return serverStatus.load(); }

    // --- policies
    ConnectionPolicyList getConnectionPolicies() override;
    ResourcePolicyList getResourcePolicies() override;
    // Both lists from one moment.
    std::pair<ConnectionPolicyList, ResourcePolicyList> getPolicyLists();
    void mergeConnectionPolicies(ConnectionPolicyList newList);
    void mergeResourcePolicies(ResourcePolicyList newList);
    std::int32_t getNextCapUID();
    std::int32_t getNextRapUID();
    std::int32_t getCapUidCounter();
    std::int32_t getRapUidCounter();

    // --- consent and service message
    std::wstring getConsentMessage();
    ConsentSettings getConsentSettings() override;
    void setConsentSettings(const ConsentSettings& settings);
    ServiceMessageSettings getServiceMessageSettings();
    void setServiceMessageSettings(const ServiceMessageSettings& settings);
    // Both at once: a reader sees the old or the new settings, never a mix.
    void setMessageSettings(const ConsentSettings& consent, const ServiceMessageSettings& message);
    // Whether a tunnel that has shown message `lastId` is due for the current
    // one: enabled, lastId below the id, and start < now < end.
    bool isServiceMessageDue(std::uint32_t lastId) override;
    std::pair<std::wstring, std::uint32_t> currentServiceMessage() override;
    bool isServiceMessageDue(std::uint32_t lastId, const boost::posix_time::ptime& now);
    // Schedules the delivery for the current start time on the I/O service's
    // thread; a pending wait is cancelled first, so a re-arm never delivers
    // twice. A start in the past delivers as soon as the I/O service runs.
    void armServiceMessageTimer();
    // The delivery: hands the message to every virtual connection.
    void onServiceMessageTimer(const boost::system::error_code& error);

    // --- HTTPS server thread. The four controls run one at a time.
    ServerStatus startServer();
    ServerStatus stopServer();
    ServerStatus startListen();
    ServerStatus stopListen();
    void reportServerStartResult(std::int32_t result);
    // The port the listener is bound to; 0 without a listener.
    std::uint16_t getListeningPort();

    // --- registry of virtual connections (connectionsMutex)
    using Cookie = std::array<std::uint8_t, 16>;
    // The cookie's text, the registry key: 8-4-4-4-12 lower-case hexadecimal.
    static std::wstring cookieToString(const Cookie& cookie);
    static std::wstring formatHex(std::uint32_t value, int width);
    std::shared_ptr<VirtualConnection> getOrCreateVirtualConnection(const Cookie& cookie,
                                                                    const std::wstring& ownerSid) override;
    std::shared_ptr<VirtualConnection> findVirtualConnection(const Cookie& cookie) override;
    void removeVirtualConnection(const Cookie& cookie);
    void closeVirtualConnection(const Cookie& cookie) override;
    // The same, run later on the registry's strand (carry only the cookie).
    void postCloseVirtualConnection(const Cookie& cookie) override;
    void postRemoveVirtualConnection(const Cookie& cookie, const VirtualConnection* which) override;
    void closeAllVirtualConnections();
    void abortAllTunnels();
    void disconnectSession(const std::wstring& cookieText);
    // Aborts every tunnel of the user.
    void disconnectUser(const std::wstring& userName);
    std::vector<SessionInfo> getSessionSnapshot();
    // Connections that have not authenticated hold a bounded number of
    // places; beyond them a newcomer closes the one that gives way first by
    // what its source addresses hold and how far it got (StrangerPlaces).
    void addPendingConnector(const std::shared_ptr<RpcConnector>& connector) override;
    void connectorAuthenticated(const std::shared_ptr<RpcConnector>& connector) override;
    void removeConnector(std::shared_ptr<RpcConnector> connector) override;
    std::size_t pendingConnectorCount();
    // Of them, those whose connection has not authenticated.
    std::size_t strangerCount();
    void setStrangerPlaces(std::size_t places) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        strangers.setPlaces(places);
    }
    // The places of connections that have not authenticated: each holds a
    // TLS connection with its buffers and at most one header block, so
    // that peers without credentials, however many, make the gateway hold
    // at most this many times that (README).
    static constexpr std::size_t kStrangerPlaces = 256;
    // Gives up about `count` connections when the listener runs short of
    // descriptors: those that have not authenticated, in the order in which
    // they give way to a newcomer, then the oldest authenticated ones that
    // are no channel yet, then, for what is still missing, the oldest virtual connections
    // without an admitted tunnel (two channels each). A virtual connection
    // whose tunnel was admitted is never given up here.
    void shedOldestPendingConnections(std::size_t count);
    // The oldest `count` virtual connections without an admitted tunnel.
    void shedOldestUnadmittedConnections(std::size_t count);
    std::size_t virtualConnectionCount();
    // How long a virtual connection may wait for its second channel.
    void setSecondChannelTimeout(std::chrono::milliseconds limit) { secondChannelTimeout = limit; }
    // How long a virtual connection may stay without an admitted tunnel.
    void setTunnelAdmissionTimeout(std::chrono::milliseconds limit) { tunnelAdmissionTimeout = limit; }
    // The OUT channel recycling threshold (bytes on one channel) and the
    // watchdog's wait, as the test hooks set them; a connection still
    // closing may read them meanwhile.
    void setOutChannelRecycling(std::uint32_t threshold, std::chrono::milliseconds watchdog) {
        recycleThreshold = threshold;
        recycleWatchdogMs = watchdog.count();
    }
    // How long a paused IN channel may wait to be read again, as a test
    // sets it.
    void setInChannelPauseLimit(std::chrono::milliseconds limit) { inPauseLimitMs = limit.count(); }
    std::chrono::milliseconds inChannelPauseLimit() override { return std::chrono::milliseconds(inPauseLimitMs.load()); }
    std::uint32_t nextAssociationGroupId() override;
    boost::asio::any_io_executor registryExecutor() override { return registryStrand; }
    bool onIoThread() override {
        return HttpsConnection::onServerIoThread() || ioService.get_executor().running_in_this_thread();
    }
    std::uint32_t outChannelRecycleThreshold() override { return recycleThreshold.load(); }
    std::chrono::milliseconds recycleWatchdogTime() override {
        return std::chrono::milliseconds(recycleWatchdogMs.load());
    }
    TunnelServices& tunnelServices() override { return *this; }

    // --- session bookkeeping
    void addActiveTunnel(std::uint32_t tunnelId);
    void removeActiveTunnel(std::uint32_t tunnelId) override;
    void addUserSession(const std::wstring& userName, std::uint32_t tunnelId) override;
    void removeUserSession(const std::wstring& userName, std::uint32_t tunnelId) override;
    void addResourceSession(const std::wstring& name, std::uint32_t port, std::uint32_t tunnelId) override;
    void removeResourceSession(const std::wstring& name, std::uint32_t port, std::uint32_t tunnelId) override;
    std::size_t getUserSessionCount();
    std::size_t getResourceSessionCount();

    // --- admin server: installed by the service before its start; without
    // one the three calls do nothing.
    void setAdminServerHost(std::shared_ptr<AdminServerHost> host);
    void startAdminServer();
    void beginAdminServerStop();
    void stopAdminServer();

protected:
    AppContextTsGateway();

    // Posts the service message to one virtual connection's processing
    // thread (its dispatcher's sendAdminMessage). Called under
    // connectionsMutex for every registry entry, in key order.
    virtual void postServiceMessage(const std::wstring& cookie, const std::shared_ptr<VirtualConnection>& connection);

    void srvThread(std::uint16_t port, std::string certificateDirectory);
    void runIoService(boost::asio::io_context& io);
    // The I/O service of the next accepted connection: the context's own
    // and the further ones in turn.
    boost::asio::io_context& pickConnectionIo();
    // Takes over each connection the listener accepted: its connector carries
    // it through the handshake, the authentication and the channel dispatch.
    virtual void acceptConnection(const std::shared_ptr<HttpsConnection>& connection);

private:
    void armServiceMessageTimerOnIoThread(std::uint64_t arming);
    // Before the first save over a file read only in part: keeps it.
    void keepFileReadInPart(const std::filesystem::path& path);
    // The sections of the configuration file, read by loadConfig under
    // configMutex.
    void readServerKeys(ConfigReader& reader, const WTree& tree);
    void readConsentBlock(ConfigReader& reader, const WTree& tree);
    bool readServiceMessageBlock(ConfigReader& reader, const WTree& tree);
    // Under configMutex.
    void assignConsentSettings(const ConsentSettings& settings);
    void assignServiceMessageSettings(const ServiceMessageSettings& settings);
    std::vector<std::shared_ptr<VirtualConnection>> registryEntries();

protected:
    // --- locks
    std::mutex configMutex;
    std::mutex logSetupMutex;
    std::mutex connectionsMutex;
    std::mutex sessionsMutex;

    // --- id counters (configMutex)
    std::uint32_t assocGroupCounter = 0;
    std::uint32_t nextTunnelId = 1;
    // --- connection limit and active tunnels (configMutex)
    std::int32_t maxConnections = 30;
    std::list<std::uint32_t> activeTunnels;
    // The configuration file whose load left something unread, until the
    // first save has kept it (configMutex).
    std::optional<std::filesystem::path> readInPart;

    // An I/O service whose pending work can be dropped before it is
    // destroyed: a pending completion on one service may own a connection
    // whose socket belongs to another, so every service is shut down
    // before any is destroyed.
    class IoService : public boost::asio::io_context {
    public:
        using boost::asio::io_context::io_context;
        using boost::asio::execution_context::shutdown;
    };
    // The further I/O services of the connections, one per further I/O
    // thread (KWQ_IO_THREADS, else the cores): a connection stays on the
    // thread of its service, so that its reads, writes and completions do
    // not hop between threads. Made once with the context, so that the
    // connections outlive a stop of the server.
    std::vector<std::unique_ptr<IoService>> connectionIoServices;
    std::atomic<std::size_t> nextConnectionIo{0};
    IoService ioService;
    // The registry's posted calls and timers, one at a time whatever number
    // of threads runs the I/O service.
    boost::asio::strand<boost::asio::io_context::executor_type> registryStrand{boost::asio::make_strand(ioService)};

    // --- registry (connectionsMutex) and sessions (sessionsMutex)
    std::map<std::wstring, std::shared_ptr<VirtualConnection>> virtualConnections;
    std::map<std::wstring, std::list<std::uint32_t>> userSessions;
    std::map<std::wstring, std::list<std::uint32_t>> resourceSessions;

    // --- admin server: set and used by the service's start and stop only
    std::shared_ptr<AdminServerHost> adminServerHost;

    // --- HTTPS server (startMutex guards startReady and startResult)
    boost::thread* serverThread = nullptr;
    std::int32_t port = 443;
    std::atomic<HttpsServer*> httpsServer{nullptr};  // written by the server thread only
    std::atomic<std::uint16_t> listeningPort{0};     // the listener's bound port; 0 without one
    // Counts the listeners built; a pause or resume posted for one listener
    // is dropped when it runs after that listener was replaced.
    std::atomic<std::uint64_t> listenerGeneration{0};
    std::atomic<ServerStatus> serverStatus{STOPPED};
    std::mutex serverControlMutex;  // one of the four server controls at a time
    std::mutex startMutex;
    std::condition_variable startCondition;
    bool startReady = false;
    std::int32_t startResult = 0;

    // --- policies (configMutex)
    ConnectionPolicyList connectionPolicies;
    ResourcePolicyList resourcePolicies;
    std::int32_t capUidCounter = 0;
    std::int32_t rapUidCounter = 0;

    // --- consent and service message (configMutex)
    bool consentEnabled = false;
    bool consentForced = false;
    std::wstring consentMessage;
    bool serviceMessageEnabled = false;
    std::wstring serviceMessage;
    std::uint32_t serviceMessageID = 0;
    boost::posix_time::ptime serviceMessageStart;
    boost::posix_time::ptime serviceMessageEnd;
    // Whether the file keeps a block's settings while it is disabled: once
    // they were set (setMessageConfig) or read so from the file. A first
    // start's defaults, and a file that holds only a disabled block's
    // enabled element, are written as they were.
    bool consentSettingsKept = false;
    bool serviceMessageSettingsKept = false;
    boost::asio::deadline_timer serviceMessageTimer;  // used on the I/O thread only
    std::atomic<std::uint64_t> serviceMessageArming{0};  // the latest arming; only it delivers

    // --- TLS settings (configMutex)
    std::wstring cipher;
    bool enableTLSv1 = false;
    bool enableTLSv1_1 = true;
    bool enableTLSv1_2 = true;
    bool enableTLSv1_3 = true;

    // --- virtual connections dropped on an I/O thread are closed here; its
    // thread runs from the context's construction and is stopped first
    // thing at its destruction, while everything the closing uses exists.
    ConnectionReaper reaper;

    // --- accepted connections whose channel is not yet handed over
    // (connectionsMutex): those not authenticated yet in their places, and
    // those authenticated, oldest first.
    StrangerPlaces strangers{kStrangerPlaces};
    std::list<std::shared_ptr<RpcConnector>> pendingConnectors;
    LogThrottle strangerEvictionLog{std::chrono::seconds(1)};  // connectionsMutex
    std::chrono::milliseconds secondChannelTimeout{30000};
    // From the first channel to an admitted tunnel: half the connection
    // timeout that CONN/A3 and CONN/C2 announce (120 s). A client that
    // means to use its connection asks for its tunnel at once.
    std::chrono::milliseconds tunnelAdmissionTimeout{60000};
    // The deadlines and bounds of every accepted connection.
    HttpsConnectionLimits connectionLimits;
    // Threads that run the I/O service: one per core (at most 16).
    unsigned ioThreadCount = 1;
    // OUT channel recycling: after 1000 MiB on one channel; 20 s watchdog.
    std::atomic<std::uint32_t> recycleThreshold{0x3E800000};
    std::atomic<std::int64_t> recycleWatchdogMs{20000};
    std::atomic<std::int64_t> inPauseLimitMs{60000};
    // The deadlines of the tunnels' host connections: written by the
    // constructor only, but for the write's, which a test may change.
    HostDeadlines hostDeadlines;
    std::atomic<std::int64_t> hostWriteMs{HostDeadlines().write.count()};
    // The threads that resolve the tunnels' host names (HostResolverPool).
    HostResolverPool hostResolverPool;

    // --- install directory cache: written once in the constructor
    std::optional<std::wstring> installDir;
};

}  // namespace kwq
