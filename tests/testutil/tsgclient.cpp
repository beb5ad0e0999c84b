/*
 * Creates a unique folder under the system temporary directory and removes it, with everything in
 * it, when the object is destroyed. Copying is deleted, so only one object owns and removes the
 * folder.
 */
#include "testutil/tsgclient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/base64.h"
#include "platform/accounts/ntcrypto.h"
#include "rpc/wire/rpcpdu.h"
#include "rpc/wire/rts.h"
#include "testutil/receivesteps.h"
#include "testutil/rpcprotection.h"

namespace kwq::testutil {

namespace {

using Clock = std::chrono::steady_clock;

// FreeRDP's NEGOTIATE flags in its HTTP contexts (signing and sealing asked).
constexpr std::uint32_t kHttpNegotiateFlags = 0xE20882B7;
// Content-Length announced in the IN channel's second request; the start PDU and every later PDU
// on that channel follow as its body.
constexpr std::uint32_t kInContentLength = 1073741824;
// Content-Length announced in the OUT channel's second request, which carries CONN/A1.
constexpr std::uint32_t kOutContentLength = 76;
constexpr std::uint32_t kOutRecycleContentLength = 120;  // FreeRDP's, with OUT_R1/A3
// How many PDUs of a new OUT channel, once it is switched to, are recorded in
// OutRecycling::firstPdus.
constexpr std::size_t kRecordedNewChannelPdus = 8;
// Upper bound on an HTTP head read by readHttpHead, and also on the 401 body openChannel reads.
constexpr std::size_t kMaxHttpHead = 16 * 1024;
// Length of the security verifier at the end of every protected PDU, which is also the auth_length
// written in requests.
constexpr std::size_t kVerifierLength = 16;
// The OUT channel's read buffer: readLoop compacts it so that room for one longest PDU always
// remains behind the unread bytes.
constexpr std::size_t kReadBufferSize = 256 * 1024;
// The largest frag_length that a 16-bit field can carry.
constexpr std::size_t kLongestPdu = 0xFFFF;

// One TLS client context for every channel: no certificate check (the
// gateway's test certificates are self-signed), writes that may be
// partial and resumed from a moved buffer.
SSL_CTX* clientContext() {
    // A function-local static is initialised once, even when several threads call this together.
    // If the lambda throws, the next call tries again.
    static SSL_CTX* const context = [] {
        // A write to a channel the gateway closed fails instead of ending
        // the test program.
        std::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr) throw std::runtime_error("SSL_CTX_new failed");
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // Partial writes let Channel::write advance by `written` on each call. A moving write
        // buffer lets a write retried after WANT_WRITE pass data + done rather than the first
        // pointer.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return context;
}

// Stores the low `bytes` bytes of value, least significant first; value 0x1234 with bytes 2 gives
// 34 12, and storeBE below gives 12 34.
void storeLE(std::uint8_t* at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void storeBE(std::uint8_t* at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) at[bytes - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Inverse of storeLE: the bytes 34 12 read with bytes 2 give 0x1234.
std::uint32_t loadLE(const std::uint8_t* at, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return v;
}

// Fills every byte of a cookie from the platform's random source; each client draws fresh cookies,
// so two clients never share them by construction.
tsgwire::Cookie randomCookie() {
    tsgwire::Cookie c{};
    platform::ntcrypto::randomBytes(c.data(), c.size());
    return c;
}

bool isAnswerType(std::uint8_t ptype) {
    return ptype == rpcpdu::kPtypeResponse || ptype == rpcpdu::kPtypeFault;
}

// PTYPEs of the answers to bind and alter_context (C706 12.6.4).
constexpr std::uint8_t kPtypeBindNak = 13;
// The reply to a bind in any form, accepted or refused, so deliver() can hand it to the call that
// sent the bind.
bool isBindAnswerType(std::uint8_t ptype) {
    return ptype == rpcpdu::kPtypeBindAck || ptype == kPtypeBindNak || ptype == rpcpdu::kPtypeAlterContextResp;
}

// Builds one request head. The first request of a channel announces Content-Length 0, and the
// second announces the channel's length and is followed at once by its start PDU. The token is
// sent base64-encoded after "NTLM ".
std::string httpRequest(const char* method, const std::string& host, const Bytes& token,
                        std::uint32_t contentLength) {
    return std::string(method) +
           " /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\n"
           "Cache-Control: no-cache\r\n"
           "Pragma: ResourceTypeUuid=44e265dd-7daf-42cd-8560-3cdb6e7a2729, "
           "SessionId=fbd9c34f-397d-471d-a109-1b08cc554624\r\n"
           "Accept: application/rpc\r\n"
           "User-Agent: MSRPC\r\n"
           "Host: " +
           host +
           "\r\n"
           "Connection: Keep-Alive\r\n"
           "Content-Length: " +
           std::to_string(contentLength) + "\r\nAuthorization: NTLM " + base64Encode(token) + "\r\n\r\n";
}

// Folds only ASCII A-Z, which is enough for comparing header names and values without case.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The value of the first header `name` (compared without case) in an HTTP
// head, without leading blanks.
std::optional<std::string> headerValue(const std::string& head, const std::string& name,
                                       const std::string& valuePrefix = "") {
    // Starts after the first CRLF, so the status line is never taken as a header. The loop ends
    // when no further CRLF is found or when only the final CRLF is left.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        // A header whose name matches but whose value lacks valuePrefix is passed over. This lets
        // a caller pick the "NTLM " one among several WWW-Authenticate headers.
        if (colon != std::string::npos && lowerAscii(line.substr(0, colon)) == lowerAscii(name)) {
            std::string value = line.substr(colon + 1);
            // When the value is all blanks, find_first_not_of gives npos and erase(0, npos) leaves
            // it empty.
            value.erase(0, value.find_first_not_of(' '));
            if (lowerAscii(value.substr(0, valuePrefix.size())) == lowerAscii(valuePrefix)) return value;
        }
        at = end;
    }
    return std::nullopt;
}

// The head up to its first CRLF, or the whole text when it has none.
std::string statusLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

}  // namespace

// ---- one TLS channel ---------------------------------------------------------------------

// A non-blocking socket with a TLS client on it; every wait polls with a
// deadline. The SSL object is used by one thread at a time (the owner's
// locks); shutdown() may come from any thread and wakes a waiting reader.
class TsgClient::Channel {
public:
    enum class Wait { Ready, TimedOut };
    // SSL_set_fd gives OpenSSL a socket BIO that does not close the descriptor, so the descriptor
    // is closed here after the SSL object is freed.
    ~Channel() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }

    // Resolves host, tries each address in turn until one connects, then runs the TLS handshake.
    // Every step shares one deadline, so an address that hangs uses up time the later ones would
    // have had. On failure `error` says which step failed.
    bool connect(const std::string& host, unsigned short port, Clock::time_point deadline, std::string& error,
                 bool smallSteps = false) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
            error = "cannot resolve " + host;
            return false;
        }
        bool connected = false;
        for (addrinfo* a = found; a && !connected; a = a->ai_next) connected = connectTo(*a, deadline, smallSteps);
        ::freeaddrinfo(found);
        if (!connected) {
            error = "cannot connect to " + host + ":" + std::to_string(port);
            return false;
        }
        // Small PDUs such as acknowledgements and pings go out at once instead of waiting to be
        // coalesced.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl_ = SSL_new(clientContext());
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
            error = "SSL_new failed";
            return false;
        }
        // The socket is non-blocking, so the handshake is repeated after each poll for the
        // direction OpenSSL asks for, until it succeeds, fails or the deadline passes.
        SSL_set_connect_state(ssl_);
        for (;;) {
            // OpenSSL's error queue is cleared before each call so that SSL_get_error reports this
            // call and not an older failure.
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_);
            if (r == 1) return true;
            if (!waitForSsl(SSL_get_error(ssl_, r), deadline)) {
                error = "TLS handshake failed";
                return false;
            }
        }
    }

    // Writes all n bytes or returns false. Any error other than WANT_READ/WANT_WRITE fails at
    // once; those two wait for the socket until the deadline.
    bool write(const std::uint8_t* data, std::size_t n, Clock::time_point deadline) {
        std::size_t done = 0;
        while (done < n) {
            ERR_clear_error();
            std::size_t written = 0;
            const int r = SSL_write_ex(ssl_, data + done, n - done, &written);
            if (r == 1) {
                done += written;
                continue;
            }
            if (!waitForSsl(SSL_get_error(ssl_, r), deadline)) return false;
        }
        return true;
    }

    // The bytes read (> 0); 0 when the channel ended or failed; -1 when
    // nothing came before the deadline. peek leaves them to be read.
    long read(std::uint8_t* data, std::size_t n, Clock::time_point deadline) { return take(data, n, deadline, false); }
    long peek(std::uint8_t* data, std::size_t n, Clock::time_point deadline) { return take(data, n, deadline, true); }

    // A deadline of Clock::now() makes this a single non-blocking attempt: poll gets a wait of 0
    // and reports TimedOut, so the result is -1 when nothing is ready.
    long take(std::uint8_t* data, std::size_t n, Clock::time_point deadline, bool peekOnly) {
        for (;;) {
            ERR_clear_error();
            std::size_t got = 0;
            const int r = peekOnly ? SSL_peek_ex(ssl_, data, n, &got) : SSL_read_ex(ssl_, data, n, &got);
            if (r == 1) return static_cast<long>(got);
            const int e = SSL_get_error(ssl_, r);
            // A clean TLS close or any hard error ends up here as 0, so callers treat both as the
            // channel's end.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return 0;
            if (poll(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) == Wait::TimedOut) return -1;
        }
    }

    // Ends the TCP connection at once (no TLS close_notify).
    void shutdown() {
        // SHUT_RDWR makes the socket report end of stream, which wakes a thread blocked in poll or
        // read on it. The descriptor itself stays open until the destructor, so a reader never
        // sees it reused.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    int fd() const { return fd_; }
    // Decrypted bytes already inside OpenSSL do not make the socket readable, so callers check
    // this before polling.
    bool hasBufferedBytes() const { return ssl_ && SSL_pending(ssl_) > 0; }

    // Waits for `events` until the deadline. Time_point::max() means no limit (a poll wait of -1);
    // otherwise each round waits at most 60 s and the loop goes on until the deadline has passed.
    Wait poll(short events, Clock::time_point deadline) const {
        for (;;) {
            pollfd p{fd_, events, 0};
            int wait = -1;
            if (deadline != Clock::time_point::max()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                wait = static_cast<int>(std::clamp<long long>(left, 0, 60000));
            }
            const int r = ::poll(&p, 1, wait);
            if (r > 0) return Wait::Ready;  // readable, writable, or ended: the next call tells
            if (r < 0 && errno == EINTR) continue;
            // A poll that returned 0 only because of the 60 s cap, with the deadline still ahead,
            // goes round again.
            if (r < 0 || Clock::now() >= deadline) return Wait::TimedOut;
        }
    }

private:
    // Non-blocking connect: EINPROGRESS is expected, then writability within the deadline and
    // SO_ERROR 0 confirm the connection.
    bool connectTo(const addrinfo& a, Clock::time_point deadline, bool smallSteps) {
        const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
        if (fd < 0) return false;
        // The small-steps setting is applied to the socket before connect().
        if (smallSteps) takeInSmallSteps(fd);
        if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return false;
        }
        // fd_ is set before polling because poll() reads the member, and it is reset to -1 if this
        // address fails so that the next address starts clean.
        fd_ = fd;
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(POLLOUT, deadline) == Wait::TimedOut || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            ::close(fd);
            fd_ = -1;
            return false;
        }
        return true;
    }

    // True only when the socket became ready in the direction OpenSSL asked for; any other SSL
    // error, or the deadline, gives false.
    bool waitForSsl(int sslError, Clock::time_point deadline) const {
        if (sslError == SSL_ERROR_WANT_READ) return poll(POLLIN, deadline) == Wait::Ready;
        if (sslError == SSL_ERROR_WANT_WRITE) return poll(POLLOUT, deadline) == Wait::Ready;
        return false;
    }

    std::atomic<int> fd_{-1};  // shutdown() may read it from another thread
    SSL* ssl_ = nullptr;
};

