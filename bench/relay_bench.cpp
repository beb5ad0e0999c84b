// The relay benchmark: the gateway program (the release build next to this
// one, as its own process) on loopback, a load client that speaks the
// whole road as FreeRDP does, and loopback TCP hosts in place of the desktop
// hosts. It prints one table (Markdown), every figure from this run:
// throughput of one and of eight tunnels in both directions beside the
// crypto ceiling of one core and a plain TLS relay (stunnel), set-up times
// beside a bare TLS handshake with one HTTP exchange, memory and threads of
// 1000 and 2000 concurrent tunnels, the set-up rate of a burst with one
// I/O thread and with one per core, and what floods of peers without
// credentials leave in the gateway's memory and cost its relaying tunnels.
//
//   relay_bench [section ...]    sections: ceiling throughput (or h2c, c2h)
//                                stunnel setup concurrency burst floods
//                                tunnelfloods (all by default)
//   BENCH_LONG=1                 the trickle of the 2000 tunnels runs 10
//                                minutes instead of 1
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "relay/floods.h"
#include "relay/gatewayprocess.h"
#include "relay/reference.h"
#include "relay/tunnels.h"
#include "testutil/tcphost.h"

namespace kwq::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TcpHost;
using testutil::TsgClient;

// These sizes and overheads are what measureCeilings hands to signingCeilingMBps, so the ceiling
// processes PDUs of the same size the tunnels carry.
constexpr std::size_t kPipeChunk = 4000;      // the gateway's host reads
constexpr std::size_t kPipePduOverhead = 48;  // response header 24, sec_trailer 8, verifier 16
constexpr std::size_t kSendChunk = 16384;     // one TLS record of the inner RDP connection
constexpr std::size_t kSendPduOverhead = 80;  // request header 24, SendToServer head 32, trailer 8, verifier 16
// Throughput figures ignore the first second, then divide the bytes counted by the elapsed time
// actually measured, not by kMeasure, since a sleep can overrun.
constexpr auto kWarmUp = 1000ms;
constexpr auto kMeasure = 4000ms;
// With 300 samples the p99 is the 297th smallest value: ceil(0.99 * 300) = 297, index 296.
constexpr int kSetupSamples = 300;
constexpr int kSetupSamplesUnderLoad = 60;
// Used both as the number of opener threads in openMany and as the number of clients in burstRate.
constexpr int kParallel = 8;
constexpr int kFloodThreads = 4;
constexpr auto kEchoPause = 20ms;
// 16 * 1024 KiB is the 16 MiB that the flood rows name as their bound over the idle size.
constexpr std::uint64_t kFloodMemoryBoundKiB = 16 * 1024;
// echoRow's target: the largest round trip must not exceed this, and an empty sample counts as
// missed.
constexpr double kEchoBoundMs = 100;

// ---- the table -----------------------------------------------------------------------

struct Row {
    // The five fields are the five Markdown columns that printTable writes, in this order.
    std::string figure, measured, reference, ratio, target;
};
// Rows are kept in the order the sections ran and printed once at the end, so rows of failed
// sections appear beside the rest.
std::vector<Row> table;

std::string fixed(double v, int decimals = 1) {
    char text[64];
    // For example, fixed(3.14159, 2) gives "3.14"; 64 bytes hold any value the table prints.
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// percent(0.834) gives "83 %".
std::string percent(double v) { return fixed(100 * v, 0) + " %"; }

void row(std::string figure, std::string measured, std::string reference = "", std::string ratio = "",
         std::string target = "") {
    table.push_back({std::move(figure), std::move(measured), std::move(reference), std::move(ratio), std::move(target)});
    // Each row is echoed to stderr as progress while the run goes on; the target column is left
    // out there.
    std::fprintf(stderr, "  %s: %s %s %s\n", table.back().figure.c_str(), table.back().measured.c_str(),
                 table.back().reference.c_str(), table.back().ratio.c_str());
}

// The reason goes into the measured column; reference, ratio and target stay empty.
void failed(const std::string& figure, const std::string& why) { row(figure, "failed: " + why); }

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

// ---- the machine ---------------------------------------------------------------------

std::string firstLineWith(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 1);
    return "";
}

std::string trim(std::string s) {
    // A string of blanks only is cleared by this first erase; the second then erases nothing.
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    return s;
}

std::string machineText() {
    utsname u{};
    ::uname(&u);
    // MemTotal is given in kB; strtod skips the leading blanks and stops at " kB". For example,
    // 16318000 kB / 1024 / 1024 is about 15.6, printed as "16".
    const double memGiB = std::strtod(firstLineWith("/proc/meminfo", "MemTotal").c_str(), nullptr) / 1024 / 1024;
    std::ostringstream text;
    text << trim(firstLineWith("/proc/cpuinfo", "model name")) << ", " << std::thread::hardware_concurrency()
         << " cores, " << fixed(memGiB, 0) << " GiB RAM, Linux " << u.release;
    return text.str();
}

