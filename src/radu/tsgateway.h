// The per-tunnel object of a virtual connection: the tunnel record, the
// tunnel's context handle, the connection to the remote desktop host and
// the TsProxy operations (MS-TSGU 3.1.4) that the dispatcher calls with
// decoded parameters. Each operation returns its 32-bit result (an HRESULT
// of MS-TSGU or a Windows error number as MS-TSGU uses them).
#pragma once

#include <array>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/random_generator.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/baseexception.h"
#include "common/logthrottle.h"
#include "radu/hostconnection.h"
#include "radu/policymatch.h"
#include "radu/tunnelinfo.h"
#include "radu/tunnelservices.h"
#include "radu/wire/operations.h"
#include "radu/wire/sendtoserver.h"

namespace kwq {

// MS-TSGU results the operations and the dispatcher use.
constexpr std::uint32_t E_PROXY_INTERNALERROR = 0x800759D8;
constexpr std::uint32_t E_PROXY_RAP_ACCESSDENIED = 0x800759DA;
constexpr std::uint32_t E_PROXY_NAP_ACCESSDENIED = 0x800759DB;
constexpr std::uint32_t E_PROXY_MAXCONNECTIONSREACHED = 0x800759E6;
constexpr std::uint32_t E_PROXY_CAPABILITYMISMATCH = 0x800759E9;
// The gateway ended the connection (an administrator's disconnect, the
// service stop): the final result of the receive pipe, and the answer to
// every later call that would use the tunnel.
constexpr std::uint32_t E_PROXY_CONNECTIONABORTED = 0x000004D4;
// Windows numbers as MS-TSGU uses them.
constexpr std::uint32_t ERROR_ACCESS_DENIED_RESULT = 5;  // a call out of order or malformed
constexpr std::uint32_t E_PROXY_TS_CONNECTFAILED_CODE = 23005;  // HRESULT_CODE(E_PROXY_TS_CONNECTFAILED)
constexpr std::uint32_t E_PROXY_NOTSUPPORTED_CODE = 23016;      // HRESULT_CODE(E_PROXY_NOTSUPPORTED)

// Capabilities of MS-TSGU's NAP capability.
constexpr std::uint32_t TSG_NAP_CAPABILITY_QUAR_SOH = 0x1;
constexpr std::uint32_t TSG_MESSAGING_CAP_CONSENT_SIGN = 0x4;
constexpr std::uint32_t TSG_MESSAGING_CAP_SERVICE_MSG = 0x8;

// The bytes a host read takes at most: one receive-pipe PDU's worth.
constexpr std::size_t kHostReadSize = 4000;

// ERROR_NO_DATA: a tunnel call answered later, not now.
constexpr std::uint32_t kNoMessageNow = 232;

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
    // Procedure id 1 registers for service messages (0 with the message when
    // one is due, else kNoMessageNow: the call is answered later), 2 ends
    // the registration (kNoMessageNow); refused with 5 for a tunnel that
    // was never admitted, a reauthentication, or another id.
    std::uint32_t ProxyMakeTunnelCall(std::uint32_t procId, std::optional<tsproxy::TsgPacket>& response);
    // The message for a pending call of a registered tunnel, when one is
    // due and not empty (0), else kNoMessageNow.
    std::uint32_t GetAdminMessage(std::optional<tsproxy::TsgPacket>& response);
    std::uint32_t CreateChannel(const tsproxy::EndpointInfo& endpoint);
    std::uint32_t SetupReceivePipe();
    std::uint32_t SendToServer(const tsproxy::SendToServerRequest& request);
    std::uint32_t ProxyCloseChannel();
    std::uint32_t ProxyCloseTunnel();

    // Ends host I/O that the processing thread may be waiting in (resolve,
    // connect, write), from any thread; the operation then fails at once.
    void cancelHostOperations();
    // The gateway ends the tunnel (an administrator's disconnect, the
    // service stop), from any thread: torn down for good, host waits end
    // at once and the host sees its connection shut down; the read loop
    // then ends quietly. The descriptor itself is released by
    // releaseHostConnection on the processing thread.
    void endByGateway();
    // Closes the host connection of an ended tunnel (processing thread).
    void releaseHostConnection();

    // The account whose connections these are: the tunnel's lines are held
    // to its rate. Set before the tunnel's threads run; a tunnel without
    // it is a peer of its own.
    void setLogPeer(const std::shared_ptr<PeerLogThrottle>& account);

