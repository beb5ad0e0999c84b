// The gateway program run for the relay benchmark: a throw-away machine
// root in a temporary folder (registry value InstallDir, configuration with
// the port, a high connection limit and policies that admit the bench
// account to the loopback hosts, the account store), the program started
// with --interactive as its own process, and its resident memory and thread
// count read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace kwq::bench {

// A TCP port free on 127.0.0.1 right now (the kernel picks it).
unsigned short freePort();

// What /proc/<pid>/status says of a process.
struct ProcessFigures {
    std::uint64_t rssKiB = 0;
    unsigned threads = 0;
};
ProcessFigures processFigures(pid_t pid);

class GatewayMachine {
public:
    static constexpr const wchar_t* kUser = L"bench";
    static constexpr const wchar_t* kDomain = L"LAB";
    static constexpr const wchar_t* kPassword = L"Bench-Pass1";

    // RELAY_BENCH_KEEP=1 keeps the folder (logs) at the end.
    GatewayMachine();
    ~GatewayMachine();
    GatewayMachine(const GatewayMachine&) = delete;
    GatewayMachine& operator=(const GatewayMachine&) = delete;

    const std::filesystem::path& folder() const { return tmp_; }
    std::filesystem::path installDir() const { return tmp_ / "install"; }
    unsigned short port() const { return port_; }

private:
    std::filesystem::path tmp_;
    unsigned short port_ = 0;
};

class GatewayProcess {
public:
    // `binary`: the program; `environment`: test hooks added to the machine's.
    GatewayProcess(const GatewayMachine& machine, std::filesystem::path binary,
                   std::map<std::string, std::string> environment = {});
    ~GatewayProcess();  // stops it (SIGINT, then SIGKILL after a bound)
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // Starts it and waits until the port accepts; throws with the program's
    // stderr when it exits first or does not listen in time.
    void start(std::chrono::seconds limit = std::chrono::seconds(60));
    // SIGINT and a wait; SIGKILL after `limit`. Returns the exit status.
    int stop(std::chrono::seconds limit = std::chrono::seconds(30));
    pid_t pid() const { return pid_; }
    ProcessFigures figures() const { return processFigures(pid_); }

private:
    const GatewayMachine& machine_;
    std::filesystem::path binary_;
    std::map<std::string, std::string> environment_;
    pid_t pid_ = -1;
    int runs_ = 0;
};

}  // namespace kwq::bench
