// Delivery of the service message to one virtual connection: posted onto
// its processing thread, where the dispatcher answers a pending tunnel call
// with it (between two requests).
#include <boost/asio/post.hpp>

#include "appcontext/appcontexttsgw.h"
#include "common/log.h"
#include "rpc/virtualconnection.h"

namespace kwq {

void AppContextTsGateway::postServiceMessage(const std::wstring& cookie,
                                             const std::shared_ptr<VirtualConnection>& connection) {
    static log4cplus::Logger logApp = getLogger("appcontext");
    LOG4CPLUS_TRACE(logApp, "service message due for virtual connection " << toUtf8(cookie));
    // The posted call does not keep the connection alive.
    std::weak_ptr<VirtualConnection> weak = connection;
    boost::asio::post(*connection->processingIo, [weak] {
        if (const auto alive = weak.lock()) alive->rpcProxy.packer().sendAdminMessage();
    });
}

}  // namespace kwq
