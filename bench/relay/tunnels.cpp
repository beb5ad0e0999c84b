/*
 * Opens timed tunnels through the gateway with a test client and counts what their receive pipes
 * deliver. openTunnel makes the client's calls in order and records each step's own duration. It
 * then hands a PipeProbe's handler to the receive pipe, so the client's reader thread calls the
 * probe for every pipe event while benchmark threads block in waitData or waitBytes on the probe's
 * condition variable. The byte count is an atomic read without the lock; the first-data flag, its
 * time and the end flag live under the mutex. percentile gives nearest-rank percentiles of timing
 * samples.
 */
#include "relay/tunnels.h"

#include <algorithm>
#include <cmath>

#include "relay/gatewayprocess.h"

namespace kwq::bench {

using testutil::PipeEvent;
using testutil::TsgClient;

testutil::PipeHandler PipeProbe::handler() {
    // The handler keeps a raw pointer to this probe, so the probe must outlive every call the
    // client's reader may still make.
    return [this](const PipeEvent& event) { onEvent(event); };
}

void PipeProbe::onEvent(const PipeEvent& event) {
    if (event.kind == PipeEvent::Kind::Data) {
        bytes_.fetch_add(event.data.size(), std::memory_order_relaxed);
        // Once the first data is recorded and no thread waits in waitBytes, later chunks only add
        // to the counter and skip the lock and the wake-up.
        if (data_ && byteWaiters_.load() == 0) return;  // only the reader thread sets data_
        std::lock_guard<std::mutex> lock(mutex_);
        if (data_) {
            changed_.notify_all();
            return;
        }
        data_ = true;
        firstData_ = Clock::now();
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool PipeProbe::waitData(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return data_ || ended_; });
    return data_;
}

bool PipeProbe::waitBytes(std::uint64_t atLeast, std::chrono::milliseconds limit) {
    // Counted before the lock is taken, so data events that arrive while this thread waits take
    // the locked path and notify it.
    ++byteWaiters_;
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = changed_.wait_for(lock, limit, [&] { return bytes() >= atLeast || ended_; }) && !ended_;
    --byteWaiters_;
    // A pipe that ended after bringing enough bytes still counts as success, because the count is
    // checked once more after the wait.
    return done || bytes() >= atLeast;
}

Clock::time_point PipeProbe::firstData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstData_;
}

TsgClient::Options clientOptions(unsigned short gatewayPort) {
    TsgClient::Options o;
    o.port = gatewayPort;
    o.user = GatewayMachine::kUser;
    o.domain = GatewayMachine::kDomain;
    o.password = GatewayMachine::kPassword;
    o.authLevel = TsgClient::kAuthLevelIntegrity;
    // FreeRDP tracks the gateway's receive window but never waits for it;
    // this client writes its IN channel under one lock, so a sender blocked
    // on a full socket would hold up its own flow-control acknowledgement.
    // It keeps to the window, as the protocol asks (MS-RPCH 3.2.2.5).
    o.respectInWindow = true;
    o.timeout = std::chrono::milliseconds(30000);
    // FreeRDP reads its answers on the thread that made the call.
    o.answerSpin = std::chrono::milliseconds(2);
    return o;
}

namespace {

double msSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// A call whose answer decoded with result 0; otherwise the tunnel's error says which.
bool callSucceeded(Tunnel& t, const char* what, const testutil::CallResult& r) {
    if (r.decoded && r.code() == 0) return true;
    t.error = std::string(what) + " failed (kind " + std::to_string(static_cast<int>(r.answer.kind)) + ", code " +
              std::to_string(r.code()) + ")";
    return false;
}

}  // namespace

Tunnel openTunnel(unsigned short gatewayPort, unsigned short hostPort, bool waitForData) {
    Tunnel t;
    // Heap-allocated so that moving the Tunnel out of this function and into vectors leaves the
    // address captured by the pipe handler unchanged.
    t.probe = std::make_unique<PipeProbe>();
    t.client = std::make_unique<TsgClient>(clientOptions(gatewayPort));
    TsgClient& c = *t.client;
    const auto start = Clock::now();
    auto mark = start;
    // Each step stores only the time since the previous mark. For example, marks at 0, 3 and 5 ms
    // give 3 and 2, not 3 and 5.
    auto step = [&](int i) {
        const auto now = Clock::now();
        t.stepMs[i] = msSince(mark, now);
        mark = now;
    };
    if (!c.connect()) {
        t.error = "connect: " + c.error();
        return t;
    }
    step(0);
    // Equal to the time since start, because mark still held start before step 0.
    t.vcMs = t.stepMs[0];
    if (!c.bind()) {
        t.error = "bind: " + c.error();
        return t;
    }
    step(1);
    if (!callSucceeded(t, "CreateTunnel", c.createTunnel())) return t;
    step(2);
    if (!callSucceeded(t, "AuthorizeTunnel", c.authorizeTunnel())) return t;
    step(3);
    if (!callSucceeded(t, "CreateChannel", c.createChannel({L"127.0.0.1"}, hostPort))) return t;
    step(4);
    if (c.setupReceivePipe(t.probe->handler()) == 0) {
        t.error = "SetupReceivePipe: " + c.error();
        return t;
    }
    if (waitForData) {
        if (!t.probe->waitData(std::chrono::seconds(30))) {
            t.error = "no pipe data";
            return t;
        }
        t.readyMs = msSince(start, t.probe->firstData());
        // Without waitForData, readyMs and stepMs[5] stay 0.
        t.stepMs[5] = msSince(mark, t.probe->firstData());
    }
    return t;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank: with 10 values and q 0.95, rank is ceil(9.5) = 10, so index 9 (the largest); q
    // 0 gives rank 0, clamped to index 0.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace kwq::bench
