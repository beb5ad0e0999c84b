#include "radu/tsgateway.h"

#include "appcontext/appcontexttsgw.h"

namespace kwq {

TSGateway::TSGateway(boost::asio::io_context& processingIo, boost::asio::io_context& receivingIo)
    : processingIo_(processingIo), receivingIo_(receivingIo) {
    const auto consent = AppContextTsGateway::getInstance().getConsentSettings();
    tunnelInfo.serverCapabilities = 0x1 | 0x8 | (consent.enabled ? 0x4 : 0);
    tunnelInfo.consentForced = consent.forced;
}

TSGateway::~TSGateway() {
    if (tunnelInfo.tunnelId.load() != 0) removeTunnelEntries(tunnelInfo);
}

void removeTunnelEntries(const TunnelInfo& info) {
    auto& context = AppContextTsGateway::getInstance();
    const auto id = info.tunnelId.load();
    const auto texts = info.texts();
    context.removeActiveTunnel(id);
    context.removeUserSession(texts.userName, id);
    if (!texts.resourceNames.empty()) context.removeResourceSession(texts.resourceNames.front(), texts.port, id);
}

}  // namespace kwq
