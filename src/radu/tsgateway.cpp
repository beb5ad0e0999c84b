#include "radu/tsgateway.h"

namespace kwq {

TSGateway::TSGateway(TunnelServices& services, boost::asio::io_context& processingIo,
                     boost::asio::io_context& receivingIo)
    : services_(services), processingIo_(processingIo), receivingIo_(receivingIo) {
    const auto consent = services_.getConsentSettings();
    tunnelInfo.serverCapabilities = 0x1 | 0x8 | (consent.enabled ? 0x4 : 0);
    tunnelInfo.consentForced = consent.forced;
}

TSGateway::~TSGateway() {
    if (tunnelInfo.tunnelId.load() != 0) removeTunnelEntries(services_, tunnelInfo);
}

void removeTunnelEntries(TunnelServices& services, const TunnelInfo& info) {
    const auto id = info.tunnelId.load();
    const auto texts = info.texts();
    services.removeActiveTunnel(id);
    services.removeUserSession(texts.userName, id);
    if (!texts.resourceNames.empty()) services.removeResourceSession(texts.resourceNames.front(), texts.port, id);
}

}  // namespace kwq
