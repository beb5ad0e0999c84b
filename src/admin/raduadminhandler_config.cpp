// The administration methods for the authorisation policies, the HTTPS port
// and connection limit, the consent and service-message settings, and the
// configuration file.
#include "admin/configforms.h"
#include "admin/adminconnection.h"
#include "admin/raduadminhandler.h"
#include "appcontext/appcontexttsgw.h"
#include "common/log.h"

namespace kwq {

namespace {

KWQ_LOGGER("AdminIF")

const ResourcePolicy* findByUid(const ResourcePolicyList& list, std::int32_t uid) {
    // Returns the first record with the given uid, or null when there is none. With duplicate uids
    // in the context's list, the earlier record wins.
    for (const auto& record : list)
        if (record->uid == uid) return record.get();
    return nullptr;
}

}  // namespace

void RADUAdminHandler::getServerPolicy(kwqgateway::ServerPolicies& result) {
    requireLogon();
    // Both lists come from one getPolicyLists call, and each record goes out through toWire in the
    // list's order.
    const auto [connections, resources] = context_.getPolicyLists();
    // Resetting first keeps a reused struct from carrying entries of an earlier answer.
    result = kwqgateway::ServerPolicies();
    for (const auto& record : connections) result.ConnectionAuthorization.push_back(toWire(*record));
    for (const auto& record : resources) result.ResourceAuthorization.push_back(toWire(*record));
}

void RADUAdminHandler::setServerPolicy(const kwqgateway::ServerPolicies& policies) {
    requireLogon();
    ConnectionPolicyList connections;
    // Every policy is converted before either merge. A fromWire that raises on a bad field ends
    // the call with the context unchanged.
    for (const auto& policy : policies.ConnectionAuthorization) connections.push_back(fromWire(policy));
    // The addresses a resource policy holds now: a tool that sends back the
    // form it read keeps them.
    const ResourcePolicyList kept = context_.getResourcePolicies();
    ResourcePolicyList resources;
    // A uid the context does not hold yet passes null, so its addresses are all read from the
    // wire.
    for (const auto& policy : policies.ResourceAuthorization)
        resources.push_back(fromWire(policy, findByUid(kept, policy.uid)));

    // Connection policies merge before resource policies. The log line counts the policies as
    // sent, not as held after the merge.
    context_.mergeConnectionPolicies(std::move(connections));
    context_.mergeResourcePolicies(std::move(resources));
    LOG4CPLUS_INFO(logger(), "policies set by " << session_->peer() << ": " << policies.ConnectionAuthorization.size()
                                                << " connection and " << policies.ResourceAuthorization.size()
                                                << " resource authorisation policies (not saved yet)");
}

std::int32_t RADUAdminHandler::getNextCapUID() {
    requireLogon();
    return context_.getNextCapUID();
}

std::int32_t RADUAdminHandler::getNextRapUID() {
    requireLogon();
    return context_.getNextRapUID();
}

void RADUAdminHandler::saveConfig() {
    requireLogon();
    const auto path = context_.getConfigPath();
    // If saveConfig raises, the log line below is skipped, so only a completed save is logged.
    context_.saveConfig(path);
    LOG4CPLUS_INFO(logger(), "configuration saved to " << path.string() << " for " << session_->peer());
}

void RADUAdminHandler::getServerConfig(kwqgateway::ServerConfig& result) {
    requireLogon();
    // toWire sends both values as their low 16 bits, so a port of 40000 arrives at the tool as
    // -25536.
    result = toWire(ServerSettings{context_.getPort(), context_.getMaxConnections()});
}

void RADUAdminHandler::saveServerConfig(const kwqgateway::ServerConfig& config) {
    requireLogon();
    // fromWire raises before anything is set. A wire port of -1 stays -1 after sign extension and
    // is refused, as is a limit of 0.
    const ServerSettings settings = fromWire(config);
    // The running HTTPS server keeps its port until it is started again.
    context_.setPort(settings.port);
    context_.setMaxConnections(settings.maxConnections);
    LOG4CPLUS_INFO(logger(), "port " << settings.port << " and connection limit " << settings.maxConnections
                                     << " set by " << session_->peer());
    // This goes through the public saveConfig, which checks the logon again and writes the whole
    // file, including policies set earlier and not yet saved.
    saveConfig();
}

void RADUAdminHandler::getMessageConfig(kwqgateway::MessageConfig& result) {
    requireLogon();
    result = toWire(MessageSettings{context_.getConsentSettings(), context_.getServiceMessageSettings()});
}

void RADUAdminHandler::setMessageConfig(const kwqgateway::MessageConfig& config) {
    requireLogon();
    // Both settings are checked whole here, so a bad time or text leaves the old consent and
    // service message in place.
    const MessageSettings settings = fromWire(config);
    context_.setMessageSettings(settings.consent, settings.serviceMessage);
    // A start in the past hands the message to the open tunnels at once.
    context_.armServiceMessageTimer();
    LOG4CPLUS_INFO(logger(), "consent and service message settings set by " << session_->peer()
                                                                            << " (service message "
                                                                            << (settings.serviceMessage.enabled
                                                                                    ? "enabled"
                                                                                    : "disabled")
                                                                            << ", id " << settings.serviceMessage.id
                                                                            << ")");
    // A save that raises here leaves the new settings in memory, already applied.
    saveConfig();
}

}  // namespace kwq
