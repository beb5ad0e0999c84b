// The admin server's start and stop, handed to the server the service
// installed.
#include "appcontext/appcontexttsgw.h"

namespace kwq {

void AppContextTsGateway::setAdminServerHost(std::shared_ptr<AdminServerHost> host) {
    adminServerHost = std::move(host);
}

void AppContextTsGateway::startAdminServer() {
    if (adminServerHost) adminServerHost->start();
}

void AppContextTsGateway::beginAdminServerStop() {
    if (adminServerHost) adminServerHost->beginServiceStop();
}

void AppContextTsGateway::stopAdminServer() {
    if (adminServerHost) adminServerHost->stop();
}

}  // namespace kwq
