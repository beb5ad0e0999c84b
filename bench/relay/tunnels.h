// Tunnels of the load client for the relay benchmark: the whole road as
// FreeRDP speaks it (testutil::TsgClient) up to a running receive pipe,
// timed, with the pipe's bytes counted on the client's reader thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testutil/tsgclient.h"

namespace kwq::bench {

using Clock = std::chrono::steady_clock;

// What the receive pipe brought: bytes, the first data, its end.
class PipeProbe {
public:
    testutil::PipeHandler handler();
    // Waits for the first pipe data; false when the limit passed or the pipe ended first.
    bool waitData(std::chrono::milliseconds limit);
    // Waits until the pipe brought `atLeast` bytes in all; false when the
    // limit passed or the pipe ended first.
    bool waitBytes(std::uint64_t atLeast, std::chrono::milliseconds limit);
    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    Clock::time_point firstData() const;

private:
    void onEvent(const testutil::PipeEvent& event);

    std::atomic<std::uint64_t> bytes_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool data_ = false;
    bool ended_ = false;
    std::atomic<int> byteWaiters_{0};  // threads in waitBytes: each data event wakes them
    Clock::time_point firstData_{};
};

struct Tunnel {
    // Declared first, destroyed last: the client's reader calls into it.
    std::unique_ptr<PipeProbe> probe;
    std::unique_ptr<testutil::TsgClient> client;
    double vcMs = 0;     // TCP connect to CONN/C2 (connect() done)
    double readyMs = 0;  // TCP connect to the first pipe data (0 unless waited for)
    // Each step's own time: connect (to CONN/C2), bind, CreateTunnel,
    // AuthorizeTunnel, CreateChannel, SetupReceivePipe to the first data.
    static constexpr const char* kStepNames[6] = {"connect", "bind", "CreateTunnel", "AuthorizeTunnel",
                                                  "CreateChannel", "pipe"};
    double stepMs[6] = {};
    std::string error;   // empty when the tunnel is up
    bool ok() const { return error.empty(); }
};

// Client options of the bench account against the gateway on `port`, with
// FreeRDP's habit of not holding its IN writes to the gateway's window.
testutil::TsgClient::Options clientOptions(unsigned short gatewayPort);

// Connect, bind at the integrity level, CreateTunnel, AuthorizeTunnel,
// CreateChannel to 127.0.0.1:`hostPort`, SetupReceivePipe; with
// `waitForData` also until the first pipe data (a host that greets).
Tunnel openTunnel(unsigned short gatewayPort, unsigned short hostPort, bool waitForData);

// Percentiles of a sample (q in 0..1); 0 for an empty one.
double percentile(std::vector<double> values, double q);

}  // namespace kwq::bench
