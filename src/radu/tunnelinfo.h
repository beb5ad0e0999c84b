// The record of one virtual connection's tunnel: its state, id and
// capabilities, who the client is and what it asked for, and its times.
//
// The record is shared by several threads: the HTTPS server thread (user and
// group names, client address), the processing thread (the operations), the
// receiving thread (state at the end of the host connection), administration
// threads (session snapshot, disconnects) and the service stop. Numbers and
// flags are atomic; the texts, lists and times are kept under `mutex` and
// read as whole copies.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kwq {

enum class TunnelState : std::uint32_t {
    INITIAL = 1,          // no tunnel created yet
    CREATED = 2,          // CreateTunnel succeeded
    AUTHORIZED = 3,       // AuthorizeTunnel admitted the user (also after a resource refusal)
    CHANNEL_CREATED = 4,  // a channel to the host is connected
    PIPE_RUNNING = 5,     // the receive pipe runs
    TORN_DOWN = 6,        // ended abnormally, aborted or disconnected
    CHANNEL_CLOSED = 7,   // the client closed the channel; also a connection-policy refusal
    TUNNEL_CLOSED = 8,    // the client closed the tunnel; also a refused CreateTunnel
};

// The texts of the record, copied whole.
struct TunnelTexts {
    std::wstring userName;                   // DOMAIN\name
    std::vector<std::wstring> groupNames;    // DOMAIN\name each
    std::wstring clientAddress;              // ::ffff:a.b.c.d for IPv4 clients
    std::vector<std::wstring> resourceNames; // the first one is the target
    std::uint32_t port = 0;
    boost::posix_time::ptime startTime;        // not-a-date-time until set
    boost::posix_time::ptime lastRequestTime;  // not-a-date-time until set
};

// Whether a tunnel may go from `from` to `to`. The steps forward are taken
// one at a time (1 to 2, 2 to 3, 3 to 3 again after a refused channel, 3 to
// 4, 4 to 5); the ends (6 torn down, 7 channel closed, 8 tunnel closed) may
// come from any state. So a tunnel that has ended, by its client or by the
// gateway, never goes back to a state that relays.
constexpr bool isAllowedTransition(TunnelState from, TunnelState to) {
    switch (to) {
        case TunnelState::INITIAL: return false;
        case TunnelState::CREATED: return from == TunnelState::INITIAL;
        case TunnelState::AUTHORIZED: return from == TunnelState::CREATED || from == TunnelState::AUTHORIZED;
        case TunnelState::CHANNEL_CREATED: return from == TunnelState::AUTHORIZED;
        case TunnelState::PIPE_RUNNING: return from == TunnelState::CHANNEL_CREATED;
        case TunnelState::TORN_DOWN:
        case TunnelState::CHANNEL_CLOSED:
        case TunnelState::TUNNEL_CLOSED: return true;
    }
    return false;
}

class TunnelInfo {
public:
    std::uint32_t serverCapabilities = 0x1 | 0x8;
    bool consentForced = false;
    std::atomic<std::uint32_t> tunnelId{0};
    bool reauthentication = false;
    std::uint32_t negotiatedCapabilities = 0;
    std::atomic<bool> authorized{false};
    // Read by anyone; changed only through moveTo and endByGateway.
    std::atomic<TunnelState> state{TunnelState::INITIAL};
    // The gateway ended the tunnel (an administrator's disconnect, the
    // service stop): it stays torn down, and every later call that would
    // use it is refused.
    std::atomic<bool> endedByGateway{false};
    // The active-tunnel and session entries were removed already.
    std::atomic<bool> statisticsRemoved{false};

    // Moves the state to `to` when that is an allowed step from the state
    // it has at that moment (one atomic step, whichever thread races it);
    // false when it is not.
    bool moveTo(TunnelState to) {
        TunnelState from = state.load();
        while (isAllowedTransition(from, to))
            if (state.compare_exchange_weak(from, to)) return true;
        return false;
    }
    // Like moveTo, but only from `from`.
    bool moveFrom(TunnelState from, TunnelState to) {
        return isAllowedTransition(from, to) && state.compare_exchange_strong(from, to);
    }
    // The gateway ends the tunnel: torn down for good. An operation under
    // way that has not taken its step forward yet finds it gone; one whose
    // step came first has made its entries before, which the gateway's
    // removal that follows takes away.
    void endByGateway() {
        endedByGateway = true;
        state = TunnelState::TORN_DOWN;
    }
    // The end of the tunnel by the gateway is final.
    bool ended() const { return endedByGateway.load(); }

    TunnelTexts texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::wstring userName() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_.userName;
    }
    void setIdentity(std::wstring userName, std::vector<std::wstring> groupNames) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.userName = std::move(userName);
        texts_.groupNames = std::move(groupNames);
    }
    void setClientAddress(std::wstring address) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.clientAddress = std::move(address);
    }
    void setResource(std::vector<std::wstring> names, std::uint32_t port) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.resourceNames = std::move(names);
        texts_.port = port;
    }
    void setStartTime(boost::posix_time::ptime time) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.startTime = time;
    }
    void setLastRequestTime(boost::posix_time::ptime time) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.lastRequestTime = time;
    }

private:
    mutable std::mutex mutex_;
    TunnelTexts texts_;
};

}  // namespace kwq
