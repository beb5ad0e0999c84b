// The tunnel call that carries service messages (MS-TSGU
// TsProxyMakeTunnelCall). It arrives with the service messages; until then
// it answers with an internal error.
#include "radu/tsgateway.h"

namespace kwq {

std::uint32_t TSGateway::ProxyMakeTunnelCall(std::uint32_t, std::optional<tsproxy::TsgPacket>&) {
    return E_PROXY_INTERNALERROR;
}

}  // namespace kwq