// ---- answers ---------------------------------------------------------------------------------

bool Answer::verified() const {
    // False for an answer without PDUs. Otherwise it needs every PDU to carry a verifier that
    // checked out with status 0, so one unprotected fragment makes the whole answer unverified.
    if (pdus.empty()) return false;
    return std::all_of(pdus.begin(), pdus.end(), [](const PduInfo& p) { return p.protectedPdu && p.securityStatus == 0; });
}

// The fault's status for a fault, the decoded result for a decoded response, and otherwise 0. A 0
// therefore does not tell success apart from an undecoded answer.
std::uint32_t CallResult::code() const {
    if (answer.isFault()) return answer.faultStatus;
    return answer.isResponse() && decoded ? out.result : 0;
}

// ---- set-up ----------------------------------------------------------------------------------

TsgClient::TsgClient(Options options)
    : options_(std::move(options)), in_(std::make_unique<Channel>()), out_(std::make_unique<Channel>()) {
    connectionCookie_ = randomCookie();
    inCookie_ = randomCookie();
    outCookie_ = randomCookie();
    associationGroup_ = randomCookie();
    // The OUT window starts at the receive window announced in CONN/A1; countResponse uses it up
    // and resets it.
    outWindowAvailable_ = options_.receiveWindow;
}

// close() shuts both channels, which ends the reader's blocking read, so the join returns.
TsgClient::~TsgClient() {
    close();
    if (reader_.joinable()) reader_.join();
}

// Each operation's wait, or options.timeout when none is given.
TsgClient::Clock::time_point TsgClient::deadline(std::optional<Milliseconds> wait) const {
    return Clock::now() + wait.value_or(options_.timeout);
}

// Keeps only the first failure. Later ones, often consequences of it, are dropped, so error()
// reports the earliest cause.
void TsgClient::fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (error_.empty()) error_ = text;
}

std::string TsgClient::error() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return error_;
}

Bytes TsgClient::bindAck() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return bindAck_;
}

// An HTTP answer's header block up to its empty line and no byte beyond
// (what follows is read, or left, as FreeRDP does), looked at before it is
// taken rather than read byte by byte.
bool TsgClient::readHttpHead(Channel& channel, Clock::time_point until, std::string& head) {
    // Peeks, looks for the empty line in the peeked bytes (plus the tail already taken), then
    // reads exactly up to it. For example, with head ending in "\r\n\r" (back = 3) and a peek of
    // "\nHTTP/1.1...", the window is "\r\n\r\nHTTP..." with at = 0, so want = 0 + 4 - 3 = 1 and
    // only the '\n' is taken.
    static const std::string end = "\r\n\r\n";
    std::uint8_t chunk[2048];
    while (head.size() < kMaxHttpHead) {
        // The peek is capped so that head never grows past kMaxHttpHead; an end, failure or
        // timeout during the peek gives false.
        const long seen = channel.peek(chunk, std::min(sizeof chunk, kMaxHttpHead - head.size()), until);
        if (seen <= 0) return false;
        // The end may have begun in what was taken before.
        const std::size_t back = std::min(head.size(), end.size() - 1);
        const std::string window = head.substr(head.size() - back) +
                                   std::string(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(seen));
        const std::size_t at = window.find(end);
        const std::size_t want = at == std::string::npos ? static_cast<std::size_t>(seen) : at + end.size() - back;
        // The bytes were just peeked, so these reads return them, though possibly in pieces; hence
        // the loop.
        for (std::size_t got = 0; got < want;) {
            const long n = channel.read(chunk + got, want - got, until);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        head.append(reinterpret_cast<const char*>(chunk), want);
        if (at != std::string::npos) return true;
    }
    return true;  // as long as a head may be: taken as it is
}

// Request 1 with NEGOTIATE, its 401 with the CHALLENGE (the body read when
// FreeRDP would read it), request 2 with AUTHENTICATE, then the start PDU.
bool TsgClient::openChannel(Channel& channel, const char* method, std::uint32_t contentLength,
                            const Bytes& startPdu) {
    // One deadline covers the connect, both requests and the 401 answer.
    const auto until = deadline(std::nullopt);
    std::string error;
    if (!channel.connect(options_.host, options_.port, until, error, options_.smallSteps)) {
        fail(std::string(method) + ": " + error);
        return false;
    }
    platform::testing::NtlmTestClient::Options ntlmOptions;
    ntlmOptions.user = options_.user;
    ntlmOptions.domain = options_.domain;
    ntlmOptions.password = options_.password;
    ntlmOptions.negotiateFlags = kHttpNegotiateFlags;
    platform::testing::NtlmTestClient ntlm(ntlmOptions);
    const std::string first = httpRequest(method, options_.hostHeader, ntlm.firstToken(), 0);
    if (!channel.write(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), until)) {
        fail(std::string(method) + ": the first request could not be written");
        return false;
    }
    std::string head;
    if (!readHttpHead(channel, until, head)) {
        fail(std::string(method) + ": no complete answer to the first request: " + head);
        return false;
    }
    // FreeRDP reads a body only for these content types.
    const auto type = lowerAscii(headerValue(head, "Content-Type").value_or(""));
    const auto length = headerValue(head, "Content-Length");
    if (length && (type == "application/rpc" || type == "text/plain" || type == "text/html")) {
        // A Content-Length that is not a number parses as 0, so nothing is read.
        std::string body(std::min<unsigned long>(std::strtoul(length->c_str(), nullptr, 10), kMaxHttpHead), '\0');
        std::size_t got = 0;
        while (got < body.size()) {
            const long n = channel.read(reinterpret_cast<std::uint8_t*>(&body[got]), body.size() - got, until);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    const auto challenge = headerValue(head, "WWW-Authenticate", "NTLM ");
    std::optional<Bytes> authenticate;
    // substr(5) drops the "NTLM " prefix that headerValue matched; nextToken gives no value when
    // the CHALLENGE cannot be used.
    if (challenge) authenticate = ntlm.nextToken(base64Decode(challenge->substr(5)));
    if (!authenticate) {
        fail(std::string(method) + ": no usable NTLM challenge in \"" + statusLine(head) + "\"");
        return false;
    }
    const std::string second = httpRequest(method, options_.hostHeader, *authenticate, contentLength);
    // The second request and its start PDU go out back to back on the authenticated connection,
    // with no answer awaited in between.
    if (!channel.write(reinterpret_cast<const std::uint8_t*>(second.data()), second.size(), until) ||
        !channel.write(startPdu.data(), startPdu.size(), until)) {
        fail(std::string(method) + ": the second request could not be written");
        return false;
    }
    return true;
}

// The IN channel opens first and then the OUT channel, and the OUT channel's start is checked
// before the reader thread exists, so readBuffer_ is only ever used by one thread at a time. On
// failure no reader is started, and the destructor's joinable() check allows for that.
bool TsgClient::connect() {
    if (!openChannel(*in_, "RPC_IN_DATA", kInContentLength,
                     tsgwire::connB1(connectionCookie_, inCookie_, associationGroup_)) ||
        !openChannel(*out_, "RPC_OUT_DATA", kOutContentLength,
                     tsgwire::connA1(connectionCookie_, outCookie_, options_.receiveWindow)) ||
        !readOutChannelStart())
        return false;
    reader_ = std::thread([this] { readLoop(); });
    return true;
}

// The OUT channel's 200 header, CONN/A3 and CONN/C2 (whatever follows stays
// in the read buffer for the reader).
bool TsgClient::readOutChannelStart() {
    const auto until = deadline(std::nullopt);
    // The read buffer is allocated here; bytes left behind CONN/C2 are the reader's first input.
    readBuffer_.assign(kReadBufferSize, 0);
    readBegin_ = readEnd_ = 0;
    for (;;) {
        // Each round parses the whole buffer again from its start, until the head and both RTS
        // PDUs are there or something is wrong.
        const StartState state = parseOutChannelStart();
        if (state != StartState::Incomplete) return state == StartState::Complete;
        if (!readStartBytes(until)) return false;
    }
}

// The next bytes of the OUT channel into the read buffer. The IN channel
// answers nothing when all is well: bytes or its end there mean the
// gateway refused it.
bool TsgClient::readStartBytes(Clock::time_point until) {
    // Polls both channels in rounds of at most 100 ms until the OUT channel yields bytes, the IN
    // channel speaks or ends, or `until` passes.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            fail("RPC_OUT_DATA: no 200 answer, CONN/A3 and CONN/C2 in time");
            return false;
        }
        pollfd fds[2] = {{out_->fd(), POLLIN, 0}, {in_->fd(), POLLIN, 0}};
        // When OpenSSL already holds OUT bytes the poll is skipped, since the socket may not be
        // readable; the revents then stay 0 as initialised.
        if (!out_->hasBufferedBytes() && ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 100))) <= 0)
            continue;
        if (fds[1].revents) {
            std::uint8_t chunk[512];
            // A non-blocking read; -1 means the IN socket carried only TLS records with no
            // application bytes, which is not a refusal.
            const long n = in_->read(chunk, sizeof chunk, Clock::now());
            if (n == 0) {
                fail("RPC_IN_DATA: the gateway closed the channel");
                return false;
            }
            if (n > 0) {
                fail("RPC_IN_DATA: the gateway answered \"" +
                     statusLine(std::string(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n))) + "\"");
                return false;
            }
        }
        if (!fds[0].revents && !out_->hasBufferedBytes()) continue;
        // Also non-blocking; -1 (no application bytes yet) goes round again.
        const long n = out_->read(readBuffer_.data() + readEnd_, readBuffer_.size() - readEnd_, Clock::now());
        if (n == 0) {
            fail("RPC_OUT_DATA: the gateway closed the channel");
            return false;
        }
        if (n > 0) {
            readEnd_ += static_cast<std::size_t>(n);
            return true;
        }
    }
}

