// A real NTLM client against the package: curl --ntlm logs on to a minimal
// loopback HTTP server that runs the HTTP exchange of the gateway (401 with
// "WWW-Authenticate: NTLM", the CHALLENGE in a 401, success after the
// AUTHENTICATE) over AcceptSecurityContext with the "Negotiate" package.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "platform/secpkg/sspi.h"
#include "testutil/accountstore.h"
#include "testutil/tempdir.h"

namespace kwq::platform {
namespace {

// Serves exactly one accepted TCP connection on a loopback port the kernel picks. It answers HTTP
// requests until the security package reports success or failure, or until the client disconnects.
// The test reads the outcome through lastStatus() and user().
class OneConnectionServer {
public:
    // The zeroed address leaves the port at 0, so bind lets the kernel choose a free one, and
    // getsockname reads it back for port(). The thread starts last, after listener_ and port_ are
    // set, because serve() uses listener_.
    explicit OneConnectionServer(std::string scheme = "NTLM") : scheme_(std::move(scheme)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen failed");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneConnectionServer() {
        // The thread is joined before the listener is closed, so serve() never uses a descriptor
        // that has already been released.
        finish();
        ::close(listener_);
    }
    int port() const { return port_; }
    // What the server saw; both end the server first (its thread writes them).
    SECURITY_STATUS lastStatus() {
        // Calling this more than once is harmless, because finish() returns at once after the
        // first join.
        finish();
        return status_;
    }
    std::wstring user() {
        finish();
        return user_;
    }

private:
    void finish() {
        // After the first join the thread is no longer joinable, so the destructor and both
        // accessors may each call finish() in any order.
        if (!thread_.joinable()) return;
        ::shutdown(listener_, SHUT_RDWR);  // a server still waiting for its connection stops
        thread_.join();
    }

