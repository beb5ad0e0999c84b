// The registry of virtual connections and the connectors that wait for
// their channel.
//
// Entries are looked up and changed under connectionsMutex. Closing a
// virtual connection joins its worker threads, so the close steps and the
// release of the registry's reference run after the lock is let go: no join
// ever happens while the lock is held.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

#include "appcontext/appcontexttsgw.h"
#include "common/baseexception.h"
#include "common/log.h"
#include "common/logtext.h"
#include "common/logthrottle.h"
#include "platform/accounts/accounts.h"
#include "rpc/rpcconnector.h"
#include "rpc/virtualconnection.h"

namespace kwq {

namespace {

KWQ_LOGGER("appcontext")

// The abort steps: the tunnel is torn down for good, its host connection
// shut down, its entries go and its receive pipe ends; every later call
// on it is refused. The connection itself stays open.
void abortTunnel(VirtualConnection& connection) {
    try {
        connection.rpcProxy.packer().endByGateway();
    } catch (const std::exception& e) {
        // A failed abort of one tunnel does not keep the others from theirs
        // (the tunnel's release is posted all the same).
        LOG4CPLUS_WARN(logger(), "Ending a tunnel: " << toUtf8(exceptionText(e)));
    } catch (...) {
        LOG4CPLUS_WARN(logger(), "Ending a tunnel failed");
    }
}

void closeQuietly(VirtualConnection& connection) {
    try {
        connection.close();
    } catch (...) {
        // The entry is erased all the same.
    }
}

}  // namespace

std::wstring AppContextTsGateway::cookieToString(const std::array<std::uint8_t, 16>& cookie) {
    return guidToString(cookie.data());
}

std::wstring AppContextTsGateway::formatHex(std::uint32_t value, int width) { return toHexString(value, width); }

std::shared_ptr<VirtualConnection> AppContextTsGateway::getOrCreateVirtualConnection(
    const std::array<std::uint8_t, 16>& cookie, const std::wstring& ownerSid) {
    const auto key = cookieToString(cookie);
    const auto account = PeerLogThrottles::account(ownerSid);
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto found = virtualConnections.find(key);
    if (found != virtualConnections.end()) {
        KWQ_LOG_PEER_LINE(*account, INFO, logger(), "Got Virtual Connection");
        return found->second;
    }
    KWQ_LOG_PEER_LINE(*account, TRACE, logger(), "creating virtual channel with cookie: " << toUtf8(key));
    // Whoever lets go of it last (a delivery on one of its channels may end
    // after the registry let go): its destruction joins its threads, so one
    // that comes on an I/O thread runs on the reaper's thread instead.
    std::shared_ptr<VirtualConnection> connection(
        new VirtualConnection(cookie, ownerSid, *this), [this](VirtualConnection* released) {
            std::unique_ptr<VirtualConnection> owned(released);
            if (!onIoThread()) return;
            try {
                reaper.add(std::shared_ptr<VirtualConnection>(std::move(owned)));
            } catch (...) {
                // No room to hand it over: destroyed here after all.
            }
        });
    virtualConnections.emplace(key, connection);
    connection->armSecondChannelDeadline(secondChannelTimeout);
    connection->armAdmissionDeadline(tunnelAdmissionTimeout);
    return connection;
}

std::shared_ptr<VirtualConnection> AppContextTsGateway::findVirtualConnection(
    const std::array<std::uint8_t, 16>& cookie) {
    std::shared_ptr<VirtualConnection> connection;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        auto found = virtualConnections.find(cookieToString(cookie));
        if (found == virtualConnections.end()) return nullptr;
        connection = found->second;
    }
    const auto account = PeerLogThrottles::account(connection->ownerSid());
    KWQ_LOG_PEER_LINE(*account, INFO, logger(), "Got Virtual Connection");
    return connection;
}

