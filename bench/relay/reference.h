// The reference figures of the relay benchmark, measured in the same run:
//   * the crypto ceiling of one core: what one core can sign (HMAC-MD5 with
//     RC4 over the checksum, NTLM integrity) and encrypt as TLS records
//     (AES-256-GCM) per second, PDU by PDU at the relay's chunk sizes;
//   * a plain TLS relay of the same bytes (Debian's stunnel in front of the
//     same loopback host) and a plain TLS client of it;
//   * a bare TLS handshake plus one HTTP exchange with the gateway.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kwq::bench {

// Payload MB/s (10^6 bytes) that one core signs and TLS-encrypts, chunk by
// chunk: a response or request PDU of `chunk` payload bytes plus
// `pduOverhead` bytes of headers is signed, then sealed into one TLS record.
double signingCeilingMBps(std::size_t chunk, std::size_t pduOverhead, std::chrono::milliseconds duration);

// Milliseconds from TCP connect through the TLS handshake and one HTTP
// request answered (a request without credentials: its 401 challenge).
// Negative when it failed.
double bareTlsHttpExchangeMs(unsigned short port);

// stunnel in front of 127.0.0.1:`connectPort`, listening on a free port.
class Stunnel {
public:
    Stunnel(const std::filesystem::path& folder, const std::filesystem::path& certificate,
            unsigned short connectPort);
    ~Stunnel();
    Stunnel(const Stunnel&) = delete;
    Stunnel& operator=(const Stunnel&) = delete;
    unsigned short port() const { return port_; }
    static bool available();

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// A plain TLS client of 127.0.0.1:`port`: reads (host to client) or writes
// `chunk`-byte records (client to host) for `duration` after a warm-up,
// payload MB/s. For writes the bytes are counted where `received` says
// (the host's count), so that only what arrived counts. Negative on failure.
double tlsReadMBps(unsigned short port, std::chrono::milliseconds warmUp, std::chrono::milliseconds duration);
double tlsWriteMBps(unsigned short port, std::size_t chunk, std::chrono::milliseconds warmUp,
                    std::chrono::milliseconds duration, const std::function<std::uint64_t()>& received);

// A blocking TCP connection to 127.0.0.1:`port` without Nagle's delay; -1
// when refused.
int connectLoopback(unsigned short port);

// A blocking TLS client connection to 127.0.0.1:`port` (no certificate
// check); `ssl` is null when the connect or the handshake failed.
struct TlsClient {
    explicit TlsClient(unsigned short port);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    int fd = -1;
    ssl_st* ssl = nullptr;
};

}  // namespace kwq::bench
