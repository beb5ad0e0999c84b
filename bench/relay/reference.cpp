#include "relay/reference.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "relay/gatewayprocess.h"

namespace kwq::bench {

namespace {

using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("crypto ceiling: ") + what);
}

// The per-PDU work of one side of the relay: NTLM integrity (HMAC-MD5 over
// the sequence number and the PDU, RC4 over the checksum; MS-NLMP 3.4.4.2)
// and one TLS 1.3 record (AES-256-GCM over the PDU and its content type).
class PduCrypto {
public:
    PduCrypto() {
        legacy_ = OSSL_LIB_CTX_new();
        check(legacy_ && OSSL_PROVIDER_load(legacy_, "legacy") && OSSL_PROVIDER_load(legacy_, "default"), "providers");
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        keyedMac_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        char digest[] = "MD5";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        const std::uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        check(keyedMac_ && EVP_MAC_init(keyedMac_, key, 16, params) == 1, "HMAC-MD5");
        rc4Cipher_ = EVP_CIPHER_fetch(legacy_, "RC4", nullptr);
        rc4_ = EVP_CIPHER_CTX_new();
        check(rc4Cipher_ && rc4_ && EVP_EncryptInit_ex2(rc4_, rc4Cipher_, key, nullptr, nullptr) == 1, "RC4");
        gcmCipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        gcm_ = EVP_CIPHER_CTX_new();
        check(gcmCipher_ && gcm_ && EVP_EncryptInit_ex2(gcm_, gcmCipher_, key, nullptr, nullptr) == 1, "AES-GCM");
    }
    ~PduCrypto() {
        EVP_CIPHER_CTX_free(gcm_);
        EVP_CIPHER_free(gcmCipher_);
        EVP_CIPHER_CTX_free(rc4_);
        EVP_CIPHER_free(rc4Cipher_);
        EVP_MAC_CTX_free(keyedMac_);
        EVP_MAC_free(mac_);
        OSSL_LIB_CTX_free(legacy_);
    }

    // Signs the PDU (its last 16 bytes take the verifier) and seals it as
    // one TLS record into `record`.
    void protect(std::vector<std::uint8_t>& pdu, std::vector<std::uint8_t>& record) {
        EVP_MAC_CTX* mac = EVP_MAC_CTX_dup(keyedMac_);
        const std::uint8_t seq[4] = {static_cast<std::uint8_t>(sequence_), static_cast<std::uint8_t>(sequence_ >> 8),
                                     static_cast<std::uint8_t>(sequence_ >> 16),
                                     static_cast<std::uint8_t>(sequence_ >> 24)};
        ++sequence_;
        std::uint8_t checksum[16];
        std::size_t length = 0;
        check(mac && EVP_MAC_update(mac, seq, 4) == 1 && EVP_MAC_update(mac, pdu.data(), pdu.size() - 16) == 1 &&
                  EVP_MAC_final(mac, checksum, &length, sizeof checksum) == 1,
              "sign");
        EVP_MAC_CTX_free(mac);
        int out = 0;
        std::uint8_t* verifier = pdu.data() + pdu.size() - 16;
        check(EVP_EncryptUpdate(rc4_, verifier + 4, &out, checksum, 8) == 1, "RC4 update");

        // TLS 1.3 record: 5-byte header as additional data, the PDU and its
        // content type byte encrypted, a 16-byte tag.
        const std::size_t inner = pdu.size() + 1;
        record.resize(5 + inner + 16);
        std::uint8_t nonce[12] = {};
        std::memcpy(nonce + 4, &recordNumber_, sizeof recordNumber_);
        ++recordNumber_;
        const std::uint8_t header[5] = {23, 3, 3, static_cast<std::uint8_t>((inner + 16) >> 8),
                                        static_cast<std::uint8_t>(inner + 16)};
        std::memcpy(record.data(), header, 5);
        const std::uint8_t type = 23;
        int n = 0;
        check(EVP_EncryptInit_ex2(gcm_, nullptr, nullptr, nonce, nullptr) == 1 &&
                  EVP_EncryptUpdate(gcm_, nullptr, &n, header, 5) == 1 &&
                  EVP_EncryptUpdate(gcm_, record.data() + 5, &n, pdu.data(), static_cast<int>(pdu.size())) == 1 &&
                  EVP_EncryptUpdate(gcm_, record.data() + 5 + pdu.size(), &n, &type, 1) == 1 &&
                  EVP_EncryptFinal_ex(gcm_, record.data() + 5 + inner, &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(gcm_, EVP_CTRL_GCM_GET_TAG, 16, record.data() + 5 + inner) == 1,
              "seal");
    }

private:
    OSSL_LIB_CTX* legacy_ = nullptr;
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* keyedMac_ = nullptr;
    EVP_CIPHER* rc4Cipher_ = nullptr;
    EVP_CIPHER_CTX* rc4_ = nullptr;
    EVP_CIPHER* gcmCipher_ = nullptr;
    EVP_CIPHER_CTX* gcm_ = nullptr;
    std::uint32_t sequence_ = 0;
    std::uint64_t recordNumber_ = 0;
};

SSL_CTX* clientContext() {
    static SSL_CTX* const context = [] {
        ::signal(SIGPIPE, SIG_IGN);
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return context;
}

}  // namespace

TlsClient::TlsClient(unsigned short port) {
    fd = connectLoopback(port);
    if (fd < 0) return;
    ssl = SSL_new(clientContext());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
    }
}