// Looks at what the OUT channel brought so far: the header (status 200),
// then two RTS PDUs that must be CONN/A3 and CONN/C2, whose receive window
// is the IN channel's.
TsgClient::StartState TsgClient::parseOutChannelStart() {
    // headEnd is found in a copy of all bytes so far, so a head split across reads is still found.
    const std::string text(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(readEnd_));
    const std::size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) return StartState::Incomplete;
    // Only the exact status prefix "HTTP/1.1 200 " is accepted; any other status is reported with
    // its status line.
    if (text.compare(0, 13, "HTTP/1.1 200 ") != 0) {
        fail("RPC_OUT_DATA: the gateway answered \"" + statusLine(text) + "\"");
        return StartState::Failed;
    }
    tsgwire::RtsPdu pdus[2];
    std::size_t at = headEnd + 4;
    for (auto& pdu : pdus) {
        if (readEnd_ - at < rpcpdu::kCommonHeaderLength) return StartState::Incomplete;
        // frag_length is read as little-endian from bytes 8 and 9 of the common header.
        const std::size_t length = loadLE(readBuffer_.data() + at + 8, 2);
        if (readEnd_ - at < length) return StartState::Incomplete;
        // Both start PDUs must parse as RTS and carry no flags.
        if (!tsgwire::readRts(readBuffer_.data() + at, length, pdu) || pdu.flags != rts::RTS_FLAG_NONE) {
            fail("RPC_OUT_DATA: not CONN/A3 and CONN/C2 after the header");
            return StartState::Failed;
        }
        at += length;
    }
    const tsgwire::RtsCommand* window = pdus[1].find(rts::ReceiveWindowSize);
    // CONN/A3 must hold just a ConnectionTimeout. CONN/C2 must hold three commands among which
    // Version, ReceiveWindowSize and ConnectionTimeout are found; their order is not checked.
    if (pdus[0].commands.size() != 1 || !pdus[0].find(rts::ConnectionTimeout) || pdus[1].commands.size() != 3 ||
        !pdus[1].find(rts::Version) || !window || !pdus[1].find(rts::ConnectionTimeout)) {
        fail("RPC_OUT_DATA: not CONN/A3 and CONN/C2 after the header");
        return StartState::Failed;
    }
    std::lock_guard<std::mutex> lock(flowMutex_);
    // The IN window the client starts from is the receive window the gateway gave in CONN/C2.
    stats_.inWindowSize = window->value;
    stats_.inWindowAvailable = window->value;
    // Whatever follows CONN/C2 in the buffer stays there for readLoop to take first.
    readBegin_ = at;
    return StartState::Complete;
}

// Sends a bind carrying NTLM NEGOTIATE as call 2, waits for its answer, takes the CHALLENGE from
// the bind_ack's auth value, and answers with auth3 carrying AUTHENTICATE. The signing or sealing
// flags are chosen by options.authLevel.
bool TsgClient::bind() {
    platform::testing::NtlmTestClient::Options ntlmOptions;
    ntlmOptions.user = options_.user;
    ntlmOptions.domain = options_.domain;
    ntlmOptions.password = options_.password;
    ntlmOptions.negotiateFlags = options_.authLevel == kAuthLevelPrivacy ? kRpcSealingFlags : kRpcSigningFlags;
    rpcNtlm_ = std::make_unique<platform::testing::NtlmTestClient>(ntlmOptions);

    constexpr std::uint32_t kBindCallId = 2;  // FreeRDP's: bind, auth3 and the first request share it
    registerCall(kBindCallId, Taker::Call);
    if (!sendRaw(tsgwire::bindPdu(kBindCallId, options_.authLevel, rpcNtlm_->firstToken()))) return false;
    Answer ack = awaitAnswer(kBindCallId);
    // Kind BindAck also covers bind_nak and alter_context_resp, so the PTYPE byte is checked as
    // well.
    if (ack.kind != Answer::Kind::BindAck || ack.raw.size() < 3 || ack.raw[2] != rpcpdu::kPtypeBindAck) {
        fail("bind: no bind_ack");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        bindAck_ = ack.raw;
    }
    rpcpdu::Frame frame;
    if (rpcpdu::readFrame(ack.raw.data(), ack.raw.size(), rpcpdu::kCommonHeaderLength, frame) !=
            rpcpdu::PduError::None ||
        !frame.auth) {
        fail("bind: the bind_ack carries no auth value");
        return false;
    }
    // The CHALLENGE runs from the auth value's offset to the end of the bind_ack.
    const Bytes challenge(ack.raw.begin() + static_cast<std::ptrdiff_t>(frame.auth->valueOffset), ack.raw.end());
    const auto authenticate = rpcNtlm_->nextToken(challenge);
    if (!authenticate) {
        fail("bind: the bind_ack's CHALLENGE is not usable");
        return false;
    }
    if (!sendRaw(tsgwire::auth3Pdu(kBindCallId, options_.authLevel, *authenticate))) return false;
    // No answer to auth3 is awaited. From here on requests get a sec_trailer and verifier, and
    // answers with an auth part are checked or opened.
    securityActive_ = true;
    return true;
}

// ---- the IN channel --------------------------------------------------------------------------

bool TsgClient::reserveInWindow(std::size_t n) {
    // With respectInWindow set, waits until the gateway's window has room or the OUT channel ends,
    // and fails on the end or the deadline. n is always subtracted and counted, even below zero.
    // For example, with a window of 65536, 1000 available and n = 70000, it waits for 65536 and
    // leaves -4464.
    std::unique_lock<std::mutex> lock(flowMutex_);
    if (options_.respectInWindow) {
        // A PDU larger than the whole window waits for a whole window.
        const auto need = static_cast<std::int64_t>(std::min<std::size_t>(n, stats_.inWindowSize));
        // wait_until gives false when the deadline passes with the predicate still false.
        if (!flowChanged_.wait_until(lock, deadline(std::nullopt), [&] {
                return outEnded_.load() || stats_.inWindowAvailable >= need;
            }) ||
            outEnded_.load()) {
            lock.unlock();
            fail("IN channel: no room in the gateway's receive window");
            return false;
        }
    }
    stats_.inWindowAvailable -= static_cast<std::int64_t>(n);
    stats_.inBytesSent += n;
    return true;
}