    // Completion of a host read, on the receiving thread: hands the bytes to
    // hostDataReceived and reads on; at the end of the host connection it
    // stops the receiving service and, unless the client had closed the
    // channel, raises ReceiveException.
    void handle_readyReadRDP(const boost::system::error_code& error, std::size_t bytes);

    // Every chunk read from the host (at most kHostReadSize bytes), on the
    // receiving thread; the receive pipe writes it to the client before the
    // next read starts.
    boost::signals2::signal<void(const std::uint8_t*, std::size_t)> hostDataReceived;

    TunnelServices& services() { return services_; }

    TunnelInfo tunnelInfo;
    std::array<std::uint8_t, 16> cookie{};

private:
    using Socket = boost::asio::ip::tcp::socket;

    std::optional<tsproxy::TsgPacket> serviceMessagePacket(bool withEmptyText);
    // Service messages (processing thread only).
    bool registeredForMessages_ = false;
    std::uint32_t lastServiceMessageId_ = 0;

    // ---- creation and authorisation
    void fillQuarEncResponse(tsproxy::QuarEncResponse& response, std::uint32_t negotiated);

    // ---- channel and relay
    // A requested name that the resource policies let the tunnel connect.
    struct GrantedHost {
        std::wstring name;
        std::string text;  // as the resolver takes it
        ResourceGrant grant;
        std::vector<HostEndpoint> endpoints;  // the addresses that may be connected
        bool resolved = false;
    };
    using TimePoint = std::chrono::steady_clock::time_point;
    // Names not judged by `until` are not granted.
    std::vector<GrantedHost> grantHosts(const std::vector<std::wstring>& names, std::uint32_t port, TimePoint until);
    // Connects the granted hosts' addresses in order, each attempt on a
    // fresh socket, until one answers.
    // The host that answered (its requested name), or none.
    std::optional<std::wstring> connectHost(std::vector<GrantedHost>& hosts, std::uint32_t port, TimePoint until);
    // Makes a connected descriptor the host connection, read on the
    // receiving service.
    std::error_code adoptHostConnection(UniqueFd& fd, const HostEndpoint& endpoint);
    // Closes the host connection: shut down at once; the descriptor is
    // closed on the thread that reads it when a read loop runs.
    void closeHostConnection();
    void armHostRead();

    TunnelServices& services_;
    boost::asio::io_context& processingIo_;
    boost::asio::io_context& receivingIo_;
    boost::uuids::random_generator randomGenerator_;
    HostCancel hostCancel_;
    // The lines the client can cause call after call (refused calls); a
    // CreateChannel's lines, one for each name it asks for and more when
    // it repeats; and those that come once or a few times a tunnel, held
    // to the account's rate only.
    PeerLogThrottle peerLines_;
    PeerLogThrottle channelLines_{std::chrono::seconds(1),
                                  tsproxy::kMaxResourceNames + tsproxy::kMaxAlternateResourceNames + 1};
    std::shared_ptr<PeerLogThrottle> account_ =
        std::make_shared<PeerLogThrottle>(std::chrono::seconds(1), PeerLogThrottles::kAccountBurst);

    // The host connection, made and replaced on the processing thread; its
    // descriptor is written to there (SendToServer), read on the receiving
    // thread.
    std::shared_ptr<Socket> hostSocket_;
    // hostFd_ is written under hostFdMutex_ (read without it on the
    // processing thread), so that endByGateway shuts down a live
    // descriptor: a descriptor leaves hostFd_ before it is closed.
    std::mutex hostFdMutex_;
    int hostFd_ = -1;
    bool connected_ = false;
    // A read loop was started on hostSocket_; from then on only the
    // receiving thread touches the socket object.
    bool readStarted_ = false;
    std::shared_ptr<Socket> readSocket_;  // the socket of the read loop
    std::array<std::uint8_t, kHostReadSize> readBuffer_{};
};

// The GUID whose text form equals that of a UUID given in its RFC 4122 byte
// order: Data1, Data2 and Data3 read big-endian, Data4 as it stands.
tsproxy::Guid uuidToGuid(const std::array<std::uint8_t, 16>& uuid);

// Removes a tunnel's id from the active tunnels and from the user and the
// resource sessions (the entries of its first resource name and port).
void removeTunnelEntries(TunnelServices& services, const TunnelInfo& info);

}  // namespace kwq