void AppContextTsGateway::removeVirtualConnection(const std::array<std::uint8_t, 16>& cookie) {
    std::shared_ptr<VirtualConnection> removed;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        auto found = virtualConnections.find(cookieToString(cookie));
        if (found == virtualConnections.end()) return;
        removed = std::move(found->second);
        virtualConnections.erase(found);
    }
    // `removed` may be the last owner: the destruction joins outside the
    // lock, and never on an I/O thread.
    if (onIoThread()) reaper.add(std::move(removed));
}

void AppContextTsGateway::closeVirtualConnection(const std::array<std::uint8_t, 16>& cookie) {
    std::shared_ptr<VirtualConnection> closed;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        auto found = virtualConnections.find(cookieToString(cookie));
        if (found == virtualConnections.end()) return;
        closed = std::move(found->second);
        virtualConnections.erase(found);
    }
    if (onIoThread()) {
        // What does not wait happens now; the joins on the reaper's thread.
        closed->beginClose();
        reaper.add(std::move(closed));
        return;
    }
    closeQuietly(*closed);
}

void AppContextTsGateway::postCloseVirtualConnection(const std::array<std::uint8_t, 16>& cookie) {
    boost::asio::post(registryStrand, [this, cookie] { closeVirtualConnection(cookie); });
}

void AppContextTsGateway::postRemoveVirtualConnection(const std::array<std::uint8_t, 16>& cookie,
                                                      const VirtualConnection* which) {
    boost::asio::post(registryStrand, [this, cookie, which] {
        std::shared_ptr<VirtualConnection> removed;
        {
            std::lock_guard<std::mutex> lock(connectionsMutex);
            auto found = virtualConnections.find(cookieToString(cookie));
            // A new connection that took the cookie meanwhile stays.
            if (found == virtualConnections.end() || found->second.get() != which) return;
            removed = std::move(found->second);
            virtualConnections.erase(found);
        }
        // `removed` may be the last owner: the destruction joins outside the lock.
    });
}

void AppContextTsGateway::closeAllVirtualConnections() {
    std::map<std::wstring, std::shared_ptr<VirtualConnection>> closed;
    std::list<std::shared_ptr<RpcConnector>> connectors;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        closed.swap(virtualConnections);
        connectors.swap(pendingConnectors);
        for (auto& connector : strangers.takeAll()) connectors.push_back(std::move(connector));
    }
    for (auto& entry : closed) closeQuietly(*entry.second);
    // Connections handed to the reaper before are closed too.
    reaper.drain();
    // The connectors are dropped here; their connections end with the
    // server thread's stop.
}

std::vector<std::shared_ptr<VirtualConnection>> AppContextTsGateway::registryEntries() {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    std::vector<std::shared_ptr<VirtualConnection>> entries;
    entries.reserve(virtualConnections.size());
    for (auto& entry : virtualConnections) entries.push_back(entry.second);
    return entries;
}

void AppContextTsGateway::abortAllTunnels() {
    for (auto& connection : registryEntries()) abortTunnel(*connection);
}

// The cookie is compared exactly with each connection's cookie text.
void AppContextTsGateway::disconnectSession(const std::wstring& cookieText) {
    std::shared_ptr<VirtualConnection> match;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto& entry : virtualConnections) {
            if (guidToString(entry.second->cookie.data()) == cookieText) {
                match = entry.second;
                break;
            }
        }
    }
    if (!match) {
        LOG4CPLUS_WARN(logger(), "disconnectSession: the connection cookie \"" << loggedText(cookieText)
                                                                            << "\" matches no open tunnel; nothing "
                                                                               "was ended");
        return;
    }
    abortTunnel(*match);
}

