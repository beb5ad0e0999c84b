/*
 * Decides what the authorisation policies allow. Connection policies are tried in `policyOrder`,
 * and the first enabled one whose user groups match and whose address ranges hold the client wins.
 * Resource policies produce a `ResourceGrant`: either the requested name itself is allowed, or
 * only the resolved addresses that fall inside collected ranges, which `grantedEndpoints` then
 * filters. Wide texts are narrowed only after characters outside ASCII are replaced or refused, so
 * a wide character cannot pass as an unrelated ASCII byte.
 */
#include "radu/policymatch.h"

#include <algorithm>
#include <cctype>

#include "common/textconv.h"
#include "radu/addressrange.h"

namespace kwq {
namespace {

// The cast to unsigned lets a negative option value shift without sign extension; options 0x0005
// set bits 0 and 2.
bool lowBit(std::int16_t options, int bit) { return ((static_cast<std::uint16_t>(options) >> bit) & 1) != 0; }

// The number a text starts with, as a C integer conversion reads it (0
// without digits); values beyond 32 bits saturate and so match no port.
std::int64_t leadingNumber(const std::string& text) {
    // " +3389x" reads as 3389 and "-1" as -1, which equals no unsigned port; "99999999999" stops
    // at 0x100000000, one past every 32-bit port.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 0xFFFFFFFFll) value = 0x100000000ll;
    }
    return negative ? -value : value;
}

// The text with every character outside ASCII as '?': narrowed, such a
// character would read as the digit, sign or space of its low byte (U+0133
// as '3').
std::string asciiOnly(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out.push_back(static_cast<std::uint32_t>(c) <= 0x7F ? static_cast<char>(c) : '?');
    return out;
}

bool equalsIgnoreCaseNarrow(const std::string& a, const std::string& b) {
    // Texts of different length never match, so no prefix can pass as the whole name.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Every pair is compared; an empty list on either side returns false.
bool groupsMatch(const std::vector<std::wstring>& policyGroups, const std::vector<std::wstring>& groupNames) {
    for (const auto& entry : policyGroups)
        for (const auto& group : groupNames)
            if (equalsIgnoreCase(entry, group)) return true;
    return false;
}

ConnectionPolicyList inEvaluationOrder(ConnectionPolicyList policies) {
    // Null entries are removed before sorting so the comparator never dereferences one;
    // stable_sort keeps list order among equal `policyOrder` values.
    policies.erase(std::remove(policies.begin(), policies.end(), nullptr), policies.end());
    std::stable_sort(policies.begin(), policies.end(),
                     [](const auto& a, const auto& b) { return a->policyOrder < b->policyOrder; });
    return policies;
}

std::shared_ptr<ConnectionPolicy> findConnectionPolicy(const ConnectionPolicyList& policies,
                                                       const std::vector<std::wstring>& groupNames,
                                                       const std::wstring& clientAddress) {
    // Sorts a copy on each call, so the caller's list order is unchanged.
    for (const auto& policy : inEvaluationOrder(policies)) {
        if (!policy->enabled || !groupsMatch(policy->userGroups, groupNames)) continue;
        const auto& ranges = policy->computerGroups;
        // A policy with no computer groups admits any client address.
        if (ranges.empty() || std::any_of(ranges.begin(), ranges.end(), [&](const std::wstring& range) {
                return isInAddressRange(clientAddress, range);
            }))
            return policy;
    }
    return nullptr;
}

tsproxy::RedirectionFlags redirectionFlags(const ConnectionPolicy& policy) {
    tsproxy::RedirectionFlags flags;
    switch (policy.redirection) {
        case DeviceRedirection::ENABLED:
            flags.enableAllRedirections = 1;
            break;
        case DeviceRedirection::CUSTOM: {
            // Only bits 0 to 4 are read; higher bits of the options are ignored.
            const auto options = policy.customDeviceOptions;
            flags.driveRedirectionDisabled = lowBit(options, 0);
            flags.clipboardRedirectionDisabled = lowBit(options, 1);
            flags.printerRedirectionDisabled = lowBit(options, 2);
            flags.portRedirectionDisabled = lowBit(options, 3);
            flags.pnpRedirectionDisabled = lowBit(options, 4);
            break;
        }
        default:  // DISABLEDEXSMARTCARD and any value that is no rule
            flags.disableAllRedirections = 1;
            flags.driveRedirectionDisabled = 1;
            flags.printerRedirectionDisabled = 1;
            flags.portRedirectionDisabled = 1;
            flags.clipboardRedirectionDisabled = 1;
            flags.pnpRedirectionDisabled = 1;
            break;
    }
    return flags;
}

bool portListAllows(const std::wstring& portList, std::uint32_t port) {
    if (portList.empty()) return true;
    std::size_t start = 0;
    while (true) {
        // When no ';' follows, `end` is npos and the substring runs to the end of the list.
        const auto end = portList.find(L';', start);
        // For "3389; 3390" and port 3390, the first part reads 3389; the second skips its leading
        // space and reads 3390, so the port is allowed.
        if (leadingNumber(asciiOnly(portList.substr(start, end - start))) == static_cast<std::int64_t>(port))
            return true;
        if (end == std::wstring::npos) return false;
        start = end + 1;
    }
}

std::string resourceNameText(const std::wstring& name) {
    // Narrowed, a character outside ASCII would stand for another one
    // (U+016C for 'l'): such a name is no host name here at all.
    if (std::any_of(name.begin(), name.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) > 0x7F; }))
        return {};
    const std::string text = narrow16(name);
    // A name made only of white space yields an empty text and is refused like a non-ASCII one.
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

ResourceGrant resourceGrant(const ResourcePolicyList& policies, const std::vector<std::wstring>& groupNames,
                            std::uint32_t port, const std::wstring& name) {
    ResourceGrant grant;
    const std::string wanted = resourceNameText(name);
    // An empty grant has `byName` false and no ranges, so `needsAddresses` is false and
    // `grantedEndpoints` returns nothing.
    if (wanted.empty()) return grant;  // no host to connect
    // Resource policies are taken in list order, not sorted, and null entries are skipped.
    for (const auto& policy : policies) {
        if (!policy || !policy->enabled || !groupsMatch(policy->userGroups, groupNames) ||
            !portListAllows(policy->portList, port))
            continue;
        if (policy->computerIPs.empty()) grant.byName = true;
        for (const auto& entry : policy->computerIPs) {
            // Entries are normalised the same way as the request; an entry that does not equal the
            // name counts only if it holds a '/', as a range, and any other entry is ignored.
            if (equalsIgnoreCaseNarrow(resourceNameText(entry), wanted))
                grant.byName = true;
            else if (entry.find(L'/') != std::wstring::npos)
                grant.ranges.push_back(entry);
        }
        // The loop stops at the first name match, but ranges collected from earlier matching
        // policies accumulate until then.
        if (grant.byName) break;
    }
    // The ranges are dropped once the name itself is granted, because every resolved address may
    // then be connected.
    if (grant.byName) grant.ranges.clear();
    return grant;
}

std::vector<boost::asio::ip::tcp::endpoint> grantedEndpoints(
    const ResourceGrant& grant, const std::vector<boost::asio::ip::tcp::endpoint>& resolved) {
    if (grant.byName) return resolved;
    std::vector<boost::asio::ip::tcp::endpoint> granted;
    for (const auto& endpoint : resolved) {
        // Each address is compared in its textual form against every collected range; endpoints
        // keep the resolver's order.
        const std::wstring text = fromUtf8(endpoint.address().to_string());
        if (std::any_of(grant.ranges.begin(), grant.ranges.end(),
                        [&](const std::wstring& range) { return isInAddressRange(text, range); }))
            granted.push_back(endpoint);
    }
    return granted;
}

}  // namespace kwq
