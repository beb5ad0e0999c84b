#include "relay/gatewayprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "relay/reference.h"
#include "testutil/accountstore.h"

namespace kwq::bench {

namespace fs = std::filesystem;

namespace {

const char* const kRegistryKey = "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE/Software/Veldmark/KWQ-GATEWAY";

// One connection policy (the bench group, from loopback) and one resource
// policy (the bench group, to 127.0.0.1 on any port); nothing logged
// unless asked for.
std::string configText(unsigned short port) {
    std::ostringstream text;
    text << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<server>\n"
         << "    <port>" << port << "</port>\n"
         << "    <maxConnections>100000</maxConnections>\n"
         << "    <config>\n        <policy>\n"
         << "            <connectionAuthorizations>\n                <connectionAuthorization>\n"
         << "                    <uid>1</uid>\n                    <policyName>Bench</policyName>\n"
         << "                    <policyOrder>1</policyOrder>\n                    <enabled>true</enabled>\n"
         << "                    <methodes>3</methodes>\n"
         << "                    <userGroups><userGroup>LAB\\Bench Users</userGroup></userGroups>\n"
         << "                    <computerGroups><computerGroup>127.0.0.0/8</computerGroup></computerGroups>\n"
         << "                    <redirection>1</redirection>\n"
         << "                    <customDeviceOptions>0</customDeviceOptions>\n"
         << "                </connectionAuthorization>\n            </connectionAuthorizations>\n"
         << "            <resourceAuthorizations>\n                <resourceAuthorization>\n"
         << "                    <uid>1</uid>\n                    <policyName>Bench</policyName>\n"
         << "                    <policyDescription>loopback hosts</policyDescription>\n"
         << "                    <enabled>true</enabled>\n"
         << "                    <userGroups><userGroup>LAB\\Bench Users</userGroup></userGroups>\n"
         << "                    <computerIPs><computerIP>127.0.0.1</computerIP></computerIPs>\n"
         << "                    <portList/>\n"
         << "                </resourceAuthorization>\n            </resourceAuthorizations>\n"
         << "        </policy>\n";
    // RELAY_BENCH_LOG_LEVEL (a log4cplus level, 0 TRACE ... 40000 ERROR)
    // writes the gateway's log to RADU.log in its working folder.
    if (const char* level = std::getenv("RELAY_BENCH_LOG_LEVEL"))
        text << "        <logging>\n            <logLevel>" << std::atoi(level) << "</logLevel>\n"
             << "            <file>\n                <enabled>true</enabled>\n"
             << "                <filename>RADU.log</filename>\n            </file>\n        </logging>\n";
    text << "    </config>\n</server>\n";
    return text.str();
}

bool portAccepts(unsigned short port) {
    const int fd = connectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

std::string tail(const fs::path& file, std::size_t limit = 4000) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > limit ? text.substr(text.size() - limit) : text;
}

}  // namespace

unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

ProcessFigures processFigures(pid_t pid) {
    ProcessFigures figures;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) figures.rssKiB = std::strtoull(line.c_str() + 6, nullptr, 10);
        if (line.rfind("Threads:", 0) == 0) figures.threads = static_cast<unsigned>(std::strtoul(line.c_str() + 8, nullptr, 10));
    }
    return figures;
}

// ---- the machine -------------------------------------------------------------------

GatewayMachine::GatewayMachine() {
    std::string pattern = (fs::temp_directory_path() / "kwq-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    tmp_ = pattern;
    for (const char* sub : {"root", "install", "home", "cwd"}) fs::create_directories(tmp_ / sub);
    fs::create_directories(tmp_ / "root" / kRegistryKey);
    std::ofstream(tmp_ / "root" / kRegistryKey / "InstallDir.sz") << installDir().string();
    port_ = freePort();
    std::ofstream(installDir() / "KwqTsGateWay.cfg") << configText(port_);
    testutil::writeAccountStore(tmp_ / "root",
                                testutil::accountLine("LAB\\bench", kPassword, "LAB\\Bench Users"));
    fs::permissions(tmp_ / "root/etc/kwqgateway/accounts", fs::perms::owner_read | fs::perms::owner_write);
}

GatewayMachine::~GatewayMachine() {
    if (const char* keep = std::getenv("RELAY_BENCH_KEEP"); keep && std::string(keep) == "1") {
        std::fprintf(stderr, "kept %s\n", tmp_.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(tmp_, ec);
}

// ---- the process ------------------------------------------------------------------

GatewayProcess::GatewayProcess(const GatewayMachine& machine, fs::path binary,
                               std::map<std::string, std::string> environment)
    : machine_(machine), binary_(std::move(binary)), environment_(std::move(environment)) {}

GatewayProcess::~GatewayProcess() { stop(); }

void GatewayProcess::start(std::chrono::seconds limit) {
    if (!fs::exists(binary_)) throw std::runtime_error("gateway program not built: " + binary_.string());
    const fs::path tmp = machine_.folder();
    const std::string out = (tmp / ("gateway-" + std::to_string(runs_) + ".out")).string();
    const std::string err = (tmp / ("gateway-" + std::to_string(runs_) + ".err")).string();
    ++runs_;
    std::map<std::string, std::string> env = environment_;
    env["KWQ_SYSTEM_ROOT"] = (tmp / "root").string();
    env["HOME"] = (tmp / "home").string();
    env["XDG_DATA_HOME"] = (tmp / "home/.local/share").string();
    env["KWQ_ADMIN_PORT"] = std::to_string(freePort());
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "NOTIFY_SOCKET" && !env.count(name)) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = binary_.string();
    std::string arg = "--interactive";
    char* argv[] = {program.data(), arg.data(), nullptr};
    const std::string cwd = (tmp / "cwd").string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setsid();
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!portAccepts(machine_.port())) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the gateway exited before listening:\n" + tail(err));
        }
        if (std::chrono::steady_clock::now() > until) {
            stop();
            throw std::runtime_error("the gateway does not listen:\n" + tail(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "gateway pid %d listening on %u\n", static_cast<int>(pid_), machine_.port());
}

int GatewayProcess::stop(std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
}

}  // namespace kwq::bench