TlsClient::~TlsClient() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
}

double signingCeilingMBps(std::size_t chunk, std::size_t pduOverhead, std::chrono::milliseconds duration) {
    PduCrypto crypto;
    std::vector<std::uint8_t> pdu(chunk + pduOverhead, 0x3C), record;
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    const auto until = start + duration;
    while (Clock::now() < until) {
        for (int i = 0; i < 64; ++i) crypto.protect(pdu, record);
        bytes += 64 * chunk;
    }
    return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

double bareTlsHttpExchangeMs(unsigned short port) {
    const auto start = Clock::now();
    TlsClient client(port);
    if (!client.ssl) return -1;
    const std::string request =
        "RPC_IN_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\n"
        "Accept: application/rpc\r\nUser-Agent: MSRPC\r\nHost: gateway\r\n"
        "Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
    if (SSL_write(client.ssl, request.data(), static_cast<int>(request.size())) <= 0) return -1;
    std::string answer;
    char buffer[4096];
    for (;;) {
        const auto end = answer.find("\r\n\r\n");
        if (end != std::string::npos && answer.size() >= end + 4 + 13) break;  // the 401's body
        const int n = SSL_read(client.ssl, buffer, sizeof buffer);
        if (n <= 0) return -1;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return answer.rfind("HTTP/1.1 401", 0) == 0 ? ms : -1;
}

// ---- stunnel -------------------------------------------------------------------------

bool Stunnel::available() { return ::access("/usr/bin/stunnel", X_OK) == 0; }

Stunnel::Stunnel(const std::filesystem::path& folder, const std::filesystem::path& certificate,
                 unsigned short connectPort) {
    port_ = freePort();
    const auto config = folder / "stunnel.conf";
    std::ofstream(config) << "foreground = yes\npid =\ndebug = 0\noutput = " << (folder / "stunnel.log").string()
                          << "\n[relay]\naccept = 127.0.0.1:" << port_ << "\nconnect = 127.0.0.1:" << connectPort
                          << "\ncert = " << certificate.string() << "\n";
    const std::string program = "/usr/bin/stunnel", path = config.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        const int fd = connectLoopback(port_);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("stunnel does not listen");
}

Stunnel::~Stunnel() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// ---- plain TLS clients -----------------------------------------------------------------

double tlsReadMBps(unsigned short port, std::chrono::milliseconds warmUp, std::chrono::milliseconds duration) {
    TlsClient client(port);
    if (!client.ssl) return -1;
    std::vector<char> buffer(256 * 1024);
    auto measuredFrom = Clock::now() + warmUp;
    const auto until = measuredFrom + duration;
    bool measuring = false;
    std::uint64_t bytes = 0;
    while (Clock::now() < until) {
        const int n = SSL_read(client.ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) return -1;
        if (measuring) bytes += static_cast<std::uint64_t>(n);
        if (!measuring && Clock::now() >= measuredFrom) {
            measuring = true;
            measuredFrom = Clock::now();
        }
    }
    return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - measuredFrom).count() / 1e6;
}

double tlsWriteMBps(unsigned short port, std::size_t chunk, std::chrono::milliseconds warmUp,
                    std::chrono::milliseconds duration, const std::function<std::uint64_t()>& received) {
    TlsClient client(port);
    if (!client.ssl) return -1;
    const std::vector<std::uint8_t> data(chunk, 0x5A);
    auto measuredFrom = Clock::now() + warmUp;
    const auto until = measuredFrom + duration;
    bool measuring = false;
    std::uint64_t first = 0;
    while (Clock::now() < until) {
        if (SSL_write(client.ssl, data.data(), static_cast<int>(data.size())) <= 0) return -1;
        if (!measuring && Clock::now() >= measuredFrom) {
            measuring = true;
            measuredFrom = Clock::now();
            first = received();
        }
    }
    return static_cast<double>(received() - first) /
           std::chrono::duration<double>(Clock::now() - measuredFrom).count() / 1e6;
}

int connectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace kwq::bench
