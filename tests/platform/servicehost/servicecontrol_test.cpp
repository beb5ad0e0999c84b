/*
 * Tests the service-control layer that puts a Windows-style service API on top of systemd.
 * createService and deleteService write and remove a unit file under the root named by
 * KWQ_SYSTEM_ROOT. startServiceCtrlDispatcher runs a service main and sends each setServiceStatus
 * call as a datagram to the socket named in NOTIFY_SOCKET. It also turns a SIGTERM on the
 * dispatcher thread into a stop control. A local datagram socket takes systemd's place, so the
 * messages can be read back in order.
 */
#include "platform/servicehost/servicecontrol.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "testutil/tempdir.h"

namespace kwq::platform {
namespace {

TEST(ServiceManager, InstallWritesUnitOnceAndUninstallRemovesIt) {
    testutil::TempDir root;
    testutil::ScopedEnv env("KWQ_SYSTEM_ROOT", root.path().c_str());
    EXPECT_EQ(createService(L"kwqgateway", L"Veldmark KWQ Gateway", "/opt/kwq/bin/KwqTSGateway", "/opt/kwq"), 0u);
    const auto unit = root.path() / "etc/systemd/system/kwqgateway.service";
    std::ifstream in(unit);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Description=Veldmark KWQ Gateway\n"), std::string::npos);
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=/opt/kwq/bin/KwqTSGateway\n"), std::string::npos);
    EXPECT_NE(text.find("WorkingDirectory=/opt/kwq\n"), std::string::npos);
    EXPECT_EQ(text.find("[Install]"), std::string::npos);  // started on demand only
    // Room for thousands of tunnels (three sockets and two threads each).
    EXPECT_NE(text.find("\nLimitNOFILE=65536\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTasksMax=32768\n"), std::string::npos) << text;

    // A second install under the same name is refused, whatever its other arguments. Once the unit
    // is gone, a second removal reports the service as missing.
    EXPECT_EQ(createService(L"kwqgateway", L"other", "/x", "/"), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(deleteService(L"kwqgateway"), 0u);
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(deleteService(L"kwqgateway"), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(ServiceManager, DispatcherOutsideSystemdFailsAs1063) {
    // With NOTIFY_SOCKET unset there is no systemd to talk to, so the dispatcher fails and writes
    // code 1063 to its out parameter.
    testutil::ScopedEnv env("NOTIFY_SOCKET", nullptr);
    std::uint32_t error = 0;
    EXPECT_FALSE(startServiceCtrlDispatcher({{L"kwqgateway", [](int, wchar_t**) {}}}, error));
    EXPECT_EQ(error, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The five-second receive timeout makes next() give up instead of hanging the test when an
        // expected message never comes.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { ::close(fd_); }
    std::string next() {
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // recv gives -1 on the timeout, and both that and an empty datagram yield an empty string,
        // which fails the comparison with the expected message.
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

struct FakeService {
    // These are static because handler and main are passed as plain function pointers. main stores
    // the handle here so handler can report through it.
    static inline ServiceStatusHandle handle = nullptr;
    static inline std::wstring startedAs;
    static inline bool failStart = false;
    // This is the thread blocked in startServiceCtrlDispatcher; main sends it SIGTERM to ask for a
    // stop.
    static inline pthread_t dispatcherThread{};

    // Answers only the stop control, reporting STOP_PENDING and then STOPPED, which the test
    // expects as the STOPPING=1 and Stopped messages.
    static std::uint32_t handler(std::uint32_t control, std::uint32_t, void*, void*) {
        if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
        ServiceStatus s;
        s.currentState = SERVICE_STOP_PENDING;
        setServiceStatus(handle, s);
        s.currentState = SERVICE_STOPPED;
        setServiceStatus(handle, s);
        return 0;
    }
    static void main(int argc, wchar_t** argv) {
        startedAs = argv[0];
        handle = registerServiceCtrlHandlerEx(argv[0], &FakeService::handler, nullptr);
        ServiceStatus s;
        s.currentState = SERVICE_START_PENDING;
        setServiceStatus(handle, s);
        // A failed start goes straight from START_PENDING to STOPPED with a service-specific exit
        // code. So no READY=1 or STOPPING=1 is sent, and the Stopped message carries the error
        // code.
        if (failStart) {
            s.currentState = SERVICE_STOPPED;
            s.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            s.serviceSpecificExitCode = 1;
            setServiceStatus(handle, s);
            return;
        }
        s.currentState = SERVICE_RUNNING;
        setServiceStatus(handle, s);
        // The manager's stop request: SIGTERM to the dispatcher thread.
        pthread_kill(dispatcherThread, SIGTERM);
    }
};

TEST(ServiceManager, DispatcherMapsStatusToNotifyAndSigtermToStop) {
    struct Case {
        bool failStart;
        std::vector<std::string> messages;
        std::uint32_t exitCode;
    } cases[] = {
        {false, {"STATUS=Starting", "READY=1\nSTATUS=Running", "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}, 0},
        {true, {"STATUS=Starting", "STATUS=Stopped (error 1066)"}, ERROR_SERVICE_SPECIFIC_ERROR},
    };
    for (const auto& c : cases) {
        testutil::TempDir dir;
        NotifySocket socket(dir.path() / "notify");
        testutil::ScopedEnv env("NOTIFY_SOCKET", (dir.path() / "notify").c_str());
        // SIGTERM is blocked in this thread and in the service thread started
        // from it, so only the dispatcher's wait takes it.
        sigset_t set, old;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &old);
        FakeService::failStart = c.failStart;
        // Set before the dispatcher is called, because main runs on another thread and needs this
        // thread's id to signal it.
        FakeService::dispatcherThread = pthread_self();
        // Seeded with a nonzero value so the check below proves the dispatcher wrote zero on
        // success.
        std::uint32_t error = 99;
        ASSERT_TRUE(startServiceCtrlDispatcher({{L"kwqgateway", &FakeService::main}}, error));
        // The old mask is restored only after the dispatcher has returned. Until then a SIGTERM
        // from main cannot reach this thread with its default action, which would end the process.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(FakeService::startedAs, L"kwqgateway");
        for (const auto& m : c.messages) EXPECT_EQ(socket.next(), m);
        // lastReportedStatus holds the final status: exit code zero for a clean stop, the
        // service-specific code for a failed start.
        EXPECT_EQ(lastReportedStatus().win32ExitCode, c.exitCode);
    }
}

}  // namespace
}  // namespace kwq::platform