double loadAverage() {
    double load[1] = {0};
    // getloadavg returns how many samples it filled; anything but 1 yields 0.
    return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

fs::path gatewayBinary() {
    // build/<config>/bench/relay_bench -> build/<config>/src/service/KwqTSGateway
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/service/KwqTSGateway";
}

void raiseOpenFileLimit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The concurrency section holds 2000 tunnels of two client connections each, 4000 sockets in
    // this process besides the hosts' own, so the soft limit is raised to the hard one.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

TcpHost::Options hostOptions(TcpHost::Mode mode, std::uint64_t sourceBytes = 0) {
    TcpHost::Options o;
    o.mode = mode;
    // The throughput hosts keep the default of 0, which hostToClient's comment calls an endless
    // source; the greeting hosts pass 16.
    o.sourceBytes = sourceBytes;
    o.keepReceived = 0;
    return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- throughput ------------------------------------------------------------------------

// Host to client over `n` tunnels from an endless source: MB/s of pipe data.
double hostToClient(unsigned short gatewayPort, int n, std::string& error) {
    // The host is declared before the tunnels, so the tunnels are closed before the host goes
    // away.
    TcpHost host(hostOptions(TcpHost::Mode::Source));
    std::vector<Tunnel> tunnels;
    for (int i = 0; i < n; ++i) {
        // Each tunnel waits for its first pipe data, so every pipe is already flowing when the
        // warm-up starts.
        tunnels.push_back(openTunnel(gatewayPort, host.port(), true));
        // The comma expression stores the tunnel's error and returns -1, the failure value that
        // throughput checks.
        if (!tunnels.back().ok()) return error = tunnels.back().error, -1;
    }
    auto total = [&] {
        std::uint64_t bytes = 0;
        for (auto& t : tunnels) bytes += t.probe->bytes();
        return bytes;
    };
    std::this_thread::sleep_for(kWarmUp);
    const std::uint64_t first = total();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    // Bytes are summed from the probes' relaxed counters and divided by 1e6. For example,
    // 400,000,000 bytes in 4.0 s give 100 MB/s.
    return static_cast<double>(total() - first) / seconds(Clock::now() - start) / 1e6;
}

// Client to host over `n` tunnels, each sending pipelined SendToServer calls
// of kSendChunk bytes as FreeRDP does: MB/s the host received.
double clientToHost(unsigned short gatewayPort, int n, std::string& error) {
    TcpHost host(hostOptions(TcpHost::Mode::Sink));
    std::vector<Tunnel> tunnels;
    for (int i = 0; i < n; ++i) {
        // No waiting for pipe data here, since the sink host only receives.
        tunnels.push_back(openTunnel(gatewayPort, host.port(), false));
        if (!tunnels.back().ok()) return error = tunnels.back().error, -1;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::string senderError;
    std::mutex errorMutex;
    std::vector<std::thread> senders;
    const std::vector<std::uint8_t> chunk(kSendChunk, 0x77);
    for (auto& t : tunnels)
        senders.emplace_back([&, client = t.client.get()] {
            while (!stop.load())
                if (!client->sendToServerAsync(chunk.data(), chunk.size())) {
                    ++failures;
                    std::lock_guard<std::mutex> lock(errorMutex);
                    senderError = client->error();
                    return;
                }
        });
    std::this_thread::sleep_for(kWarmUp);
    const std::uint64_t first = host.bytesReceived();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    // The rate is taken before stop is set, so joining the senders and checking their errors do
    // not count in the time.
    const double mbps = static_cast<double>(host.bytesReceived() - first) / seconds(Clock::now() - start) / 1e6;
    stop = true;
    for (auto& s : senders) s.join();
    std::uint64_t failedAnswers = 0;
    for (auto& t : tunnels) failedAnswers += t.client->stats().asyncFailed;
    // Any failed send or failed answer discards the figure, and error names both counts and the
    // last sender error.
    if (failures || failedAnswers) {
        error = std::to_string(failures.load()) + " senders failed (" + senderError + "), " +
                std::to_string(failedAnswers) + " SendToServer answers failed";
        return -1;
    }
    return mbps;
}

struct Ceilings {
    // Both stay 0 when no ceiling was measured, and throughput then prints no ratio.
    double pipe = 0, send = 0;
};

Ceilings measureCeilings() {
    std::fprintf(stderr, "crypto ceiling of one core...\n");
    Ceilings c;
    c.pipe = signingCeilingMBps(kPipeChunk, kPipePduOverhead, 2000ms);
    c.send = signingCeilingMBps(kSendChunk, kSendPduOverhead, 2000ms);
    row("Ceiling, one core: sign + TLS-encrypt 4000-byte pipe chunks", fixed(c.pipe) + " MB/s");
    row("Ceiling, one core: sign + TLS-encrypt 16 KiB SendToServer chunks", fixed(c.send) + " MB/s");
    return c;
}

void throughput(unsigned short gatewayPort, const Ceilings& ceiling, bool h2cWanted, bool c2hWanted) {
    std::fprintf(stderr, "throughput...\n");
    std::string error;
    for (int n : {1, 8}) {
        const std::string tunnels = n == 1 ? "1 tunnel" : std::to_string(n) + " tunnels";
        const double h2c = h2cWanted ? hostToClient(gatewayPort, n, error) : 0;
        // The empty branch skips a direction that was not asked for. With one tunnel and a
        // ceiling, the row gets a ratio and the 80 % target. For example, 90 MB/s against 120
        // gives "75 %" and MISSED, since 90 < 96.
        if (!h2cWanted) {
        } else if (h2c < 0)
            failed("Host to client, " + tunnels, error);
        else if (n == 1 && ceiling.pipe > 0)
            row("Host to client, " + tunnels, fixed(h2c) + " MB/s", "ceiling " + fixed(ceiling.pipe) + " MB/s",
                percent(h2c / ceiling.pipe), ">= 80 %: " + verdict(h2c >= 0.8 * ceiling.pipe));
        else
            row("Host to client, " + tunnels + " (sum)", fixed(h2c) + " MB/s");
        const double c2h = c2hWanted ? clientToHost(gatewayPort, n, error) : 0;
        if (!c2hWanted) {
        } else if (c2h < 0)
            failed("Client to host, " + tunnels, error);
        else if (n == 1 && ceiling.send > 0)
            row("Client to host, " + tunnels, fixed(c2h) + " MB/s", "ceiling " + fixed(ceiling.send) + " MB/s",
                percent(c2h / ceiling.send), ">= 80 %: " + verdict(c2h >= 0.8 * ceiling.send));
        else
            row("Client to host, " + tunnels + " (sum)", fixed(c2h) + " MB/s");
    }
}

void stunnelReference(const fs::path& folder, const fs::path& certificate) {
    std::fprintf(stderr, "stunnel...\n");
    if (!Stunnel::available()) {
        failed("Plain TLS relay (stunnel)", "/usr/bin/stunnel missing (scripts/install-deps.sh)");
        return;
    }
    {
        TcpHost host(hostOptions(TcpHost::Mode::Source));
        Stunnel relay(folder, certificate, host.port());
        const double v = tlsReadMBps(relay.port(), kWarmUp, kMeasure);
        row("Plain TLS relay (stunnel), host to client, 1 connection", v < 0 ? "failed" : fixed(v) + " MB/s");
    }
    {
        TcpHost host(hostOptions(TcpHost::Mode::Sink));
        Stunnel relay(folder, certificate, host.port());
        const double v = tlsWriteMBps(relay.port(), kSendChunk, kWarmUp, kMeasure, [&] { return host.bytesReceived(); });
        row("Plain TLS relay (stunnel), client to host, 1 connection", v < 0 ? "failed" : fixed(v) + " MB/s");
    }
}

// ---- set-up times ----------------------------------------------------------------------

struct SetupSample {
    // The vectors run in parallel, one entry per tunnel, and steps[k] follows
    // Tunnel::kStepNames[k].
    std::vector<double> vc, ready;
    std::vector<double> steps[6];
    std::string error;
};

// `n` tunnels one after the other to a host that greets, each closed again.
SetupSample setupTimes(unsigned short gatewayPort, unsigned short greetingHostPort, int n) {
    SetupSample s;
    for (int i = 0; i < n; ++i) {
        // Only one tunnel is open at a time: each is destroyed at the end of its iteration. The
        // first failure returns the samples so far together with the error.
        Tunnel t = openTunnel(gatewayPort, greetingHostPort, true);
        if (!t.ok()) {
            s.error = t.error;
            return s;
        }
        s.vc.push_back(t.vcMs);
        s.ready.push_back(t.readyMs);
        for (int k = 0; k < 6; ++k) s.steps[k].push_back(t.stepMs[k]);
    }
    return s;
}

std::string p50p95p99(const std::vector<double>& v) {
    return fixed(percentile(v, 0.50), 2) + " / " + fixed(percentile(v, 0.95), 2) + " / " + fixed(percentile(v, 0.99), 2) +
           " ms";
}

void setup(unsigned short gatewayPort) {
    std::fprintf(stderr, "set-up times...\n");
    // The 16 bytes this host sends are the first pipe data that openTunnel waits for.
    TcpHost greeting(hostOptions(TcpHost::Mode::Source, 16));
    (void)setupTimes(gatewayPort, greeting.port(), 10);  // warm-up
    std::vector<double> bare;
    for (int i = 0; i < kSetupSamples; ++i) {
        const double ms = bareTlsHttpExchangeMs(gatewayPort);
        // One failed bare exchange aborts the whole section with a single failure row.
        if (ms < 0) return failed("Bare TLS handshake + one HTTP exchange", "no 401 answer");
        bare.push_back(ms);
    }
    const SetupSample s = setupTimes(gatewayPort, greeting.port(), kSetupSamples);
    if (!s.error.empty()) return failed("Set-up", s.error);
    const double p50 = percentile(s.ready, 0.5), bare50 = percentile(bare, 0.5);
    const std::string n = std::to_string(kSetupSamples);
    row("Bare TLS handshake + one HTTP exchange, p50/p95/p99 of " + n, p50p95p99(bare));
    row("Set-up to CONN/C2 (virtual connection), p50/p95/p99 of " + n, p50p95p99(s.vc), "",
        fixed(percentile(s.vc, 0.5) / bare50, 2) + "x bare");
    // The target needs both conditions. For example, with a bare p50 of 2.5 ms, 6 ms gives 2.40x
    // and is met; 8 ms gives 3.20x and is missed.
    row("Set-up TCP connect to pipe ready, p50/p95/p99 of " + n, p50p95p99(s.ready), "bare p50 " + fixed(bare50, 2) + " ms",
        fixed(p50 / bare50, 2) + "x bare",
        "p50 <= 10 ms and <= 3x bare: " + verdict(p50 <= 10 && p50 <= 3 * bare50));
    std::string steps;
    for (int k = 0; k < 6; ++k)
        steps += std::string(k ? ", " : "") + Tunnel::kStepNames[k] + " " + fixed(percentile(s.steps[k], 0.5), 2);
    row("Set-up steps, p50 each (ms)", steps);
}

// ---- concurrent tunnels ----------------------------------------------------------------

// Opens `n` tunnels to the echo host with kParallel threads; each proves
// its pipe with one echoed SendToServer.
std::string openMany(unsigned short gatewayPort, unsigned short echoPort, int n, std::vector<Tunnel>& into) {
    std::mutex mutex;
    std::string error;
    std::atomic<int> next{0};
    std::vector<std::thread> openers;
    for (int k = 0; k < kParallel; ++k)
        openers.emplace_back([&] {
            const std::uint8_t hello[16] = {'h', 'e', 'l', 'l', 'o'};
            // The shared counter hands out exactly n attempts across the threads. A failing thread
            // stops, while the others go on until the counter runs out.
            while (next.fetch_add(1) < n) {
                Tunnel t = openTunnel(gatewayPort, echoPort, false);
                // The 16-byte message carries five letters and zeros; its echo arriving in the
                // pipe proves the tunnel end to end.
                if (t.ok() && (!t.client->sendToServerAsync(hello, sizeof hello) || !t.probe->waitData(30s)))
                    t.error = "no echo through the tunnel";
                std::lock_guard<std::mutex> lock(mutex);
                if (!t.ok()) {
                    // Only the first error is kept. The caller learns how far it got from
                    // into.size(), since tunnels are appended in no fixed order.
                    if (error.empty()) error = t.error;
                    return;
                }
                into.push_back(std::move(t));
            }
        });
    for (auto& o : openers) o.join();
    return error;
}

struct LoadFigures {
    double rssPerTunnelKiB = 0, threadsPerTunnel = 0;
};

LoadFigures perTunnel(const ProcessFigures& base, const ProcessFigures& now, std::size_t tunnels) {
    LoadFigures f;
    // The differences are taken in double, so a size below the base gives a negative figure
    // instead of wrapping. For example, 240000 - 40000 KiB over 1000 tunnels gives 200 KiB, within
    // 256.
    f.rssPerTunnelKiB = (static_cast<double>(now.rssKiB) - static_cast<double>(base.rssKiB)) / tunnels;
    f.threadsPerTunnel = (static_cast<double>(now.threads) - static_cast<double>(base.threads)) / tunnels;
    return f;
}

void loadRows(const std::string& label, const ProcessFigures& base, const ProcessFigures& now, std::size_t tunnels,
              unsigned short gatewayPort, unsigned short greetingPort) {
    const LoadFigures f = perTunnel(base, now, tunnels);
    row(label + ": gateway RSS per tunnel", fixed(f.rssPerTunnelKiB) + " KiB",
        "RSS " + std::to_string(now.rssKiB / 1024) + " MiB, idle " + std::to_string(base.rssKiB / 1024) + " MiB", "",
        "<= 256 KiB: " + verdict(f.rssPerTunnelKiB <= 256));
    row(label + ": gateway threads per tunnel", fixed(f.threadsPerTunnel, 2),
        std::to_string(now.threads) + " threads, idle " + std::to_string(base.threads));
    // These set-up samples run while the held tunnels stay open, which is what distinguishes them
    // from setup's figures.
    const SetupSample s = setupTimes(gatewayPort, greetingPort, kSetupSamplesUnderLoad);
    if (!s.error.empty()) return failed(label + ": set-up", s.error);
    row(label + ": set-up to pipe ready, p50 of " + std::to_string(kSetupSamplesUnderLoad),
        fixed(percentile(s.ready, 0.5), 2) + " ms", "", "", "<= 10 ms: " + verdict(percentile(s.ready, 0.5) <= 10));
}

// Every tunnel sends 64 bytes a second, echoed back through its pipe, for
// `duration`; the gateway's RSS is sampled meanwhile.
void trickle(std::vector<Tunnel>& tunnels, pid_t gateway, std::chrono::seconds duration, ProcessFigures& first,
             ProcessFigures& last, std::uint64_t& peakKiB, std::string& error) {
    const std::uint8_t data[64] = {};
    const auto start = Clock::now();
    bool sampled = false;
    peakKiB = 0;
    // Rounds are anchored to start, so the time the sends take does not push the one-second
    // cadence later; when sends overrun a second, sleep_until returns at once.
    for (auto round = start; Clock::now() - start < duration; round += 1s) {
        for (auto& t : tunnels)
            if (!t.client->sendToServerAsync(data, sizeof data) && error.empty()) error = t.client->error();
        std::this_thread::sleep_until(round + 1s);
        const ProcessFigures now = processFigures(gateway);
        peakKiB = std::max(peakKiB, now.rssKiB);
        // The first full minute's tenth settles the heap; growth counts from then.
        if (!sampled && Clock::now() - start >= duration / 10) {
            first = now;
            sampled = true;
        }
        last = now;
    }
    std::uint64_t failedAnswers = 0;
    for (auto& t : tunnels) failedAnswers += t.client->stats().asyncFailed;
    if (failedAnswers && error.empty()) error = std::to_string(failedAnswers) + " SendToServer answers failed";
}

std::string maxAndP99(const std::vector<double>& ms) {
    // An empty sample prints "none" instead of reading max_element of nothing.
    return ms.empty() ? std::string("none")
                      : fixed(*std::max_element(ms.begin(), ms.end()), 1) + " / " + fixed(percentile(ms, 0.99), 1) + " ms";
}

void echoRow(const std::string& figure, const std::vector<double>& ms, const std::string& reference) {
    const double most = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    // A sample without any round trip counts as MISSED.
    row(figure + ", max / p99 of " + std::to_string(ms.size()), maxAndP99(ms), reference, "",
        "max <= " + fixed(kEchoBoundMs, 0) + " ms: " + verdict(!ms.empty() && most <= kEchoBoundMs));
}

// 16 of the tunnels (32 connections) close while 8 others relay echoes:
// what giving back what they held costs those that go on. The 16 are
// opened again afterwards.
void closingStall(unsigned short gatewayPort, unsigned short echoPort, std::vector<Tunnel>& tunnels) {
    std::fprintf(stderr, "closing 16 of %zu tunnels...\n", tunnels.size());
    const std::size_t total = tunnels.size();
    std::vector<double> before, after;
    std::size_t failures = 0;
    {
        std::vector<Tunnel*> timed;
        // The first 8 tunnels are timed while the last 16 are erased; erasing at the end leaves
        // the earlier elements in place, so these pointers stay valid.
        for (std::size_t i = 0; i < 8; ++i) timed.push_back(&tunnels[i]);
        EchoTimer echoes(timed, kEchoPause);
        std::this_thread::sleep_for(3s);
        const auto closedAt = Clock::now();
        before = echoes.roundTrips(closedAt - 2s, closedAt);
        tunnels.erase(tunnels.end() - 16, tunnels.end());
        // Two intervals of the memory's return and more.
        std::this_thread::sleep_for(25s);
        after = echoes.roundTrips(closedAt, closedAt + 25s);
        failures = echoes.failures();
    }
    const std::string label = std::to_string(total) + " idle tunnels, 16 closed: echo round trips of 8 others in the 25 s after";
    // Any failed echo turns the whole figure into a failure row.
    if (failures) return failed(label, std::to_string(failures) + " echoes failed");
    echoRow(label, after, "before: " + maxAndP99(before));
    const std::string error = openMany(gatewayPort, echoPort, 16, tunnels);
    if (!error.empty()) failed("Opening the 16 tunnels again", error);
}

void concurrency(const GatewayMachine& machine, std::chrono::seconds trickleDuration) {
    std::fprintf(stderr, "concurrent tunnels...\n");
    GatewayProcess gateway(machine, gatewayBinary());
    gateway.start();
    TcpHost echo(hostOptions(TcpHost::Mode::Echo));
    TcpHost greeting(hostOptions(TcpHost::Mode::Source, 16));
    (void)setupTimes(machine.port(), greeting.port(), 20);  // warm-up
    std::this_thread::sleep_for(1s);
    const ProcessFigures base = gateway.figures();
    std::vector<Tunnel> tunnels;
    for (int n : {1000, 2000}) {
        // Only the difference is opened: 1000 tunnels, then 1000 more to reach 2000.
        const std::string error = openMany(machine.port(), echo.port(), n - static_cast<int>(tunnels.size()), tunnels);
        if (!error.empty()) return failed(std::to_string(n) + " tunnels", error + " after " + std::to_string(tunnels.size()));
        // The gateway gets 2 s to settle before its size and threads are read.
        std::this_thread::sleep_for(2s);
        loadRows(std::to_string(n) + " idle tunnels", base, gateway.figures(), tunnels.size(), machine.port(),
                 greeting.port());
    }
    closingStall(machine.port(), echo.port(), tunnels);
    ProcessFigures first, last;
    std::uint64_t peak = 0;
    std::string error;
    std::fprintf(stderr, "trickle for %lld s...\n", static_cast<long long>(trickleDuration.count()));
    trickle(tunnels, gateway.pid(), trickleDuration, first, last, peak, error);
    if (!error.empty()) return failed("2000 tunnels with a trickle", error);
    const std::string label = "2000 tunnels, 64 B/s each way each, " + std::to_string(trickleDuration.count()) + " s";
    loadRows(label, base, last, tunnels.size(), machine.port(), greeting.port());
    const double growth = static_cast<double>(last.rssKiB) - static_cast<double>(first.rssKiB);
    row(label + ": RSS growth after the first tenth", fixed(growth / 1024, 1) + " MiB",
        "peak " + std::to_string(peak / 1024) + " MiB", fixed(growth / tunnels.size(), 2) + " KiB/tunnel",
        "no growth: " + verdict(growth <= 0.01 * static_cast<double>(first.rssKiB)));
}

// ---- floods of peers without credentials ------------------------------------------------

// The smallest resident size of the gateway over `span`, sampled every 100 ms.
std::uint64_t lowestRssKiB(const GatewayProcess& gateway, Clock::duration span) {
    // Sampled until the span ends; the lowest value skips brief peaks from work still in progress.
    std::uint64_t lowest = gateway.figures().rssKiB;
    for (const auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(100ms))
        lowest = std::min(lowest, gateway.figures().rssKiB);
    return lowest;
}

// Floods of 1 s (one that starts and ends between two looks of a sampler
// every 10 s), 10 s and 1 s again, each closed by the flooders at its end,
// while 4 tunnels relay echoes: the gateway's RSS 30 s after each flood's
// end against its idle size, and the echo round trips in the 20 s after.
void floods(const GatewayMachine& machine) {
    std::fprintf(stderr, "floods of peers without credentials...\n");
    GatewayProcess gateway(machine, gatewayBinary());
    gateway.start();
    TcpHost echo(hostOptions(TcpHost::Mode::Echo));
    std::vector<Tunnel> tunnels;
    const std::string error = openMany(machine.port(), echo.port(), 4, tunnels);
    if (!error.empty()) return failed("Floods", error);
    // What the gateway keeps once (thread pools, TLS tables) goes into the
    // idle size: a few such connections, closed again.
    (void)strangerFlood(machine.port(), 200ms, 1);
    std::this_thread::sleep_for(3s);
    std::vector<Tunnel*> timed;
    for (auto& t : tunnels) timed.push_back(&t);
    EchoTimer echoes(timed, kEchoPause);
    const auto quietFrom = Clock::now();
    // Echoes run during these 10 s, so the idle size and the quiet round trips include that
    // traffic.
    const std::uint64_t idle = lowestRssKiB(gateway, 10s);
    const std::string quiet = "without a flood: " + maxAndP99(echoes.roundTrips(quietFrom, Clock::now()));
    const std::pair<const char*, std::chrono::milliseconds> shapes[] = {{"1 s", 1000ms}, {"10 s", 10000ms},
                                                                         {"1 s, again", 1000ms}};
    for (const auto& [name, duration] : shapes) {
        std::atomic<bool> flooding{true};
        std::atomic<std::uint64_t> peak{0};
        std::thread watch([&] {
            while (flooding.load()) {
                // Only this watcher writes peak, sampling every 20 ms until the flood's call
                // returns.
                peak = std::max<std::uint64_t>(peak.load(), gateway.figures().rssKiB);
                std::this_thread::sleep_for(20ms);
            }
        });
        const std::size_t made = strangerFlood(machine.port(), duration, kFloodThreads);
        flooding = false;
        watch.join();
        const auto end = Clock::now();
        double backAfter = -1;
        while (Clock::now() < end + 30s) {
            // backAfter records the first moment within the 30 s that RSS is back within the
            // bound; it stays -1 if that never happens.
            if (backAfter < 0 && gateway.figures().rssKiB <= idle + kFloodMemoryBoundKiB) backAfter = seconds(Clock::now() - end);
            std::this_thread::sleep_for(100ms);
        }
        const std::uint64_t after = gateway.figures().rssKiB;
        const std::string label = std::string("Flood of peers without credentials for ") + name + " (" +
                                  std::to_string(made) + " connections)";
        row(label + ": RSS 30 s after its end", fixed(after / 1024.0) + " MiB",
            "idle " + fixed(idle / 1024.0) + " MiB, peak " + fixed(peak.load() / 1024.0) + " MiB" +
                (backAfter >= 0 ? ", within idle + 16 MiB after " + fixed(backAfter) + " s" : ""),
            "", "<= idle + 16 MiB: " + verdict(after <= idle + kFloodMemoryBoundKiB));
        // This window ended 10 s before this point, so its round trips are already complete.
        echoRow(label + ": echo round trips of 4 tunnels in the 20 s after its end", echoes.roundTrips(end, end + 20s),
                quiet);
    }
    // Echo failures over all floods are reported once, after the last flood.
    if (echoes.failures()) failed("Floods: echoes", std::to_string(echoes.failures()) + " failed");
}

// Five floods of 5000 connections each (in bursts of 1 s, at most 30 s)
// one after the other while 2000 idle tunnels are held: the gateway's RSS
// 30 s after each flood's end against its idle size and against the
// first. What floods leave must not climb from flood to flood.
void floodsBesideTunnels(const GatewayMachine& machine) {
    std::fprintf(stderr, "floods beside 2000 idle tunnels...\n");
    GatewayProcess gateway(machine, gatewayBinary());
    gateway.start();
    TcpHost echo(hostOptions(TcpHost::Mode::Echo));
    std::vector<Tunnel> tunnels;
    const std::string error = openMany(machine.port(), echo.port(), 2000, tunnels);
    if (!error.empty())
        return failed("Floods beside 2000 tunnels", error + " after " + std::to_string(tunnels.size()));
    (void)strangerFlood(machine.port(), 200ms, 1);
    std::this_thread::sleep_for(3s);
    const std::uint64_t idle = lowestRssKiB(gateway, 10s);
    std::uint64_t first = 0;
    for (int flood = 1; flood <= 5; ++flood) {
        std::size_t made = 0;
        // Bursts of 1 s repeat until 5000 connections or 30 s; since a whole burst's count is
        // added at once, made can exceed 5000.
        for (const auto until = Clock::now() + 30s; made < 5000 && Clock::now() < until;)
            made += strangerFlood(machine.port(), 1000ms, kFloodThreads);
        std::this_thread::sleep_for(30s);
        const std::uint64_t after = gateway.figures().rssKiB;
        // The first flood's size is the base for later deltas, so its own delta reads +0.
        if (flood == 1) first = after;
        row("2000 idle tunnels, flood " + std::to_string(flood) + " of 5 (" + std::to_string(made) +
                " connections): RSS 30 s after its end",
            fixed(after / 1024.0) + " MiB",
            "idle " + fixed(idle / 1024.0) + " MiB (+" + fixed((static_cast<double>(after) - idle) / 1024.0) +
                "), first flood +" + fixed((static_cast<double>(after) - first) / 1024.0) + " MiB",
            "", "<= idle + 16 MiB: " + verdict(after <= idle + kFloodMemoryBoundKiB));
    }
}

// ---- burst ----------------------------------------------------------------------------

// Virtual connections (both channels with their NTLM logons up to CONN/C2)
// per second from kParallel clients, each opening one after the other.
double burstRate(const GatewayMachine& machine, unsigned ioThreads, std::string& error) {
    GatewayProcess gateway(machine, gatewayBinary(), {{"KWQ_IO_THREADS", std::to_string(ioThreads)}});
    gateway.start();
    std::atomic<std::uint64_t> done{0}, failures{0};
    std::atomic<bool> stop{false}, counting{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < kParallel; ++k)
        clients.emplace_back([&] {
            // Each iteration builds a fresh client that is destroyed at its end, so every virtual
            // connection is made anew and closed again.
            while (!stop.load()) {
                TsgClient c(clientOptions(machine.port()));
                const bool ok = c.connect();
                // Connections finished during the warm-up are neither counted nor treated as
                // failures.
                if (!counting.load()) continue;
                if (ok) ++done;
                else ++failures;
            }
        });
    std::this_thread::sleep_for(kWarmUp);
    counting = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    // The count is read at the end of the measuring span, before the clients stop, so connections
    // still in flight are left out.
    const std::uint64_t count = done.load();
    const double rate = static_cast<double>(count) / seconds(Clock::now() - start);
    stop = true;
    for (auto& c : clients) c.join();
    if (failures) error = std::to_string(failures.load()) + " virtual connections failed";
    return rate;
}

void burst(const GatewayMachine& machine) {
    std::fprintf(stderr, "burst...\n");
    const unsigned cores = std::thread::hardware_concurrency();
    std::string error;
    const double one = burstRate(machine, 1, error);
    if (!error.empty()) return failed("Burst, one I/O thread", error);
    const double many = burstRate(machine, cores, error);
    if (!error.empty()) return failed("Burst, one I/O thread per core", error);
    // Each virtual connection counts as two logons, one per channel.
    row("Burst from 8 clients, HTTPS I/O on 1 thread", fixed(one, 0) + " VC/s", fixed(2 * one, 0) + " logons/s");
    row("Burst from 8 clients, HTTPS I/O on " + std::to_string(cores) + " threads", fixed(many, 0) + " VC/s",
        fixed(2 * many, 0) + " logons/s", fixed(many / one, 2) + "x",
        ">= 5x on 8 cores: " + verdict(many >= 5 * one));
}

// ---- main ----------------------------------------------------------------------------

void printTable(const std::string& machine, double loadBefore, double loadAfter, std::chrono::seconds elapsed) {
    std::time_t now = std::time(nullptr);
    char date[64];
    // The date is printed in UTC via gmtime.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("\nRelay benchmark, %s, %s; load average %.1f before, %.1f after; %lld s.\n", date, machine.c_str(),
                loadBefore, loadAfter, static_cast<long long>(elapsed.count()));
    std::printf("Gateway: the release program as its own process (KwqTSGateway --interactive, I/O threads = cores\n"
                "unless said); load client and hosts in the benchmark process; all on loopback; NTLM integrity.\n\n");
    std::printf("| figure | measured | reference | ratio | target |\n|---|---|---|---|---|\n");
    for (const auto& r : table)
        std::printf("| %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(), r.reference.c_str(),
                    r.ratio.c_str(), r.target.c_str());
    std::fflush(stdout);
}

int run(int argc, char** argv) {
    std::set<std::string> sections;
    for (int i = 1; i < argc; ++i) sections.insert(argv[i]);
    // Without arguments every section runs; unknown names match nothing.
    auto wanted = [&](const char* name) { return sections.empty() || sections.count(name) > 0; };
    const char* longRun = std::getenv("BENCH_LONG");
    // Only the exact value "1" selects 600 s.
    const auto trickleDuration = longRun && std::string(longRun) == "1" ? std::chrono::seconds(600) : std::chrono::seconds(60);

    raiseOpenFileLimit();
    const auto started = Clock::now();
    const double loadBefore = loadAverage();
    GatewayMachine machine;
    Ceilings ceiling;
    // "throughput" selects both directions, while "h2c" and "c2h" select one each.
    const bool h2c = wanted("throughput") || sections.count("h2c"), c2h = wanted("throughput") || sections.count("c2h");
    // Whenever a throughput direction runs, the ceilings are measured too, so the one-tunnel rows
    // get a ratio.
    if (wanted("ceiling") || h2c || c2h) ceiling = measureCeilings();
    if (h2c || c2h || wanted("setup") || wanted("stunnel")) {
        // This gateway is shared by throughput, stunnel and setup and stops at the end of the
        // block. Each later section starts its own, so its figures start from a fresh process.
        GatewayProcess gateway(machine, gatewayBinary());
        gateway.start();
        if (h2c || c2h) throughput(machine.port(), ceiling, h2c, c2h);
        if (wanted("stunnel")) stunnelReference(machine.folder(), machine.installDir() / "Server.pem");
        if (wanted("setup")) setup(machine.port());
    }
    if (wanted("concurrency")) concurrency(machine, trickleDuration);
    if (wanted("burst")) burst(machine);
    if (wanted("floods")) floods(machine);
    if (wanted("tunnelfloods")) floodsBesideTunnels(machine);
    printTable(machineText(), loadBefore, loadAverage(),
               std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started));
    return 0;
}

}  // namespace
}  // namespace kwq::bench

int main(int argc, char** argv) {
    try {
        // An exception from any section ends the run with its message and exit code 1, without
        // printing the table.
        return kwq::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: %s\n", e.what());
        return 1;
    }
}
