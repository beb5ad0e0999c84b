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

class TunnelInfo {
public:
    std::uint32_t serverCapabilities = 0x1 | 0x8;
    bool consentForced = false;
    std::atomic<std::uint32_t> tunnelId{0};
    bool reauthentication = false;
    std::uint32_t negotiatedCapabilities = 0;
    std::atomic<bool> authorized{false};
    std::atomic<TunnelState> state{TunnelState::INITIAL};
    // The active-tunnel and session entries were removed already.
    std::atomic<bool> statisticsRemoved{false};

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
