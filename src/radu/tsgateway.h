// The per-tunnel object of a virtual connection: the tunnel record, the
// tunnel's context handle, the connection to the remote desktop host and
// the TsProxy operations (MS-TSGU 3.1.4) that the dispatcher calls with
// decoded parameters. Each operation returns its 32-bit result (an HRESULT
// of MS-TSGU or a Windows error number as MS-TSGU uses them).
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>
#include <cstdint>
#include <optional>

#include "common/baseexception.h"
#include "radu/tunnelinfo.h"
#include "radu/tunnelservices.h"
#include "radu/wire/operations.h"
#include "radu/wire/sendtoserver.h"

namespace kwq {

// MS-TSGU results the operations and the dispatcher use.
constexpr std::uint32_t E_PROXY_INTERNALERROR = 0x800759D8;

class TSGateway : public boost::signals2::trackable {
public:
    // Raised when the host connection ends while the channel is open.
    class ReceiveException : public BaseException {
    public:
        using BaseException::BaseException;
        const wchar_t* name() const noexcept override { return L"ReceiveException"; }
    };

    TSGateway(TunnelServices& services, boost::asio::io_context& processingIo, boost::asio::io_context& receivingIo);
    // Removes the tunnel's active-tunnel and session entries when it has an id.
    ~TSGateway();
    TSGateway(const TSGateway&) = delete;
    TSGateway& operator=(const TSGateway&) = delete;

    // ---- the TsProxy operations, on the processing thread
    // A response packet left empty means the answer carries none.
    std::uint32_t CreateTunnel(const tsproxy::TsgPacket& request, std::optional<tsproxy::TsgPacket>& response,
                               tsproxy::ContextHandle& tunnelContext, std::uint32_t& tunnelId);
    std::uint32_t AuthorizeTunnel(const tsproxy::TsgPacket& request, std::optional<tsproxy::TsgPacket>& response);
    std::uint32_t ProxyMakeTunnelCall(std::uint32_t procId, std::optional<tsproxy::TsgPacket>& response);
    std::uint32_t CreateChannel(const tsproxy::EndpointInfo& endpoint);
    std::uint32_t SetupReceivePipe();
    std::uint32_t SendToServer(const tsproxy::SendToServerRequest& request);
    std::uint32_t ProxyCloseChannel();
    std::uint32_t ProxyCloseTunnel();

    // Ends host I/O that the processing thread may be waiting in (resolve,
    // connect, write), from any thread; the operation then fails at once.
    void cancelHostOperations();

    // Every chunk read from the host (at most 4000 bytes), on the receiving
    // thread; the receive pipe writes it to the client.
    boost::signals2::signal<void(const std::uint8_t*, std::size_t)> hostDataReceived;

    TunnelServices& services() { return services_; }

    TunnelInfo tunnelInfo;
    std::array<std::uint8_t, 16> cookie{};

private:
    TunnelServices& services_;
    boost::asio::io_context& processingIo_;
    boost::asio::io_context& receivingIo_;
};

// Removes a tunnel's id from the active tunnels and from the user and the
// resource sessions (the entries of its first resource name and port).
void removeTunnelEntries(TunnelServices& services, const TunnelInfo& info);

}  // namespace kwq