// The name may take any form a logon accepts for the account (the name
// alone, ".\name", the computer's or the domain's name in any case); it is
// compared with each tunnel's DOMAIN\name as the account store compares
// names.
void AppContextTsGateway::disconnectUser(const std::wstring& userName) {
    auto accounts = platform::AccountStore::machine();
    const auto wanted = accounts->accountKey(userName);
    std::vector<std::shared_ptr<VirtualConnection>> matches;
    if (wanted) {
        for (auto& connection : registryEntries()) {
            const std::wstring user = connection->rpcProxy.tunnelRecord().userName();
            if (!user.empty() && accounts->accountKey(user) == wanted) matches.push_back(connection);
        }
    }
    if (matches.empty()) {
        LOG4CPLUS_WARN(logger(), "disconnectUser: the name " << loggedText(userName)
                                                              << " matches no open tunnel; nothing was ended");
        return;
    }
    // Every tunnel of the user ends, not only one of them.
    for (auto& connection : matches) abortTunnel(*connection);
    LOG4CPLUS_INFO(logger(), "disconnectUser: ended " << matches.size() << " tunnel(s) of the account "
                                                      << loggedText(userName));
}

std::vector<SessionInfo> AppContextTsGateway::getSessionSnapshot() {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    std::vector<SessionInfo> sessions;
    sessions.reserve(virtualConnections.size());
    for (auto& entry : virtualConnections) sessions.push_back(entry.second->makeSessionInfo());
    return sessions;
}

void AppContextTsGateway::addPendingConnector(const std::shared_ptr<RpcConnector>& connector) {
    std::optional<StrangerPlaces::GivenWay> givenWay;
    std::size_t places = 0;
    std::size_t heldBack = 0;
    bool log = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        givenWay = strangers.add(connector);
        places = strangers.places();
        if (givenWay) log = strangerEvictionLog.allow(LogThrottle::Clock::now(), heldBack);
    }
    if (!givenWay) return;
    if (log) {
        std::string why;
        switch (givenWay->reason) {
            case StrangerPlaces::Reason::Closing: why = "which was closing"; break;
            case StrangerPlaces::Reason::Silent: why = "whose peer has sent nothing"; break;
            case StrangerPlaces::Reason::Stalled: {
                const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(givenWay->sinceStep);
                why = "whose last step was " + std::to_string(since.count()) + " ms ago";
                break;
            }
        }
        LOG4CPLUS_WARN(logger(), "All " << places
                                        << " places of connections that have not authenticated are taken: closing "
                                           "one of the "
                                        << givenWay->groupHeld << " held by "
                                        << (givenWay->group.empty() ? std::string("unknown addresses") : givenWay->group)
                                        << (givenWay->crowd ? " (the most held by one address)" : "") << ", " << why
                                        << (heldBack > 0 ? " (" + std::to_string(heldBack) + " more since the last such line)"
                                                         : std::string()));
    }
    if (givenWay->connector->connection) givenWay->connector->connection->abort();
    // The connector is destroyed outside the lock when this was its last owner.
}

void AppContextTsGateway::connectorAuthenticated(const std::shared_ptr<RpcConnector>& connector) {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (strangers.remove(connector)) pendingConnectors.push_back(connector);
}

void AppContextTsGateway::removeConnector(std::shared_ptr<RpcConnector> connector) {
    std::list<std::shared_ptr<RpcConnector>> removed;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        strangers.remove(connector);
        for (auto it = pendingConnectors.begin(); it != pendingConnectors.end();) {
            auto next = std::next(it);
            if (*it == connector) removed.splice(removed.end(), pendingConnectors, it);
            it = next;
        }
    }
    // The connector is destroyed outside the lock when this was its last
    // owner (`connector` is the caller's copy, let go after the lock).
}