// RTS PDUs (rpc false) do not use up the gateway's IN window; only RPC PDUs reserve room first.
bool TsgClient::writeIn(const std::uint8_t* data, std::size_t n, bool rpc) {
    if (rpc && !reserveInWindow(n)) return false;
    std::lock_guard<std::mutex> lock(inMutex_);
    if (in_->write(data, n, deadline(std::nullopt))) return true;
    fail("IN channel: a write failed");
    return false;
}

bool TsgClient::sendRaw(const Bytes& pdu) {
    // The PTYPE sits in byte 2, so a PDU of two bytes or fewer is counted as RTS and reserves no
    // window.
    const bool rpc = pdu.size() > 2 && pdu[2] != rts::kPtypeRts;
    return writeIn(pdu.data(), pdu.size(), rpc);
}

// A pipe call takes the single pipe slot and clears events left from a former pipe. Any other
// taker gets a fresh PendingCall, which replaces an earlier entry with the same id.
void TsgClient::registerCall(std::uint32_t callId, Taker taker) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (taker == Taker::Pipe) {
        pipeCallId_ = callId;
        pipeOpen_ = true;
        pipeEvents_.clear();
        return;
    }
    PendingCall& call = calls_[callId];
    call = PendingCall();
    call.async = taker == Taker::Async;
}

void TsgClient::unregisterCall(std::uint32_t callId, Taker taker) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (taker == Taker::Pipe)
        pipeOpen_ = false;
    else
        calls_.erase(callId);
}

// FreeRDP's framing: one fragment, the stub padded to 4, a sec_trailer
// {10, level, pad, 0, 0} and a 16-byte verifier over everything before it
// (the stub and its padding sealed at the privacy level). With
// options.fragmentSize a request longer than that goes out as fragments of
// at most that many bytes, as other RPC runtimes send them: each with the
// whole request header (alloc_hint the stub left from it on), its own
// padding and verifier, in order.
std::uint32_t TsgClient::sendFramedRequest(std::uint16_t opnum, std::uint32_t callId, Taker taker,
                                           const std::uint8_t* head, std::size_t headLength,
                                           const std::uint8_t* body, std::size_t bodyLength) {
    // Sends a request whose stub is head followed by body, without joining them, and returns its
    // call id, or 0 when no fragment went out.
    const std::size_t stubLength = headLength + bodyLength;
    const bool secure = securityActive_.load();
    const auto framedLength = [&](std::size_t part) { return framedRequestLength(part, secure); };
    // The stub bytes of every fragment but the last: a multiple of 8.
    const std::size_t partLength = fragmentPartLength(stubLength, secure);
    // fragmentPartLength gives 0 when options.fragmentSize leaves no room for 8 stub bytes.
    if (partLength == 0 && stubLength != 0) {
        fail("a fragment size of " + std::to_string(options_.fragmentSize) + " bytes leaves no room for a stub");
        return 0;
    }
    // frag_length has 16 bits, so a request sent whole must fit within 0xFFFF bytes.
    if (partLength == stubLength && framedLength(stubLength) > kLongestPdu) {
        fail("a request of " + std::to_string(framedLength(stubLength)) + " bytes does not fit one PDU");
        return 0;
    }
    // One request at a time (but one that betweenFragments() sends in the
    // middle of another): its fragments go out one after the other and
    // take their sequence numbers in that order. The IN channel's lock is
    // taken for each write alone, so that the reader's acknowledgements go
    // out between fragments while a fragment waits for the IN window.
    std::lock_guard<std::recursive_mutex> requestLock(requestMutex_);
    // callId 0 takes the next id from the counter; a given id is sent as it is.
    const std::uint32_t id = callId != 0 ? callId : nextCallId_++;
    // The one-shot hooks are moved out before anything is sent. A request sent from within
    // `between` therefore runs with them already cleared and does not act on them a second time.
    auto between = std::move(betweenFragments_);
    betweenFragments_.reset();
    auto emptyFragments = std::move(emptyFragments_);
    emptyFragments_.reset();
    registerCall(id, taker);
    std::size_t offset = 0, fragmentIndex = 0, fragmentsOut = 0;
    std::size_t empties = 0;  // fragments without a stub still to go before the rest
    do {
        // An empty fragment carries no stub and leaves offset where it is.
        const std::size_t part = empties > 0 ? 0 : std::min(partLength, stubLength - offset);
        const bool first = fragmentsOut == 0, last = empties == 0 && offset + part == stubLength;
        // With security on, the stub is padded to a multiple of 4; a part of 10 bytes gets 2 bytes
        // of padding.
        const std::size_t pad = secure ? (4 - part % 4) % 4 : 0;
        const std::size_t length = framedLength(part);
        // Once a fragment is out, the call stays registered whatever
        // becomes of the rest: the gateway may have answered it already (a
        // fault for a fragment it refused) before it closed the channels.
        if (!reserveInWindow(length)) {
            if (first) unregisterCall(id, taker);
            // Once a fragment has gone out the id is returned, so the caller can still wait for
            // the gateway's answer.
            return first ? 0 : id;
        }
        Bytes& pdu = requestBuffer_;
        pdu.assign(length, 0);
        // Version 5; byte 1, the minor version, stays 0 from the assign.
        pdu[0] = 5;
        pdu[2] = rpcpdu::kPtypeRequest;
        pdu[3] = static_cast<std::uint8_t>((first ? rpcpdu::PFC_FIRST_FRAG : 0) | (last ? rpcpdu::PFC_LAST_FRAG : 0));
        pdu[4] = bigEndianRequests_ ? 0x00 : 0x10;  // big- or little-endian, ASCII, IEEE
        const auto store = bigEndianRequests_ ? storeBE : storeLE;
        // frag_length, then auth_length (kVerifierLength only when protected).
        store(&pdu[8], static_cast<std::uint32_t>(length), 2);
        store(&pdu[10], secure ? kVerifierLength : 0, 2);
        store(&pdu[12], id, 4);
        // For example, a 1000-byte stub sent in parts of 496 gives alloc_hint 1000, then 504, then
        // 8.
        store(&pdu[16], static_cast<std::uint32_t>(stubLength - offset), 4);  // alloc_hint
        store(&pdu[22], opnum, 2);                                             // p_cont_id 0 before it
        // The stub bytes [offset, offset + part): from the head, then the body.
        std::size_t at = rpcpdu::kRequestHeaderLength, from = offset, left = part;
        if (from < headLength) {
            const std::size_t n = std::min(left, headLength - from);
            std::memcpy(&pdu[at], head + from, n);
            at += n;
            from += n;
            left -= n;
        }
        if (left) std::memcpy(&pdu[at], body + (from - headLength), left);
        if (secure) {
            // The sec_trailer sits right before the verifier at the end; the bytes after pad, and
            // the verifier itself, stay 0 until the NTLM call fills them.
            const std::size_t trailer = length - kVerifierLength - rpcpdu::kSecTrailerLength;
            pdu[trailer] = kAuthTypeWinNt;
            pdu[trailer + 1] = options_.authLevel;
            pdu[trailer + 2] = static_cast<std::uint8_t>(pad);
            // The buffers split the PDU into the header, the stub with padding and trailer up to
            // `trailer`, and the verifier, for the NTLM sign or seal call to work on in place.
            PduBuffers buffers(pdu.data(), rpcpdu::kRequestHeaderLength, trailer, kVerifierLength);
            const auto status = options_.authLevel == kAuthLevelPrivacy ? rpcNtlm_->encrypt(&buffers.desc)
                                                                        : rpcNtlm_->makeSignature(&buffers.desc);
            if (status != 0) {
                fail("a request could not be protected");
                if (first) unregisterCall(id, taker);
                return first ? 0 : id;
            }
        }
        // Compares the index before it is incremented. The lowest bit of the PDU's last byte is
        // flipped after protection, so that byte belongs to the verifier when security is on; this
        // happens once, and the setting is then cleared.
        if (tamperedFragment_ == fragmentIndex++) {
            pdu.back() ^= 0x01;
            tamperedFragment_.reset();
        }
        bool written = false;
        {
            std::lock_guard<std::mutex> lock(inMutex_);
            written = in_->write(pdu.data(), pdu.size(), deadline(std::nullopt));
        }
        if (!written) {
            fail("IN channel: a write failed");
            if (first) unregisterCall(id, taker);
            return first ? 0 : id;
        }
        ++fragmentsOut;
        if (empties > 0)
            --empties;
        else
            offset += part;
        // After fragment `first` (0-based) is out and stub remains, `second` empty fragments
        // follow. With emptyFragmentsAfter(0, 2), fragment 0 carries data, fragments 1 and 2 are
        // empty with alloc_hint unchanged, and the data resumes at fragment 3.
        if (emptyFragments && emptyFragments->first + 1 == fragmentsOut && offset < stubLength) {
            empties = emptyFragments->second;
            emptyFragments.reset();
        }
        // fragmentIndex counts fragments built so far, so the callback runs right after fragment
        // `first` went out, and only when more of this request is still to come.
        if (between && between->first + 1 == fragmentIndex && offset < stubLength) {
            // Another request goes out here, with the next sequence number.
            between->second();
            between.reset();
        }
    } while (offset < stubLength || empties > 0);
    return id;
}

// Header, part, padding to 4 and, when secure, sec_trailer and verifier: a part of 10 secure bytes
// takes kRequestHeaderLength + 12 + kSecTrailerLength + 16.
std::size_t TsgClient::framedRequestLength(std::size_t part, bool secure) {
    const std::size_t pad = secure ? (4 - part % 4) % 4 : 0;
    return rpcpdu::kRequestHeaderLength + part + pad + (secure ? rpcpdu::kSecTrailerLength + kVerifierLength : 0);
}

