// What the transport needs of the place that keeps the virtual connections:
// the registry by cookie, the connectors that wait for their channel, the
// calls posted to the registry's own executor, and the services a tunnel
// uses. The application context implements it; the connectors and virtual
// connections it creates get it passed in.
#pragma once

#include <array>
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace kwq {

class RpcConnector;
class TunnelServices;
class VirtualConnection;

class VirtualConnectionRegistry {
public:
    using Cookie = std::array<std::uint8_t, 16>;

    // The connection of the cookie, created (with `ownerSid` as its owner)
    // when it is unknown; never empty.
    virtual std::shared_ptr<VirtualConnection> getOrCreateVirtualConnection(const Cookie& cookie,
                                                                            const std::wstring& ownerSid) = 0;
    virtual std::shared_ptr<VirtualConnection> findVirtualConnection(const Cookie& cookie) = 0;
    // Takes the entry out and closes the connection.
    virtual void closeVirtualConnection(const Cookie& cookie) = 0;
    // The same, run later on the registry's executor.
    virtual void postCloseVirtualConnection(const Cookie& cookie) = 0;
    // Takes the entry of `cookie` out later, on the registry's executor,
    // when it is still `which` (a new connection under a reused cookie stays).
    virtual void postRemoveVirtualConnection(const Cookie& cookie, const VirtualConnection* which) = 0;

    // An accepted connection's connector, kept until its channel is handed
    // over; until its connection authenticates it holds one of a bounded
    // number of places, and a newcomer may take the place of the oldest.
    virtual void addPendingConnector(const std::shared_ptr<RpcConnector>& connector) = 0;
    // The connector's connection authenticated: it no longer counts against
    // the places of connections that have not.
    virtual void connectorAuthenticated(const std::shared_ptr<RpcConnector>& connector) = 0;
    virtual void removeConnector(std::shared_ptr<RpcConnector> connector) = 0;

    // A new association group id for a bind (1, 2, ... over the process).
    virtual std::uint32_t nextAssociationGroupId() = 0;
    // Where the registry's timers and posted calls run.
    virtual boost::asio::any_io_executor registryExecutor() = 0;
    // Whether the caller is a thread of the gateway's I/O service (which
    // must never wait for a connection's threads).
    virtual bool onIoThread() = 0;
    virtual TunnelServices& tunnelServices() = 0;

    // OUT channel recycling: it starts once more than this many bytes went
    // out on one OUT channel, and a recycling that makes no progress for the
    // watchdog's time ends the virtual connection.
    virtual std::uint32_t outChannelRecycleThreshold() = 0;
    virtual std::chrono::milliseconds recycleWatchdogTime() = 0;
    // How long the IN channel of a virtual connection may stay paused (its
    // client sent beyond the gateway's receive window and the gateway holds
    // all it takes of it) before the virtual connection ends.
    virtual std::chrono::milliseconds inChannelPauseLimit() { return std::chrono::seconds(60); }

protected:
    ~VirtualConnectionRegistry() = default;
};

}  // namespace kwq
