#include "radu/tsgateway.h"

namespace kwq {

TSGateway::TSGateway(TunnelServices& services, boost::asio::io_context& processingIo,
                     boost::asio::io_context& receivingIo)
    : services_(services), processingIo_(processingIo), receivingIo_(receivingIo) {
    const auto consent = services_.getConsentSettings();
    tunnelInfo.serverCapabilities = TSG_NAP_CAPABILITY_QUAR_SOH | TSG_MESSAGING_CAP_SERVICE_MSG |
                                    (consent.enabled ? TSG_MESSAGING_CAP_CONSENT_SIGN : 0);
    // Forced consent binds only while consent is on: a forced flag left
    // behind by a disabled consent would refuse every client (and is not
    // kept in the configuration file either).
    tunnelInfo.consentForced = consent.enabled && consent.forced;
}

void TSGateway::setLogPeer(const std::shared_ptr<PeerLogThrottle>& account) {
    account_ = account;
    peerLines_.setPeer(account);
    channelLines_.setPeer(account);
}

// The tunnel's threads are stopped by now: the host connection is closed
// here whoever read it.
TSGateway::~TSGateway() {
    if (tunnelInfo.tunnelId.load() != 0) removeTunnelEntries(services_, tunnelInfo);
    boost::system::error_code ignored;
    if (hostSocket_) hostSocket_->close(ignored);
    if (readSocket_) readSocket_->close(ignored);
}

void removeTunnelEntries(TunnelServices& services, const TunnelInfo& info) {
    const auto id = info.tunnelId.load();
    const auto texts = info.texts();
    services.removeActiveTunnel(id);
    services.removeUserSession(texts.userName, id);
    if (!texts.resourceNames.empty()) services.removeResourceSession(texts.resourceNames.front(), texts.port, id);
}

}  // namespace kwq
