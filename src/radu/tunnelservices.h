// What a tunnel needs of the gateway around it: the consent settings it
// announces, the authorisation policies, the tunnel ids and the connection
// limit, the session books in which an admitted tunnel is entered, the
// deadlines of the host connection, the host name resolvers, and the close of a failed virtual
// connection. The application context implements it and hands it to every
// virtual connection it creates.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "common/policy.h"
#include "radu/hostresolverpool.h"

namespace kwq {

struct ConsentSettings {
    bool enabled = false;
    bool forced = false;
    std::wstring message;
};

// How long the processing thread of a tunnel may wait for the remote
// desktop host; only that thread waits.
struct HostDeadlines {
    std::chrono::milliseconds resolve{10000};  // one name resolution
    std::chrono::milliseconds connect{15000};  // one connect attempt (per address)
    std::chrono::milliseconds write{30000};    // a write that makes no progress
    // A whole CreateChannel: every name's resolution and connect together.
    // Each step waits at most its own deadline and at most what is left of
    // this one; what has not answered by then is given up.
    std::chrono::milliseconds channel{30000};
};

class TunnelServices {
public:
    virtual ConsentSettings getConsentSettings() = 0;
    // The service message: whether one is due for a tunnel that has shown
    // message `lastId` (enabled, a higher id, within its time window), and
    // its text and id, read together.
    virtual bool isServiceMessageDue(std::uint32_t lastId) = 0;
    virtual std::pair<std::wstring, std::uint32_t> currentServiceMessage() = 0;

    // Copies of the policy lists; the records are shared and never changed
    // once published, so a copy is evaluated without a lock.
    virtual ConnectionPolicyList getConnectionPolicies() = 0;
    virtual ResourcePolicyList getResourcePolicies() = 0;

    // The next tunnel id of the process (the first is 1).
    virtual std::uint32_t takeNextTunnelId() = 0;
    // Whether the active tunnels fill the connection limit (a limit of 0 or
    // below is always full).
    virtual bool connectionLimitReached() = 0;
    // Enters the tunnel among the active tunnels unless the limit is
    // reached: the check and the entry are one step under one lock, so that
    // concurrent admissions never exceed the limit. A tunnel that is active
    // already is admitted without a second entry.
    virtual bool admitActiveTunnel(std::uint32_t tunnelId) = 0;

    // The session books: the active tunnels, and the tunnels of each user
    // and of each resource (name and port).
    virtual void removeActiveTunnel(std::uint32_t tunnelId) = 0;
    virtual void addUserSession(const std::wstring& userName, std::uint32_t tunnelId) = 0;
    virtual void removeUserSession(const std::wstring& userName, std::uint32_t tunnelId) = 0;
    virtual void addResourceSession(const std::wstring& name, std::uint32_t port, std::uint32_t tunnelId) = 0;
    virtual void removeResourceSession(const std::wstring& name, std::uint32_t port, std::uint32_t tunnelId) = 0;

    virtual HostDeadlines getHostDeadlines() = 0;
    // The resolvers of the host names, shared by every tunnel.
    virtual HostResolverPool& hostResolvers() = 0;

    // A failure of the tunnel: the virtual connection of `cookie` is closed
    // later, on the registry's own executor.
    virtual void postCloseVirtualConnection(const std::array<std::uint8_t, 16>& cookie) = 0;

protected:
    ~TunnelServices() = default;
};

}  // namespace kwq