void AppContextTsGateway::shedOldestPendingConnections(std::size_t count) {
    std::vector<std::shared_ptr<RpcConnector>> shed;
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        // Those that have not authenticated first, as they give way to a
        // newcomer; then the authenticated ones, the oldest first.
        shed = strangers.takeForRoom(count);
        while (shed.size() < count && !pendingConnectors.empty()) {
            shed.push_back(std::move(pendingConnectors.front()));
            pendingConnectors.pop_front();
        }
        waiting = strangers.size() + pendingConnectors.size();
    }
    if (!shed.empty()) {
        LOG4CPLUS_WARN(logger(), "Few descriptors left: closing the " << shed.size()
                                                                       << " connections that are no channel yet and "
                                                                          "give way first ("
                                                                       << waiting << " still waiting)");
        for (auto& connector : shed)
            if (connector->connection) connector->connection->abort();
    }
    if (shed.size() < count) shedOldestUnadmittedConnections((count - shed.size() + 1) / 2);
}

void AppContextTsGateway::shedOldestUnadmittedConnections(std::size_t count) {
    std::vector<std::shared_ptr<VirtualConnection>> unadmitted;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto& entry : virtualConnections)
            if (!entry.second->hasAdmittedTunnel()) unadmitted.push_back(entry.second);
    }
    if (unadmitted.empty()) return;
    const std::size_t shed = std::min(count, unadmitted.size());
    std::partial_sort(unadmitted.begin(), unadmitted.begin() + static_cast<std::ptrdiff_t>(shed), unadmitted.end(),
                      [](const auto& a, const auto& b) { return a->createdAt < b->createdAt; });
    LOG4CPLUS_WARN(logger(), "Few descriptors left: closing the " << shed << " oldest virtual connections without an "
                                                                          "admitted tunnel ("
                                                                   << unadmitted.size() - shed << " left)");
    for (std::size_t i = 0; i < shed; ++i) closeVirtualConnection(unadmitted[i]->cookie);
}

std::size_t AppContextTsGateway::pendingConnectorCount() {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return strangers.size() + pendingConnectors.size();
}

std::size_t AppContextTsGateway::strangerCount() {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return strangers.size();
}

std::size_t AppContextTsGateway::virtualConnectionCount() {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return virtualConnections.size();
}

// --- session bookkeeping

namespace {

void addId(std::list<std::uint32_t>& ids, std::uint32_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void removeFromEntry(std::map<std::wstring, std::list<std::uint32_t>>& map, const std::wstring& key,
                     std::uint32_t id) {
    auto found = map.find(key);
    if (found == map.end()) return;
    found->second.remove(id);
    if (found->second.empty()) map.erase(found);
}

std::wstring resourceKey(const std::wstring& name, std::uint32_t port) { return name + std::to_wstring(port); }

}  // namespace

void AppContextTsGateway::addActiveTunnel(std::uint32_t tunnelId) {
    std::lock_guard<std::mutex> lock(configMutex);
    addId(activeTunnels, tunnelId);
}

void AppContextTsGateway::removeActiveTunnel(std::uint32_t tunnelId) {
    std::lock_guard<std::mutex> lock(configMutex);
    activeTunnels.remove(tunnelId);
}

void AppContextTsGateway::addUserSession(const std::wstring& userName, std::uint32_t tunnelId) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    addId(userSessions[userName], tunnelId);
}

void AppContextTsGateway::removeUserSession(const std::wstring& userName, std::uint32_t tunnelId) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    removeFromEntry(userSessions, userName, tunnelId);
}

void AppContextTsGateway::addResourceSession(const std::wstring& name, std::uint32_t port, std::uint32_t tunnelId) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    addId(resourceSessions[resourceKey(name, port)], tunnelId);
}

void AppContextTsGateway::removeResourceSession(const std::wstring& name, std::uint32_t port,
                                                std::uint32_t tunnelId) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    removeFromEntry(resourceSessions, resourceKey(name, port), tunnelId);
}

std::size_t AppContextTsGateway::getUserSessionCount() {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    return userSessions.size();
}

std::size_t AppContextTsGateway::getResourceSessionCount() {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    return resourceSessions.size();
}

std::uint32_t AppContextTsGateway::nextAssociationGroupId() {
    std::lock_guard<std::mutex> lock(configMutex);
    return ++assocGroupCounter;
}

}  // namespace kwq
