// The context's authorisation policy lists: copies for readers, merges by
// uid from the administration interface, the uid counters.
#include "appcontext/appcontexttsgw.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kwq {

ConnectionPolicyList AppContextTsGateway::getConnectionPolicies() {
    std::lock_guard<std::mutex> guard(configMutex);
    return connectionPolicies;
}

ResourcePolicyList AppContextTsGateway::getResourcePolicies() {
    std::lock_guard<std::mutex> guard(configMutex);
    return resourcePolicies;
}

std::pair<ConnectionPolicyList, ResourcePolicyList> AppContextTsGateway::getPolicyLists() {
    std::lock_guard<std::mutex> guard(configMutex);
    return {connectionPolicies, resourcePolicies};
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

namespace {

// A new uid is above the counter and above every uid in the list: the
// default policies of a first start and policies set with uids of a
// client's choosing are never matched by a new policy's uid.
template <typename Policy>
std::int32_t nextUid(std::int32_t& counter, const std::vector<std::shared_ptr<Policy>>& list) {
    for (const auto& record : list) counter = std::max(counter, record->uid);
    if (counter == std::numeric_limits<std::int32_t>::max()) throw std::runtime_error("No policy uid is left.");
    return ++counter;
}

}  // namespace

std::int32_t AppContextTsGateway::getNextCapUID() {
    std::lock_guard<std::mutex> guard(configMutex);
    return nextUid(capUidCounter, connectionPolicies);
}

std::int32_t AppContextTsGateway::getNextRapUID() {
    std::lock_guard<std::mutex> guard(configMutex);
    return nextUid(rapUidCounter, resourcePolicies);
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
