// The registry of virtual connections and the connectors that wait for
// their channel.
#include "appcontext/appcontexttsgw.h"

namespace kwq {

void AppContextTsGateway::abortAllTunnels() {}

void AppContextTsGateway::closeAllVirtualConnections() {
    std::list<std::shared_ptr<RpcConnector>> connectors;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connectors.swap(pendingConnectors);
    }
}

}  // namespace kwq
