// The TsProxy operations of a tunnel. They arrive with the tunnel's
// creation, authorisation, channels and relay; until then each answers
// with an internal error.
#include "radu/tsgateway.h"

namespace kwq {

std::uint32_t TSGateway::CreateTunnel(const tsproxy::TsgPacket&, std::optional<tsproxy::TsgPacket>&,
                                      tsproxy::ContextHandle&, std::uint32_t&) {
    return E_PROXY_INTERNALERROR;
}

std::uint32_t TSGateway::AuthorizeTunnel(const tsproxy::TsgPacket&, std::optional<tsproxy::TsgPacket>&) {
    return E_PROXY_INTERNALERROR;
}

std::uint32_t TSGateway::ProxyMakeTunnelCall(std::uint32_t, std::optional<tsproxy::TsgPacket>&) {
    return E_PROXY_INTERNALERROR;
}

std::uint32_t TSGateway::CreateChannel(const tsproxy::EndpointInfo&) { return E_PROXY_INTERNALERROR; }

std::uint32_t TSGateway::SetupReceivePipe() { return E_PROXY_INTERNALERROR; }

std::uint32_t TSGateway::SendToServer(const tsproxy::SendToServerRequest&) { return E_PROXY_INTERNALERROR; }

std::uint32_t TSGateway::ProxyCloseChannel() { return E_PROXY_INTERNALERROR; }

std::uint32_t TSGateway::ProxyCloseTunnel() { return E_PROXY_INTERNALERROR; }

}  // namespace kwq

namespace kwq {

void TSGateway::cancelHostOperations() {}

}  // namespace kwq