// The whole stub when no fragment size is set or the request fits one. Otherwise it gives the
// largest multiple of 8 that fits beside the fixed overhead; if the room left is 45 bytes the part
// is 40, and under 8 bytes it gives 0.
std::size_t TsgClient::fragmentPartLength(std::size_t stubLength, bool secure) const {
    if (options_.fragmentSize == 0 || framedRequestLength(stubLength, secure) <= options_.fragmentSize)
        return stubLength;
    const std::size_t room = framedRequestLength(0, secure);
    if (options_.fragmentSize < room + 8) return 0;
    return (options_.fragmentSize - room) / 8 * 8;
}

// The bytes a request puts on the IN channel, computed the same way as sendFramedRequest's
// fragments (empty fragments not included). A 100-byte stub in parts of 40 counts two framed parts
// of 40 and one of 20.
std::size_t TsgClient::requestWireLength(std::size_t stubLength) const {
    const bool secure = securityActive_.load();
    const std::size_t part = fragmentPartLength(stubLength, secure);
    if (part == 0 || part >= stubLength) return framedRequestLength(stubLength, secure);
    const std::size_t whole = stubLength / part, rest = stubLength % part;
    return whole * framedRequestLength(part, secure) + (rest ? framedRequestLength(rest, secure) : 0);
}

// Builds the same head as sendToServer so that its length counts too.
std::size_t TsgClient::sendToServerWireLength(std::size_t n) const {
    return requestWireLength(tsgwire::sendToServerHead(channelContext_, n).size() + n);
}

// Taken under requestMutex_, so the setting cannot change while a request is being framed.
void TsgClient::tamperWithFragment(std::size_t index) {
    std::lock_guard<std::recursive_mutex> lock(requestMutex_);
    tamperedFragment_ = index;
}

// Applies to every header field written through `store`, and to the data-representation byte 4.
void TsgClient::setBigEndianRequests(bool bigEndian) {
    std::lock_guard<std::recursive_mutex> lock(requestMutex_);
    bigEndianRequests_ = bigEndian;
}

void TsgClient::emptyFragmentsAfter(std::size_t index, std::size_t count) {
    std::lock_guard<std::recursive_mutex> lock(requestMutex_);
    emptyFragments_.emplace(index, count);
}

void TsgClient::betweenFragments(std::size_t index, std::function<void()> between) {
    std::lock_guard<std::recursive_mutex> lock(requestMutex_);
    betweenFragments_.emplace(index, std::move(between));
}

// The request is sent whole or in fragments as options.fragmentSize decides, and the answer is
// awaited by callId.
std::uint32_t TsgClient::sendRequest(std::uint16_t opnum, const Bytes& stub, std::uint32_t callId) {
    return sendFramedRequest(opnum, callId, Taker::Call, stub.data(), stub.size(), nullptr, 0);
}

// ---- waiting -----------------------------------------------------------------------------------

Answer TsgClient::awaitAnswer(std::uint32_t callId, std::optional<Milliseconds> wait) {
    // Ready when the call is no longer registered, has its answer, or the OUT channel has ended.
    std::unique_lock<std::mutex> lock(stateMutex_);
    Answer result;
    result.callId = callId;
    const auto ready = [&] {
        const auto it = calls_.find(callId);
        return it == calls_.end() || it->second.done || outEnded_.load();
    };
    // With answerSpin set, this busy-waits first. It watches handedOver_ without the lock and
    // takes the lock to test readiness only when the reader has handed something over, for at most
    // answerSpin and never past the deadline.
    if (options_.answerSpin.count() > 0 && !ready()) {
        const auto until = std::min(Clock::now() + options_.answerSpin, deadline(wait));
        std::uint64_t seen = handedOver_.load();
        lock.unlock();
        bool done = false;
        while (!done && Clock::now() < until) {
            const std::uint64_t now = handedOver_.load();
            if (now == seen) {
                // The reader may be waiting for this very core.
                std::this_thread::yield();
                continue;
            }
            seen = now;
            std::lock_guard<std::mutex> check(stateMutex_);
            done = ready();
        }
        lock.lock();
    }
    // Returns at once if the spin already found the answer; otherwise it sleeps until a notify or
    // the deadline.
    stateChanged_.wait_until(lock, deadline(wait), ready);
    const auto it = calls_.find(callId);
    if (it == calls_.end()) return result;  // never sent, or taken before: TimedOut
    if (it->second.done) {
        result = std::move(it->second.answer);
        calls_.erase(it);
        return result;
    }
    // The OUT channel ended before the last fragment: whatever fragments came are returned, marked
    // Closed.
    if (outEnded_.load()) {
        result = std::move(it->second.answer);  // what came before the end
        result.kind = Answer::Kind::Closed;
        calls_.erase(it);
        return result;
    }
    return result;  // TimedOut; the call stays registered
}

// Takes the oldest unclaimed PDU, in arrival order. With none left it reports Closed once the OUT
// channel has ended, and otherwise returns a default Answer after the wait.
Answer TsgClient::nextPdu(std::optional<Milliseconds> wait) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    stateChanged_.wait_until(lock, deadline(wait), [&] { return !unclaimed_.empty() || outEnded_.load(); });
    Answer result;
    if (!unclaimed_.empty()) {
        result = std::move(unclaimed_.front());
        unclaimed_.pop_front();
    } else if (outEnded_.load()) {
        result.kind = Answer::Kind::Closed;
    }
    return result;
}

// Events queue here only while no pipe handler is set; with a handler, the reader passes them to
// it directly.
PipeEvent TsgClient::nextPipeEvent(std::optional<Milliseconds> wait) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    stateChanged_.wait_until(lock, deadline(wait), [&] { return !pipeEvents_.empty() || outEnded_.load(); });
    PipeEvent event;
    if (!pipeEvents_.empty()) {
        event = std::move(pipeEvents_.front());
        pipeEvents_.pop_front();
    } else if (outEnded_.load()) {
        event.kind = PipeEvent::Kind::Closed;
    }
    return event;
}

// True once the reader has ended, false if the wait passed first.
bool TsgClient::waitClosed(std::optional<Milliseconds> wait) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    return stateChanged_.wait_until(lock, deadline(wait), [&] { return outEnded_.load(); });
}

// True only when every counted async request has been answered. A timeout, or an OUT end with
// answers outstanding, gives false.
bool TsgClient::awaitAsyncAnswers(std::optional<Milliseconds> wait) {
    std::unique_lock<std::mutex> lock(flowMutex_);
    return flowChanged_.wait_until(lock, deadline(wait), [&] {
        return stats_.asyncAnswered == stats_.asyncSent || outEnded_.load();
    }) && stats_.asyncAnswered == stats_.asyncSent;
}

// A copy, taken under flowMutex_ so that its counters agree with each other.
ClientStats TsgClient::stats() const {
    std::lock_guard<std::mutex> lock(flowMutex_);
    return stats_;
}

// ---- the operations ------------------------------------------------------------------------

CallResult TsgClient::decode(std::uint16_t opnum, Answer answer) {
    // Only responses are decoded; faults, closes and timeouts come back with decoded false.
    CallResult result;
    result.answer = std::move(answer);
    if (!result.answer.isResponse()) return result;
    const auto status =
        tsgwire::readAnswer(opnum, result.answer.stub.data(), result.answer.stub.size(), result.out);
    result.decoded = status.ok();
    result.decodeError = status.error();
    return result;
}

CallResult TsgClient::awaitCall(std::uint16_t opnum, std::uint32_t callId, std::optional<Milliseconds> wait) {
    return decode(opnum, awaitAnswer(callId, wait));
}

// Id 0 means no fragment went out; the result then reads Closed if the channels are closed and
// TimedOut otherwise.
CallResult TsgClient::call(std::uint16_t opnum, const Bytes& stub, std::optional<Milliseconds> wait) {
    const std::uint32_t id = sendRequest(opnum, stub);
    if (id == 0) {
        CallResult failed;
        failed.answer.kind = closed() ? Answer::Kind::Closed : Answer::Kind::TimedOut;
        return failed;
    }
    return awaitCall(opnum, id, wait);
}

CallResult TsgClient::createTunnel() {
    tsproxy::TsgPacket packet;
    packet.body = tsgwire::freeRdpVersionCaps();
    return createTunnel(packet);
}

CallResult TsgClient::createTunnel(const tsproxy::TsgPacket& packet, bool freeRdpTrailer) {
    auto result = call(static_cast<std::uint16_t>(tsproxy::Opnum::CreateTunnel),
                       tsgwire::createTunnelStub(packet, freeRdpTrailer));
    // The tunnel context is kept only from a decoded answer that carries a packet.
    if (result.decoded && result.out.packet) tunnelContext_ = result.out.context;
    return result;
}

CallResult TsgClient::authorizeTunnel() { return authorizeTunnel(tsgwire::quarRequest(options_.machineName)); }

CallResult TsgClient::authorizeTunnel(const tsproxy::TsgPacket& packet) {
    return call(static_cast<std::uint16_t>(tsproxy::Opnum::AuthorizeTunnel),
                tsgwire::authorizeTunnelStub(tunnelContext_, packet));
}

CallResult TsgClient::makeTunnelCall(std::uint32_t procId, std::optional<Milliseconds> wait) {
    return call(static_cast<std::uint16_t>(tsproxy::Opnum::MakeTunnelCall),
                tsgwire::makeTunnelCallStub(tunnelContext_, procId), wait);
}

