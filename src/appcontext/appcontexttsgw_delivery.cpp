// Delivery of the service message to one virtual connection. The virtual
// connection's processing service and dispatcher come with the registry of
// virtual connections; until a connection type provides them there is
// nothing to post to, and the delivery is only traced.
#include "appcontext/appcontexttsgw.h"
#include "common/log.h"

namespace kwq {

void AppContextTsGateway::postServiceMessage(const std::wstring& cookie,
                                             const std::shared_ptr<VirtualConnection>& connection) {
    static log4cplus::Logger logApp = getLogger("appcontext");
    LOG4CPLUS_TRACE(logApp, "service message due for virtual connection " << toUtf8(cookie));
}

}  // namespace kwq
