// The per-tunnel object of a virtual connection: the tunnel record and the
// connection's cookie. The TsProxy operations and the host connection join
// it with the tunnel protocol.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/signals2/trackable.hpp>
#include <cstdint>

#include "common/baseexception.h"
#include "radu/tunnelinfo.h"
#include "radu/tunnelservices.h"

namespace kwq {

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