CallResult TsgClient::createChannel(const std::vector<std::wstring>& names, std::uint16_t port) {
    auto result = call(static_cast<std::uint16_t>(tsproxy::Opnum::CreateChannel),
                       tsgwire::createChannelStub(tunnelContext_, names, port));
    if (result.decoded) channelContext_ = result.out.context;
    return result;
}

// Registers an id for an answer to a request sent some other way, for example with sendRaw.
void TsgClient::expectAnswer(std::uint32_t callId) { registerCall(callId, Taker::Call); }

// The handler is set before the call is registered, so the first pipe PDU already finds it.
void TsgClient::expectPipe(std::uint32_t callId, PipeHandler handler) {
    setPipeHandler(std::move(handler));
    registerCall(callId, Taker::Pipe);
}

void TsgClient::setPipeHandler(PipeHandler handler) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A shared_ptr lets the reader call the handler outside stateMutex_ while it may be replaced
    // here. An empty handler sends events to the queue behind nextPipeEvent.
    pipeHandler_ = handler ? std::make_shared<PipeHandler>(std::move(handler)) : nullptr;
}

std::uint32_t TsgClient::setupReceivePipe(PipeHandler handler) {
    setPipeHandler(std::move(handler));
    const auto stub = tsgwire::contextStub(channelContext_);
    return sendFramedRequest(static_cast<std::uint16_t>(tsproxy::Opnum::SetupReceivePipe), 0, Taker::Pipe,
                             stub.data(), stub.size(), nullptr, 0);
}

// The data goes out as the body behind the head, never copied into a single stub.
CallResult TsgClient::sendToServer(const std::uint8_t* data, std::size_t n) {
    const auto head = tsgwire::sendToServerHead(channelContext_, n);
    const auto opnum = static_cast<std::uint16_t>(tsproxy::Opnum::SendToServer);
    const std::uint32_t id = sendFramedRequest(opnum, 0, Taker::Call, head.data(), head.size(), data, n);
    if (id == 0) {
        CallResult failed;
        failed.answer.kind = closed() ? Answer::Kind::Closed : Answer::Kind::TimedOut;
        return failed;
    }
    return awaitCall(opnum, id);
}

// Sends without waiting; the caller takes the answer later with awaitCall(SendToServer, id).
std::uint32_t TsgClient::sendToServerRequest(const std::uint8_t* data, std::size_t n) {
    const auto head = tsgwire::sendToServerHead(channelContext_, n);
    return sendFramedRequest(static_cast<std::uint16_t>(tsproxy::Opnum::SendToServer), 0, Taker::Call, head.data(),
                             head.size(), data, n);
}

// asyncSent is counted before sending because the reader may count the answer in finishAsync
// before sendFramedRequest returns. On failure the count is taken back.
bool TsgClient::sendToServerAsync(const std::uint8_t* data, std::size_t n) {
    {
        std::lock_guard<std::mutex> lock(flowMutex_);
        ++stats_.asyncSent;
    }
    const auto head = tsgwire::sendToServerHead(channelContext_, n);
    if (sendFramedRequest(static_cast<std::uint16_t>(tsproxy::Opnum::SendToServer), 0, Taker::Async, head.data(),
                          head.size(), data, n) != 0)
        return true;
    std::lock_guard<std::mutex> lock(flowMutex_);
    --stats_.asyncSent;
    return false;
}

CallResult TsgClient::closeChannel() {
    return call(static_cast<std::uint16_t>(tsproxy::Opnum::CloseChannel), tsgwire::contextStub(channelContext_));
}

CallResult TsgClient::closeTunnel() {
    return call(static_cast<std::uint16_t>(tsproxy::Opnum::CloseTunnel), tsgwire::contextStub(tunnelContext_));
}

void TsgClient::closeIn() { in_->shutdown(); }

// channelMutex_ guards out_ and next_ against switchOutChannel swapping them. Setting outShut_
// afterwards wakes a reader held at the read gate by stopReading().
void TsgClient::closeOut() {
    {
        std::lock_guard<std::mutex> lock(channelMutex_);
        out_->shutdown();
        if (next_) next_->shutdown();
    }
    std::lock_guard<std::mutex> lock(readGateMutex_);
    outShut_ = true;
    readGate_.notify_all();
}

// The reader still handles PDUs it already holds, then waits at its gate. It reads nothing more,
// and it ends once closeOut() sets outShut_.
void TsgClient::stopReading() {
    std::lock_guard<std::mutex> lock(readGateMutex_);
    readingStopped_ = true;
}

void TsgClient::close() {
    closeIn();
    closeOut();
}

// ---- the reader thread ---------------------------------------------------------------------

void TsgClient::readLoop() {
    // Each round handles every whole PDU in the buffer, compacts it when needed, passes the read
    // gate, then reads more; a failed PDU or the end of the channel ends the loop and the reader.
    for (;;) {
        if (!takeBufferedPdus()) break;
        // Room for the longest PDU behind what is left.
        if (readBuffer_.size() - readEnd_ < kLongestPdu) {
            std::memmove(readBuffer_.data(), readBuffer_.data() + readBegin_, readEnd_ - readBegin_);
            readEnd_ -= readBegin_;
            readBegin_ = 0;
        }
        {
            std::unique_lock<std::mutex> lock(readGateMutex_);
            readGate_.wait(lock, [&] { return !readingStopped_ || outShut_; });
            // Reached only after closeOut(), since the gate otherwise keeps a stopped reader
            // waiting.
            if (readingStopped_) break;
        }
        const long n = readOut();
        if (n <= 0) break;
        readEnd_ += static_cast<std::size_t>(n);
    }
    endReader();
}

// Takes every whole PDU between readBegin_ and readEnd_. A partial one stays for the next read.
bool TsgClient::takeBufferedPdus() {
    std::uint8_t* buffer = readBuffer_.data();
    while (readEnd_ - readBegin_ >= rpcpdu::kCommonHeaderLength) {
        const std::size_t length = loadLE(buffer + readBegin_ + 8, 2);
        // A frag_length shorter than the common header would never advance readBegin_, so it ends
        // the reader instead.
        if (length < rpcpdu::kCommonHeaderLength) {
            fail("OUT channel: a PDU with frag_length " + std::to_string(length));
            return false;
        }
        if (readEnd_ - readBegin_ < length) break;
        std::uint8_t* pdu = buffer + readBegin_;
        // While a recycling exists, up to kRecordedNewChannelPdus PDUs are counted. The count is
        // reset at the switch, and only PDUs seen once switched is set are recorded: an RTS PDU's
        // flags from byte 16, any other PDU's pfc_flags.
        if (newChannelPdus_ < kRecordedNewChannelPdus && !recyclings_.empty()) {
            const std::uint16_t flags = pdu[2] == rts::kPtypeRts && length >= rts::kHeaderLength
                                            ? static_cast<std::uint16_t>(loadLE(pdu + 16, 2))
                                            : pdu[3];
            noteRecycling([&](OutRecycling& r) {
                if (r.switched) r.firstPdus.emplace_back(pdu[2], flags);
            });
            ++newChannelPdus_;
        }
        onPdu(pdu, length);
        readBegin_ += length;
        // The switch happens right after the OUT_R1/A10 PDU has been handled; switchOutChannel
        // discards any bytes still behind it.
        if (recycling_ == Recycling::SwitchDue && !switchOutChannel()) return false;
    }
    return true;
}

// While the client waits for OUT_R1/A10 it watches the new channel as
// FreeRDP does: the old channel is read first, the new one looked at when
// the old has nothing.
long TsgClient::readOut() {
    // While waiting for OUT_R1/A10, it checks whether the new channel has application bytes before
    // the old one has any more.
    std::uint8_t* at = readBuffer_.data() + readEnd_;
    const std::size_t room = readBuffer_.size() - readEnd_;
    while (recycling_ == Recycling::WaitA10 && !earlyChecked_ && !out_->hasBufferedBytes()) {
        pollfd fds[2] = {{out_->fd(), POLLIN, 0}, {next_->fd(), POLLIN, 0}};
        const int r = ::poll(fds, 2, 1000);
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        // The old channel is readable, or poll failed: the normal read below takes over.
        if (r < 0 || fds[0].revents) break;
        // Readable may mean TLS records alone (session tickets): only a
        // byte for the application counts.
        std::uint8_t first = 0;
        // peek gives -1 when the new channel carried only TLS records, and the watch goes on. With
        // a byte there, or its end, the old channel is tried once without waiting, and it is
        // returned if it has bytes. Otherwise newChannelEarly is recorded and the watch is not
        // repeated.
        if (fds[1].revents && next_->peek(&first, 1, Clock::now()) != -1) {
            const long n = out_->read(at, room, Clock::now());
            if (n != -1) return n;
            earlyChecked_ = true;
            noteRecycling([](OutRecycling& rec) { rec.newChannelEarly = true; });
        }
    }
    // No pacing: a blocking read of as much as fits.
    if (options_.readRate == 0) return out_->read(at, room, Clock::time_point::max());
    // A client that reads slowly but steadily: a twentieth of its rate at a time.
    std::this_thread::sleep_until(nextPacedRead_);
    // At least one byte per read; a readRate of 100000 takes 5000 bytes at a time.
    const std::size_t take = std::min<std::size_t>(room, std::max<std::uint32_t>(1, options_.readRate / 20));
    const long n = out_->read(at, take, Clock::time_point::max());
    // The next read is due n/readRate seconds after the earlier of the planned time and now minus
    // 50 ms, so an idle spell earns at most 50 ms of catch-up. 5000 bytes at 100000 B/s puts it 50
    // ms later.
    if (n > 0)
        nextPacedRead_ = std::max(nextPacedRead_, Clock::now() - std::chrono::milliseconds(50)) +
                         std::chrono::microseconds(static_cast<std::uint64_t>(n) * 1000000 / options_.readRate);
    return n;
}

