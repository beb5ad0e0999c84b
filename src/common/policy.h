// Connection and resource authorisation policy records, their enumeration
// texts, the default policies and the merge of a new list into a kept list.
//
// A record in a kept list is never changed once it is published: a merge
// replaces it by another record at the same place. A reader that holds a copy
// of a list therefore always sees whole records, old or new.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kwq {

// Allowed authentication methods of a connection policy (admin interface).
enum class AuthenticationMethodes : std::int32_t { PASSWORD = 1, SMARTCARD = 2, BOTH = 3 };

// Device redirection rule of a connection policy (admin interface).
enum class DeviceRedirection : std::int32_t { ENABLED = 1, DISABLEDEXSMARTCARD = 2, CUSTOM = 3 };

struct ConnectionPolicy {
    std::int32_t uid = 0;
    std::wstring policyName;
    std::int16_t policyOrder = 0;
    bool enabled = false;
    AuthenticationMethodes methodes = static_cast<AuthenticationMethodes>(0);
    std::vector<std::wstring> userGroups;
    std::vector<std::wstring> computerGroups;  // empty: any client computer
    DeviceRedirection redirection = static_cast<DeviceRedirection>(0);
    std::int16_t customDeviceOptions = 0;  // bits applied when redirection is CUSTOM
    std::int32_t mergeMark = 0;            // kept for the record layout; merges do not use it
};

struct ResourcePolicy {
    std::int32_t uid = 0;
    std::wstring policyName;
    std::wstring policyDescription;
    bool enabled = false;
    std::vector<std::wstring> userGroups;
    std::vector<std::wstring> computerIPs;
    std::wstring portList;
    std::int32_t mergeMark = 0;
};

using ConnectionPolicyList = std::vector<std::shared_ptr<ConnectionPolicy>>;
using ResourcePolicyList = std::vector<std::shared_ptr<ResourcePolicy>>;

// Well-known group types that the default policies name.
constexpr std::uint32_t WinBuiltinAdministratorsSid = 26;
constexpr std::uint32_t WinBuiltinUsersSid = 27;

// DOMAIN\name of a well-known group, or empty for a type this machine has no
// name for.
std::wstring wellKnownSidAccountName(std::uint32_t type);

// The exact texts "1", "2", "3"; anything else raises std::runtime_error.
DeviceRedirection deviceRedirectionFromString(const std::wstring& text);
AuthenticationMethodes authenticationMethodesFromString(const std::wstring& text);

// The policies a first start writes.
std::shared_ptr<ConnectionPolicy> defaultConnectionPolicy();
std::shared_ptr<ResourcePolicy> defaultResourcePolicy();

// Merges `incoming` into `kept` by uid: a record whose uid is already kept
// takes the place of the (first) kept one, a record with a new uid is appended,
// kept records whose uid is not in `incoming` are dropped. When `incoming`
// holds a uid twice the later record wins. Kept records are never modified.
template <typename Policy>
std::vector<std::shared_ptr<Policy>> mergePolicyLists(const std::vector<std::shared_ptr<Policy>>& kept,
                                                     const std::vector<std::shared_ptr<Policy>>& incoming) {
    std::vector<std::shared_ptr<Policy>> result = kept;
    std::vector<bool> marked(result.size(), false);
    for (const auto& record : incoming) {
        if (!record) continue;
        bool found = false;
        for (std::size_t i = 0; i < result.size(); ++i) {
            if (result[i]->uid == record->uid) {
                result[i] = record;
                marked[i] = true;
                found = true;
                break;
            }
        }
        if (!found) {
            result.push_back(record);
            marked.push_back(true);
        }
    }
    std::vector<std::shared_ptr<Policy>> merged;
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (marked[i]) merged.push_back(result[i]);
    }
    return merged;
}

}  // namespace kwq
