#include "service/kwqgatewayservice.h"

#include <openssl/crypto.h>

#include "appcontext/appcontexttsgw.h"
#include "connection/httpsconnection.h"
#include "common/log.h"
#include "common/textconv.h"
#include "platform/accounts/accounts.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/messagetable.h"

namespace kwq {

namespace {
constexpr std::uint32_t kStartFailed = 1;

// A store that cannot be read is named at every start, with its reason
// (the store reports that itself). It holds NT hashes, which log on like
// passwords: a store that its group or others can read is named too.
void warnAboutAccountStore() {
    if (!platform::AccountStore::machine()->readable()) return;
    const auto warning = platform::accountFileModeWarning(platform::AccountStore::machineFile());
    if (!warning) return;
    LOG4CPLUS_WARN(getLogger("Accounts"), *warning);
    platform::reportWarningEvent(platform::kCategoryGeneral, *warning);
}

// A resource policy without computers and ports lets its groups reach
// every host and port the gateway itself can reach, the internal network
// included. That is the default, so it is named at every start.
void warnAboutOpenResourcePolicies(AppContextTsGateway& context) {
    for (const auto& policy : context.getPolicyLists().second) {
        if (!policy->enabled || !policy->computerIPs.empty() || !policy->portList.empty()) continue;
        const std::string warning = "The resource policy \"" + toUtf8(policy->policyName) +
                                    "\" admits its groups to every host and every port the gateway can reach; "
                                    "list the allowed hosts in its computerIPs and ports in its portList to narrow it";
        LOG4CPLUS_WARN(getLogger("RADU"), warning);
        platform::reportWarningEvent(platform::kCategoryGeneral, warning);
    }
}

}  // namespace

KwqGatewayService::KwqGatewayService(AdminServerFactory adminServerFactory)
    : ServiceBase(L"kwqgateway", L"Veldmark KWQ Gateway"),
      adminServerFactory_(std::move(adminServerFactory)),
      memoryReturner_(BlockPool::program()) {}
KwqGatewayService::~KwqGatewayService() = default;

std::uint32_t KwqGatewayService::onStart(int, wchar_t**) {
    // A stop control that arrives during the start waits for it; one that
    // came before it leaves nothing to start.
    std::lock_guard<std::recursive_mutex> lock(lifecycleMutex_);
    if (stopped_) return kStartFailed;
    reportStartPending();
    log4cplus::getNDC().push("main");
    auto& context = AppContextTsGateway::getInstance();
    context.init();
    platform::EventLogWriter events(L"KWQGateway");
    warnAboutAccountStore();
    warnAboutOpenResourcePolicies(context);
    context.hostResolvers().start();

    if (!context.ensureCertificate()) {
        startFailure_ = "no usable server certificate Server.pem in " + context.getCertificateDir();
        setExitCode(kStartFailed);
        stopService();
        return kStartFailed;
    }
    if (adminServerFactory_) context.setAdminServerHost(adminServerFactory_(context));
    context.startAdminServer();
    reportStartPending();
    if (context.startServer() == ServerStatus::STOPPED) {
        startFailure_ = "the HTTPS server did not start on port " + std::to_string(context.getPort());
        setExitCode(kStartFailed);
        stopService();
        return kStartFailed;
    }
    memoryReturner_.start();
    reportRunning();
    events.reportEvent(platform::kEventSuccess, platform::kCategoryServiceStatus, platform::kMsgServiceStarted, {});
    return 0;
}

std::uint32_t KwqGatewayService::stopService() {
    std::lock_guard<std::recursive_mutex> lock(lifecycleMutex_);
    if (stopped_) return 0;
    stopped_ = true;
    reportStopPending();
    auto& context = AppContextTsGateway::getInstance();
    // No administrator restarts what the stop takes down.
    context.beginAdminServerStop();
    context.abortAllTunnels();
    context.closeAllVirtualConnections();
    context.stopServer();
    // Channels that arrived while the server thread still ran are closed too.
    context.closeAllVirtualConnections();
    // No tunnel is left to wait for a lookup.
    context.hostResolvers().stop();
    context.stopAdminServer();
    memoryReturner_.stop();
    reportStopPending();
    log4cplus::getNDC().remove();
    OPENSSL_thread_stop();
    {
        platform::EventLogWriter events(L"KWQGateway");
        events.reportEvent(platform::kEventSuccess, platform::kCategoryServiceStatus, platform::kMsgServiceStopped, {});
    }
    reportStopped();
    return 0;
}

}  // namespace kwq