// Marks the OUT channel ended and closes an open pipe with a Closed event. The event goes to the
// handler, called outside stateMutex_, or to the queue; then every waiter on either condition
// variable is woken.
void TsgClient::endReader() {
    std::shared_ptr<PipeHandler> handler;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        outEnded_ = true;
        if (pipeOpen_) {
            pipeOpen_ = false;
            PipeEvent closed;
            closed.kind = PipeEvent::Kind::Closed;
            handler = pipeHandler_;
            if (handler) handlerEvent_ = closed;
            else pipeEvents_.push_back(closed);
        }
    }
    if (handler) (*handler)(handlerEvent_);
    ++handedOver_;
    stateChanged_.notify_all();
    // A sender that tested outEnded_ under flowMutex_ is waiting by now.
    { std::lock_guard<std::mutex> lock(flowMutex_); }
    flowChanged_.notify_all();
}

// RTS PDUs go to onRts. A response or fault for the open pipe's call goes to deliverPipe, and
// anything else goes to deliver together with a copy of its bytes as received.
void TsgClient::onPdu(std::uint8_t* pdu, std::size_t length) {
    const std::uint8_t ptype = pdu[2];
    if (ptype == rts::kPtypeRts) {
        onRts(pdu, length);
        return;
    }
    const std::uint32_t callId = loadLE(pdu + 12, 4);
    bool pipe = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        pipe = pipeOpen_ && callId == pipeCallId_ && isAnswerType(ptype) && length >= rpcpdu::kResponseHeaderLength;
    }
    // The PDU as it came, before it is opened in place (not kept for the pipe).
    Bytes raw;
    // The copy is taken before openPdu decrypts the stub in place, so Answer::raw keeps the PDU as
    // it arrived.
    if (!pipe) raw.assign(pdu, pdu + length);
    const PduInfo info = openPdu(pdu, length);
    // Only responses use up the OUT window, counted by frag_length; faults and other PDUs do not.
    if (ptype == rpcpdu::kPtypeResponse) countResponse(info.fragLength);
    if (pipe)
        deliverPipe(info, pdu);
    else
        deliver(info, pdu, std::move(raw));
}

// Reads the header and, once bound, checks or opens the verifier of a
// response or fault in place.
PduInfo TsgClient::openPdu(std::uint8_t* pdu, std::size_t length) {
    // readHeader's result is ignored: a short PDU leaves the header fields at their defaults.
    PduInfo info;
    rpcpdu::Header h;
    (void)rpcpdu::readHeader(pdu, length, h);
    info.ptype = h.ptype;
    info.pfcFlags = h.pfcFlags;
    info.fragLength = h.fragLength;
    info.authLength = h.authLength;
    info.callId = h.callId;
    const bool answer = isAnswerType(h.ptype) && length >= rpcpdu::kResponseHeaderLength;
    const std::size_t fixed = answer ? rpcpdu::kResponseHeaderLength : rpcpdu::kCommonHeaderLength;
    if (answer) info.allocHint = loadLE(pdu + 16, 4);
    info.stubLength = length > fixed ? length - fixed : 0;
    // Nothing is checked before bind, for PDUs that are not answers, or for answers without an
    // auth part; such PDUs stay protectedPdu false.
    if (!answer || h.authLength == 0 || !securityActive_.load()) return info;

    info.protectedPdu = true;
    rpcpdu::Frame frame;
    if (rpcpdu::readFrame(pdu, length, fixed, frame) != rpcpdu::PduError::None || !frame.auth ||
        frame.auth->valueLength != kVerifierLength) {
        // A malformed auth part, or a verifier of the wrong length, is marked as an invalid token
        // rather than checked, so verified() gives false.
        info.securityStatus = platform::SEC_E_INVALID_TOKEN;
        return info;
    }
    info.authLevel = frame.auth->authLevel;
    info.authPad = frame.auth->authPadLength;
    info.stubLength = frame.bodyLength;
    // The last four bytes of the verifier, read little-endian.
    info.sequence = loadLE(pdu + length - 4, 4);
    PduBuffers buffers(pdu, fixed, frame.auth->offset, kVerifierLength);
    // At the privacy level the stub is decrypted in place, so deliver() and deliverPipe() copy
    // plaintext from the same buffer.
    info.securityStatus = info.authLevel == kAuthLevelPrivacy ? rpcNtlm_->decrypt(&buffers.desc)
                                                              : rpcNtlm_->verifySignature(&buffers.desc);
    return info;
}

// Counts a response against our receive window; acknowledges once less
// than half of it is left (FreeRDP's rule), with the window whole again.
void TsgClient::countResponse(std::uint16_t fragLength) {
    // For example, with receiveWindow 65536 and acknowledgeEvery 0, no ack goes out until less
    // than 32768 is left. With acknowledgeEvery 10000, an ack goes out once 10000 bytes have been
    // used since the last one.
    Bytes ack;
    {
        std::lock_guard<std::mutex> lock(flowMutex_);
        stats_.responseBytesReceived += fragLength;
        outChannelBytes_ += fragLength;
        outWindowAvailable_ -= fragLength;
        if (!options_.acknowledge) return;
        if (options_.acknowledgeEvery != 0 ? options_.receiveWindow - outWindowAvailable_ < options_.acknowledgeEvery
                                           : outWindowAvailable_ >= options_.receiveWindow / 2)
            return;
        outWindowAvailable_ = options_.receiveWindow;
        ++stats_.flowAcksSent;
        // The ack carries the bytes received on this OUT channel so far and the full window,
        // addressed with outCookie_.
        ack = tsgwire::flowControlAckWithDestination(outChannelBytes_, options_.receiveWindow, outCookie_);
    }
    // Written after flowMutex_ is released, so senders waiting in reserveInWindow are not held up
    // by a blocking write; as an RTS PDU it reserves no window.
    writeIn(ack.data(), ack.size(), false);
}

void TsgClient::onRts(const std::uint8_t* pdu, std::size_t length) {
    tsgwire::RtsPdu rtsPdu;
    const bool read = tsgwire::readRts(pdu, length, rtsPdu);
    const tsgwire::RtsCommand* ack = read ? rtsPdu.find(rts::FlowControlAck) : nullptr;
    if (ack && rtsPdu.flags == rts::RTS_FLAG_OTHER_CMD) {
        // The window of the IN channel: what the gateway received and the
        // room it gives, less what we sent since (modulo 2^32).
        std::lock_guard<std::mutex> lock(flowMutex_);
        // For example, the gateway acknowledging 1000 bytes with a window of 65536, after 5000
        // were sent, leaves 1000 + 65536 - 5000 = 61536. A wrapped sum, read as signed, gives a
        // negative room.
        const std::uint32_t room = ack->value + ack->window - static_cast<std::uint32_t>(stats_.inBytesSent);
        stats_.inWindowAvailable = static_cast<std::int32_t>(room);
        ++stats_.flowAcksReceived;
        flowChanged_.notify_all();
        return;
    }
    // Recycling PDUs are taken here only with followOutRecycling; otherwise they fall through to
    // the unclaimed queue.
    if (read && options_.followOutRecycling && onRecyclingPdu(rtsPdu)) return;
    // Only a PING with no commands is answered, on the IN channel.
    if (read && rtsPdu.flags == rts::RTS_FLAG_PING && rtsPdu.commands.empty()) {
        const auto reply = tsgwire::ping();
        writeIn(reply.data(), reply.size(), false);
        std::lock_guard<std::mutex> lock(flowMutex_);
        ++stats_.pingsAnswered;
        return;
    }
    // Any other RTS PDU, including one that does not parse, is queued for nextPdu().
    Answer other;
    other.kind = Answer::Kind::Rts;
    other.raw.assign(pdu, pdu + length);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        unclaimed_.push_back(std::move(other));
    }
    ++handedOver_;
    stateChanged_.notify_all();
}

