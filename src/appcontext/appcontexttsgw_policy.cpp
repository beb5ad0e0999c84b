// The context's authorisation policy lists: copies for readers, merges by
// uid from the administration interface, the uid counters.
#include "appcontext/appcontexttsgw.h"

namespace kwq {

ConnectionPolicyList AppContextTsGateway::getConnectionPolicies() {
    std::lock_guard<std::mutex> guard(configMutex);
    return connectionPolicies;
}

ResourcePolicyList AppContextTsGateway::getResourcePolicies() {
    std::lock_guard<std::mutex> guard(configMutex);
    return resourcePolicies;
}

// A matched record is replaced by the new one at the same place, never
// changed, so a reader evaluating a copy sees the old record whole.
void AppContextTsGateway::mergeConnectionPolicies(ConnectionPolicyList newList) {
    std::lock_guard<std::mutex> guard(configMutex);
    connectionPolicies = mergePolicyLists(connectionPolicies, newList);
}

void AppContextTsGateway::mergeResourcePolicies(ResourcePolicyList newList) {
    std::lock_guard<std::mutex> guard(configMutex);
    resourcePolicies = mergePolicyLists(resourcePolicies, newList);
}

std::int32_t AppContextTsGateway::getNextCapUID() {
    std::lock_guard<std::mutex> guard(configMutex);
    return ++capUidCounter;
}

std::int32_t AppContextTsGateway::getNextRapUID() {
    std::lock_guard<std::mutex> guard(configMutex);
    return ++rapUidCounter;
}

std::int32_t AppContextTsGateway::getCapUidCounter() {
    std::lock_guard<std::mutex> guard(configMutex);
    return capUidCounter;
}

std::int32_t AppContextTsGateway::getRapUidCounter() {
    std::lock_guard<std::mutex> guard(configMutex);
    return rapUidCounter;
}

}  // namespace kwq