    // Reads one header block; false at the end of the connection.
    static bool readRequest(int fd, std::string& head) {
        head.clear();
        char c;
        // Reading one byte at a time means nothing past the blank line is consumed, so the next
        // request stays intact on the socket. A header block longer than 65536 bytes ends with
        // false.
        while (head.size() < 65536) {
            if (::recv(fd, &c, 1, 0) != 1) return false;
            head += c;
            // The block ends at the first CRLF CRLF; any request body after it is not read.
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
        }
        return false;
    }
    // MSG_NOSIGNAL stops a write to a peer that has already gone from raising SIGPIPE and killing
    // the test process; the number of bytes sent is not checked.
    static void send(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    void serve() {
        // Once finish() shuts the listener down, accept4 fails, so a server whose client never
        // connected returns without touching status_ or user_.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        CredHandle cred;
        CtxtHandle ctx;
        // Every round trip on this connection reuses cred and ctx, because each step of the
        // handshake continues the same logon.
        AcquireCredentialsHandle(L"Negotiate", SECPKG_CRED_INBOUND, &cred);
        std::string head;
        while (readRequest(fd, head)) {
            // For example "Authorization: NTLM " or "Authorization: Negotiate ", matching the
            // scheme that the 401 announced.
            const std::string prefix = "Authorization: " + scheme_ + " ";
            const auto at = head.find(prefix);
            // A request without this header (the client's first one) gets a 401 naming only the
            // scheme, which makes the client start the handshake.
            if (at == std::string::npos) {
                send(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: " + scheme_ + "\r\n\r\n");
                continue;
            }
            const auto end = head.find("\r\n", at);
            // The base64 token runs from just after the prefix up to the end of that header line.
            const auto token = base64Decode(head.substr(at + prefix.size(), end - at - prefix.size()));
            SecBuffer in{static_cast<std::uint32_t>(token.size()), SECBUFFER_TOKEN,
                         const_cast<std::uint8_t*>(token.data())};
            SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc inDesc{1, &in}, outDesc{1, &out};
            std::uint32_t attrs = 0;
            // The first call passes no context, so the package creates one in ctx; later calls
            // continue it. ASC_REQ_ALLOCATE_MEMORY makes the package allocate out.pvBuffer, which
            // FreeContextBuffer then releases.
            status_ = AcceptSecurityContext(&cred, ctx ? &ctx : nullptr, &inDesc, ASC_REQ_ALLOCATE_MEMORY,
                                            SECURITY_NATIVE_DREP, &ctx, &outDesc, &attrs);
            std::string answer;
            // An empty output token leaves answer empty.
            if (out.cbBuffer) answer = base64Encode(static_cast<const std::uint8_t*>(out.pvBuffer), out.cbBuffer);
            FreeContextBuffer(out.pvBuffer);
            // More steps are needed, so the package's token goes back base64-encoded in a 401, and
            // the loop waits for the next request on the same connection.
            if (status_ == SEC_I_CONTINUE_NEEDED) {
                send(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: " + scheme_ + " " +
                             answer + "\r\n\r\n");
            } else if (status_ == SEC_E_OK) {
                SecPkgContext_Names names;
                // The logged-on name goes into user_, where the tests compare it with the
                // domain-qualified account.
                QueryContextAttributes(&ctx, SECPKG_ATTR_NAMES, &names);
                user_ = names.sUserName;
                // A final SPNEGO token (accept-completed, mechListMIC) goes with the success.
                const std::string final =
                    answer.empty() ? std::string() : "WWW-Authenticate: " + scheme_ + " " + answer + "\r\n";
                // Content-Length 7 is the length of "welcome", the body curl prints just before
                // the status code.
                send(fd, "HTTP/1.1 200 Success\r\nContent-Length: 7\r\n" + final + "\r\nwelcome");
                break;
            } else {
                // Any other status closes with a 401 that carries no token, so the client stops;
                // status_ keeps the failure code.
                send(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                break;
            }
        }
        ::close(fd);
    }

    std::string scheme_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    SECURITY_STATUS status_ = 1;
    std::wstring user_;
};

// Runs a shell command and returns all of its standard output, or an empty string if the pipe
// can't be opened; the exit status is discarded.
std::string run(const std::string& command) {
    std::string output;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return output;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) output += buf;
    ::pclose(p);
    return output;
}

class CurlNtlm : public ::testing::Test {
protected:
    void SetUp() override {
        // Without curl the test is skipped; otherwise one account, LAB\alice with password
        // Alice-Pw1, is written into the directory that root makes the system root.
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        testutil::writeAccountStore(dir.path(), testutil::accountLine("LAB\\alice", L"Alice-Pw1"));
    }
    std::string curl(const std::string& credentials, int port) {
        // -o - keeps the body on stdout, and -w appends a space and the HTTP code. --noproxy keeps
        // environment proxies away from the loopback request, and 2>&1 folds error text into the
        // compared output.
        return run("curl -s --noproxy '*' --max-time 20 --ntlm -u '" + credentials + "' -o - -w ' %{http_code}' http://127.0.0.1:" +
                   std::to_string(port) + "/rpc/rpcproxy.dll 2>&1");
    }
    // dir is declared before root, so it exists when root's initializer reads its path and is
    // destroyed after root.
    testutil::TempDir dir;
    testutil::ScopedEnv root{"KWQ_SYSTEM_ROOT", dir.path().c_str()};
};

TEST_F(CurlNtlm, LogsOn) {
    std::string output;
    std::wstring user;
    SECURITY_STATUS status;
    {
        // The inner scope destroys the server, joining its thread, before the expectations run.
        OneConnectionServer server;
        output = curl("LAB\\alice:Alice-Pw1", server.port());
        status = server.lastStatus();
        user = server.user();
    }
    // The body "welcome" followed by the code that -w appends.
    EXPECT_EQ(output, "welcome 200");
    EXPECT_EQ(status, SEC_E_OK);
    EXPECT_EQ(user, L"LAB\\alice");
}

TEST_F(CurlNtlm, WrongPasswordIsDenied) {
    std::string output;
    SECURITY_STATUS status;
    {
        OneConnectionServer server;
        output = curl("LAB\\alice:wrong", server.port());
        status = server.lastStatus();
    }
    // The failing 401 has no body, so only the appended code remains.
    EXPECT_EQ(output, " 401");
    EXPECT_EQ(status, SEC_E_LOGON_DENIED);
}

// curl --negotiate with GSS-API's SPNEGO and the gss-ntlmssp mechanism: a
// real SPNEGO initiator that wraps NTLM (and sends a mechListMIC).
TEST_F(CurlNtlm, NegotiateThroughGssNtlmssp) {
    if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so") &&
        !std::filesystem::exists("/usr/lib/aarch64-linux-gnu/gssntlmssp/gssntlmssp.so"))
        GTEST_SKIP() << "gss-ntlmssp is not installed";
    // The client-side mechanism reads its domain, user and password from this file through
    // NTLM_USER_FILE.
    const auto userFile = dir.path() / "ntlm-user";
    std::ofstream(userFile) << "LAB:alice:Alice-Pw1\n";
    testutil::ScopedEnv users("NTLM_USER_FILE", userFile.c_str());
    // The cache file is never created, so no Kerberos credentials from the host environment can
    // take part.
    testutil::ScopedEnv noCache("KRB5CCNAME", (dir.path() / "no-ccache").c_str());
    std::string output;
    std::wstring user;
    SECURITY_STATUS status;
    {
        OneConnectionServer server("Negotiate");
        // "-u :" gives an empty user name, so curl leaves the credentials to GSS-API instead of
        // the command line.
        output = run("curl -s --noproxy '*' --max-time 20 --negotiate -u : -o - -w ' %{http_code}' http://127.0.0.1:" +
                     std::to_string(server.port()) + "/rpc/rpcproxy.dll 2>&1");
        status = server.lastStatus();
        user = server.user();
    }
    EXPECT_EQ(output, "welcome 200");
    EXPECT_EQ(status, SEC_E_OK);
    // The SPNEGO path must report the same domain-qualified name as plain NTLM.
    EXPECT_EQ(user, L"LAB\\alice");
}

}  // namespace
}  // namespace kwq::platform