void TsgClient::deliver(const PduInfo& info, const std::uint8_t* pdu, Bytes raw) {
    // The stub starts after the response header for a response or fault long enough to have one,
    // and after the common header otherwise.
    const std::uint8_t* stub = pdu + (info.fragLength >= rpcpdu::kResponseHeaderLength && isAnswerType(info.ptype)
                                          ? rpcpdu::kResponseHeaderLength
                                          : rpcpdu::kCommonHeaderLength);
    std::optional<Answer> async;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const auto it = calls_.find(info.callId);
        // An answer goes to its call only while the call is registered and not yet done, and only
        // for response, fault or bind-answer PDUs. Everything else ends up in the unclaimed queue
        // on its own.
        const bool taken = it != calls_.end() && !it->second.done &&
                           (isAnswerType(info.ptype) || isBindAnswerType(info.ptype));
        Answer scratch;
        Answer& answer = taken ? it->second.answer : scratch;
        answer.callId = info.callId;
        // The fragments of one answer build up their PduInfo list, raw bytes and stub in arrival
        // order.
        answer.pdus.push_back(info);
        if (answer.raw.empty())
            answer.raw = std::move(raw);
        else
            answer.raw.insert(answer.raw.end(), raw.begin(), raw.end());
        answer.stub.insert(answer.stub.end(), stub, stub + info.stubLength);
        bool done = true;
        // A response is complete at its last fragment, while a fault or any other PDU completes
        // the answer at once.
        if (info.ptype == rpcpdu::kPtypeResponse) {
            answer.kind = Answer::Kind::Response;
            done = (info.pfcFlags & rpcpdu::PFC_LAST_FRAG) != 0;
        } else if (info.ptype == rpcpdu::kPtypeFault) {
            answer.kind = Answer::Kind::Fault;
            // The fault status is the first four stub bytes, read little-endian.
            if (answer.stub.size() >= 4) answer.faultStatus = loadLE(answer.stub.data(), 4);
        } else {
            answer.kind = isBindAnswerType(info.ptype) ? Answer::Kind::BindAck : Answer::Kind::Other;
        }
        if (!taken) {
            unclaimed_.push_back(std::move(scratch));
        } else if (done) {
            it->second.done = true;
            // No one waits for an async call, so its finished answer is taken out here and checked
            // by finishAsync.
            if (it->second.async) {
                async = std::move(it->second.answer);
                calls_.erase(it);
            }
        }
    }
    // Run outside stateMutex_, since finishAsync takes flowMutex_.
    if (async) finishAsync(*async);
    ++handedOver_;
    stateChanged_.notify_all();
}

void TsgClient::finishAsync(const Answer& answer) {
    tsgwire::OperationAnswer out;
    // An async SendToServer counts as good only when it is a response, verified once security is
    // on, decodes, and returns result 0.
    const bool ok = answer.isResponse() && (!securityActive_.load() || answer.verified()) &&
                    tsgwire::readAnswer(static_cast<std::uint16_t>(tsproxy::Opnum::SendToServer),
                                        answer.stub.data(), answer.stub.size(), out)
                        .ok() &&
                    out.result == 0;
    {
        std::lock_guard<std::mutex> lock(flowMutex_);
        ++stats_.asyncAnswered;
        if (!ok) ++stats_.asyncFailed;
    }
    flowChanged_.notify_all();
}

// A PDU of the receive pipe's call: host data, the final PDU, or a fault.
void TsgClient::deliverPipe(const PduInfo& info, const std::uint8_t* pdu) {
    // Faults and responses both have the response header, so the stub starts at the same offset
    // for each.
    const std::uint8_t* stub = pdu + rpcpdu::kResponseHeaderLength;
    PipeEvent::Kind kind = PipeEvent::Kind::Data;
    std::uint32_t code = 0;
    if (info.ptype == rpcpdu::kPtypeFault) {
        kind = PipeEvent::Kind::Fault;
        if (info.stubLength >= 4) code = loadLE(stub, 4);
    } else if (info.pfcFlags & rpcpdu::PFC_LAST_FRAG) {
        kind = PipeEvent::Kind::End;
        if (info.stubLength >= 4) code = loadLE(stub, 4);
    }
    if (kind == PipeEvent::Kind::Data) {
        std::lock_guard<std::mutex> lock(flowMutex_);
        stats_.pipeBytes += info.stubLength;
        ++stats_.pipePdus;
    }
    std::shared_ptr<PipeHandler> handler;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Once the pipe ends or faults, later PDUs with its call id go to deliver() instead.
        if (kind != PipeEvent::Kind::Data) pipeOpen_ = false;
        handler = pipeHandler_;
        if (!handler) {
            PipeEvent event;
            event.kind = kind;
            event.code = code;
            event.pdu = info;
            if (kind == PipeEvent::Kind::Data) event.data.assign(stub, stub + info.stubLength);
            pipeEvents_.push_back(std::move(event));
        }
    }
    if (!handler) {
        ++handedOver_;
        stateChanged_.notify_all();
        return;
    }
    // handlerEvent_ is reused for every event, so its data is replaced by the next PDU.
    handlerEvent_.kind = kind;
    handlerEvent_.code = code;
    handlerEvent_.pdu = info;
    if (kind == PipeEvent::Kind::Data)
        handlerEvent_.data.assign(stub, stub + info.stubLength);
    else
        handlerEvent_.data.clear();
    (*handler)(handlerEvent_);
}

}  // namespace kwq::testutil

namespace kwq::testutil {

// ---- OUT channel recycling, the client's part ------------------------------------------------

std::vector<OutRecycling> TsgClient::outRecyclings() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return recyclings_;
}

// Does nothing while no recycling has started; otherwise it changes the latest record under
// stateMutex_.
void TsgClient::noteRecycling(const std::function<void(OutRecycling&)>& change) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!recyclings_.empty()) change(recyclings_.back());
}

// Whether the PDU was one of the recycling's, taken here.
bool TsgClient::onRecyclingPdu(const tsgwire::RtsPdu& pdu) {
    // `is` matches the flags and the exact sequence of command types.
    const auto is = [&](std::uint16_t flags, std::initializer_list<std::uint32_t> types) {
        if (pdu.flags != flags || pdu.commands.size() != types.size()) return false;
        std::size_t i = 0;
        for (const auto type : types)
            if (pdu.commands[i++].type != type) return false;
        return true;
    };
    // OUT_R1/A1 is taken only while no recycling is under way.
    if (recycling_ == Recycling::Idle && is(rts::RTS_FLAG_RECYCLE_CHANNEL, {rts::Destination})) {
        startOutRecycling();  // OUT_R1/A1
        return true;
    }
    if (recycling_ == Recycling::WaitA6 && is(rts::RTS_FLAG_NONE, {rts::Destination, rts::ANCE})) {
        // OUT_R1/A6: OUT_R2/C1 on the new channel, then OUT_R2/A7 on IN.
        const auto c1 = tsgwire::outR2C1(), a7 = tsgwire::outR2A7(nextCookie_);
        // A failed write is recorded, but the state moves on to WaitA10 anyway.
        if (!next_->write(c1.data(), c1.size(), deadline(std::nullopt)) || !writeIn(a7.data(), a7.size(), false))
            noteRecycling([](OutRecycling& r) { r.error = "OUT_R2/C1 or OUT_R2/A7 could not be written"; });
        recycling_ = Recycling::WaitA10;
        return true;
    }
    if (recycling_ == Recycling::WaitA10 && is(rts::RTS_FLAG_EOF, {rts::ANCE})) {
        recycling_ = Recycling::SwitchDue;  // OUT_R1/A10: the reader switches after this PDU
        return true;
    }
    return false;
}

// OUT_R1/A1: a new OUT channel with its own TLS and NTLM, then OUT_R1/A3
// (FreeRDP connects it inside its event handler too).
void TsgClient::startOutRecycling() {
    {
        // Runs on the reader thread, so the OUT channel is not read while the new channel opens.
        // The record is added first so that a failure can be noted in it.
        std::lock_guard<std::mutex> lock(stateMutex_);
        recyclings_.emplace_back();
    }
    nextCookie_ = randomCookie();
    {
        std::lock_guard<std::mutex> lock(channelMutex_);
        // Set under channelMutex_ so that closeOut() can shut the new channel too.
        next_ = std::make_unique<Channel>();
    }
    const auto a3 = tsgwire::outR1A3(connectionCookie_, outCookie_, nextCookie_, options_.receiveWindow);
    // On failure recycling_ stays Idle, so a later OUT_R1/A1 would start over; error() reports the
    // client's first failure, which may be older than this one.
    if (!openChannel(*next_, "RPC_OUT_DATA", kOutRecycleContentLength, a3)) {
        noteRecycling([&](OutRecycling& r) { r.error = "the new OUT channel could not be opened: " + error(); });
        return;
    }
    // readOut() watches the new channel afresh for this recycling.
    earlyChecked_ = false;
    recycling_ = Recycling::WaitA6;
}

// After OUT_R1/A10: the old channel is dropped and the new one's HTTP
// answer read; its PDUs follow in the read buffer.
bool TsgClient::switchOutChannel() {
    // Bytes behind OUT_R1/A10 are recorded as an error and discarded by the reset below.
    if (readEnd_ != readBegin_)
        noteRecycling([](OutRecycling& r) { r.error = "bytes behind OUT_R1/A10 on the old OUT channel"; });
    std::unique_ptr<Channel> old;
    {
        std::lock_guard<std::mutex> lock(channelMutex_);
        old = std::move(out_);
        out_ = std::move(next_);
        // The old channel is shut under the lock and destroyed after it, once out_ already points
        // to the new one.
        old->shutdown();
    }
    old.reset();
    // Later flow-control acks address the new channel.
    outCookie_ = nextCookie_;
    {
        std::lock_guard<std::mutex> lock(flowMutex_);
        // The new channel's byte count and window start from zero and full.
        outChannelBytes_ = 0;
        outWindowAvailable_ = options_.receiveWindow;
    }
    recycling_ = Recycling::Idle;
    newChannelPdus_ = 0;
    readBegin_ = readEnd_ = 0;
    std::string head;
    // Reads the new channel's HTTP head; its status is only recorded in firstLine, not checked.
    const bool read = readHttpHead(*out_, deadline(std::nullopt), head);
    noteRecycling([&](OutRecycling& r) {
        r.switched = true;
        r.firstLine = statusLine(head);
    });
    if (!read) fail("the new OUT channel sent no HTTP answer");
    return read;
}

}  // namespace kwq::testutil
