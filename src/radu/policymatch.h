// How the authorisation policies judge a tunnel: the connection policies
// admit a user from a client address, the resource policies a requested
// host and port. Pure functions over the policy records; the one thing they
// cannot know, what a host name resolves to, is handed in.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/policy.h"
#include "radu/wire/answertypes.h"

namespace kwq {

// Whether some entry of `policyGroups` names one of `groupNames`: whole
// DOMAIN\name texts compared without regard to case (BUILTIN\Users matches
// builtin\users, never Users). An empty list matches nobody.
bool groupsMatch(const std::vector<std::wstring>& policyGroups, const std::vector<std::wstring>& groupNames);

// The connection policies in the order they are tried: policyOrder
// ascending; policies of equal order keep their list order.
ConnectionPolicyList inEvaluationOrder(ConnectionPolicyList policies);

// The first policy, in evaluation order, that admits the user: enabled, one
// of its groups is one of the user's, and its computer groups are empty or
// one of its ranges holds the client's address. Null when none does.
std::shared_ptr<ConnectionPolicy> findConnectionPolicy(const ConnectionPolicyList& policies,
                                                       const std::vector<std::wstring>& groupNames,
                                                       const std::wstring& clientAddress);

// The device redirection a policy grants (a set bit of the custom options
// disables that device class: 0 drives, 1 clipboard, 2 printers, 3 ports,
// 4 plug and play devices).
tsproxy::RedirectionFlags redirectionFlags(const ConnectionPolicy& policy);

// Whether a port list ("3389;3390") holds `port`; an empty list holds every
// port. Each part counts by its leading decimal number.
bool portListAllows(const std::wstring& portList, std::uint32_t port);

// A requested host name as the policies and the resolver see it: one byte
// per UTF-16 unit, white space stripped at both ends; empty (no host, so
// refused) when the name holds a character outside ASCII.
std::string resourceNameText(const std::wstring& name);

// What the resource policies grant one requested name for a user and a port.
struct ResourceGrant {
    // The name itself is allowed (equal to an entry, or a policy open to
    // every host): every address it resolves to may be connected.
    bool byName = false;
    // Otherwise only the addresses it resolves to that lie in one of these
    // ranges.
    std::vector<std::wstring> ranges;

    bool needsAddresses() const { return !byName && !ranges.empty(); }
};

// The grant of the enabled policies whose groups match the user and whose
// port list holds the port; each name is judged on its own.
ResourceGrant resourceGrant(const ResourcePolicyList& policies, const std::vector<std::wstring>& groupNames,
                            std::uint32_t port, const std::wstring& name);

// The addresses a grant lets the tunnel connect, in the resolver's order.
std::vector<boost::asio::ip::tcp::endpoint> grantedEndpoints(
    const ResourceGrant& grant, const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

}  // namespace kwq
