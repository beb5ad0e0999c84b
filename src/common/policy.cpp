/*
 * Turns well-known group types into account names, parses the enumerator texts of the policy
 * enums, and builds the two default policies. The defaults name their groups through
 * wellKnownSidAccountName, so a type it has no case for would add an empty group name.
 */
#include "common/policy.h"

#include <stdexcept>

#include "common/textconv.h"

namespace kwq {

std::wstring wellKnownSidAccountName(std::uint32_t type) {
    // The machine's account store names the built-in groups BUILTIN\name.
    switch (type) {
        case WinBuiltinUsersSid:
            return L"BUILTIN\\Users";
        case WinBuiltinAdministratorsSid:
            return L"BUILTIN\\Administrators";
        default:
            return std::wstring();
    }
}

namespace {

// Only the exact texts "1", "2" and "3" match, so " 1", "01" or "" give 0. Both parsers take 0 as
// failure, which works because neither enum has a 0 enumerator.
int enumeratorFromText(const std::wstring& text) {
    if (text == L"1") return 1;
    if (text == L"2") return 2;
    if (text == L"3") return 3;
    return 0;
}

}  // namespace

DeviceRedirection deviceRedirectionFromString(const std::wstring& text) {
    int value = enumeratorFromText(text);
    if (value == 0) {
        // narrow16 keeps only the low byte of each UTF-16 unit, so a non-Latin-1 character shows
        // garbled in the message, but the message can always be built.
        throw std::runtime_error("Unable to convert given string to kwqgateway::DeviceRedirection enum (" +
                                 narrow16(text) + ")");
    }
    return static_cast<DeviceRedirection>(value);
}

AuthenticationMethodes authenticationMethodesFromString(const std::wstring& text) {
    int value = enumeratorFromText(text);
    if (value == 0) {
        throw std::runtime_error("Unable to convert given string to kwqgateway::AuthenticationMethodes enum (" +
                                 narrow16(text) + ")");
    }
    return static_cast<AuthenticationMethodes>(value);
}

std::shared_ptr<ConnectionPolicy> defaultConnectionPolicy() {
    auto policy = std::make_shared<ConnectionPolicy>();
    // uid 1 and the order 1 make this the first and only record of a fresh list; a later merge by
    // uid 1 replaces it.
    policy->uid = 1;
    policy->policyName = L"Allow Users";
    policy->policyOrder = 1;
    policy->enabled = true;
    policy->methodes = AuthenticationMethodes::BOTH;
    // Both groups come from the switch above, so neither name is empty.
    policy->userGroups.push_back(wellKnownSidAccountName(WinBuiltinUsersSid));
    policy->userGroups.push_back(wellKnownSidAccountName(WinBuiltinAdministratorsSid));
    policy->redirection = DeviceRedirection::ENABLED;
    policy->customDeviceOptions = 0;
    return policy;
}

std::shared_ptr<ResourcePolicy> defaultResourcePolicy() {
    auto policy = std::make_shared<ResourcePolicy>();
    policy->uid = 1;
    policy->policyName = L"Allow Users";
    policy->policyDescription = L"Allow all Users";
    policy->enabled = true;
    policy->userGroups.push_back(wellKnownSidAccountName(WinBuiltinUsersSid));
    policy->userGroups.push_back(wellKnownSidAccountName(WinBuiltinAdministratorsSid));
    return policy;
}

}  // namespace kwq
