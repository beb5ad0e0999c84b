#include "connection/httpsconnection.h"

#include <gtest/gtest.h>

#include <future>
#include <algorithm>
#include <thread>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <fstream>
#include <map>
#include <arpa/inet.h>

#include "common/bytes.h"
#include "connection/tlstestutil.h"
#include "common/kernelqueue.h"
#include "testutil/eventually.h"
#include "testutil/logcapture.h"
#include "testutil/sockettable.h"
#include "testutil/tempdir.h"

namespace kwq {
namespace {

using namespace testutil;

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nConnection: Keep-Alive\r\nContent-Length: 13\r\nContent-Type: text/html\r\n"
    "\r\nAccess Denied";
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nWWW-Authenticate: NTLM\r\n"
    "WWW-Authenticate: Negotiate\r\n\r\nAccess Denied";
const std::string kRequestNoAuth = "RPC_IN_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\nHost: gw\r\n\r\n";
const std::string kRequestAuth =
    "RPC_OUT_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\nContent-Length: 76\r\n"
    "authorization: NTLM TlRMTVNTUAABAAAA\r\n\r\n";

// A PDU with the given frag_length whose bytes after the header count up.
std::vector<std::uint8_t> makePdu(std::uint16_t fragLength, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> pdu(std::max<std::size_t>(fragLength, 16));
    for (std::size_t i = 0; i < pdu.size(); ++i) pdu[i] = static_cast<std::uint8_t>(seed + i * 7);
    pdu[4] = 0x10;  // little-endian, as the frag_length below
    pdu[8] = fragLength & 0xff;
    pdu[9] = fragLength >> 8;
    return pdu;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Records every signal; a slot for requestReceived can be given.
void recordSignals(const HttpsConnection::Pointer& c, SignalLog& log,
                   std::function<void(HttpsConnection&)> onRequest = nullptr) {
    HttpsConnection* raw = c.get();
    c->closed.connect([&log] { log.add("closed"); });
    c->pduReceived.connect([&log, raw] {
        log.add("pdu", std::vector<std::uint8_t>(raw->pduBuffer(), raw->pduBuffer() + raw->pduLength()));
    });
    c->rpcRequestReceived.connect([&log](RequestHandle& r) {
        log.add("rpc", std::vector<std::uint8_t>(r->pdu, r->pdu + r->pduLength));
    });
    if (onRequest) c->requestReceived.connect([&log, raw, onRequest] {
        log.add("request", std::vector<std::uint8_t>(raw->authorization().begin(), raw->authorization().end()));
        onRequest(*raw);
    });
}

// A requestReceived slot that reads the PDU after the header block, by the
// RPC request path or the plain PDU path.
std::function<void(HttpsConnection&)> readPduBy(bool rpc) {
    return [rpc](HttpsConnection& c) {
        if (rpc)
            c.readRpcRequest(RequestHandle(new RPCRequest(true)));
        else
            c.readPduHeader();
    };
}

struct Peer {
    TestServer server;
    SignalLog log;
    HttpsConnection::Pointer connection;
    TlsClient client;

    // Connects a client and starts the accepted connection.
    explicit Peer(std::function<void(HttpsConnection&)> onRequest = nullptr,
                  HttpsConnectionLimits limits = HttpsConnectionLimits(), bool handshake = true,
                  bool smallSteps = false) {
        auto accepted = server.acceptOne([&](const HttpsConnection::Pointer& c) { recordSignals(c, log, onRequest); },
                                         limits);
        client.connect("127.0.0.1", server.port(), handshake, smallSteps);
        connection = accepted.get();
    }
    ~Peer() {
        if (connection) connection->close();
        server.stop();  // before the log goes
    }
};

TEST(HttpsConnection, RequestWithoutAuthorizationGets401AndNextBlockIsRead) {
    Peer peer;
    for (int round = 0; round < 2; ++round) {
        peer.client.write(kRequestNoAuth);
        EXPECT_EQ(peer.client.read(kUnauthorized.size()), kUnauthorized) << round;
    }
    EXPECT_EQ(peer.log.count("request"), 0u);
    EXPECT_EQ(peer.log.count("closed"), 0u);
}

std::string times(int n, const std::string& text) {
    std::string all;
    for (int i = 0; i < n; ++i) all += text;
    return all;
}

TEST(HttpsConnection, RequestNotOursGetsThe404AloneAndTheNextBlockIsRead) {
    Peer peer;
    peer.client.write("GET /rpc/rpcproxy.dll HTTP/1.1\r\nAuthorization: NTLM abc\r\n\r\n");
    EXPECT_EQ(peer.client.read(kNotFound.size()), kNotFound);
    boost::system::error_code ec;
    EXPECT_EQ(peer.client.read(1, ec, 300ms), "") << "more than one answer";
    // The Authorization line of the unmatched block was never read.
    peer.client.write(kRequestNoAuth);
    EXPECT_EQ(peer.client.read(kUnauthorized.size()), kUnauthorized);
    EXPECT_EQ(peer.log.count("closed"), 0u);
}

TEST(HttpsConnection, EmptyRequestLinesAreNotAnswered) {
    CapturedLogger log("HttpsCon");
    Peer peer;
    peer.client.write("\r\n\r\n");
    boost::system::error_code ec;
    EXPECT_EQ(peer.client.read(1, ec, 300ms), "");
    // The next block is answered once.
    peer.client.write(kRequestNoAuth);
    EXPECT_EQ(peer.client.read(kUnauthorized.size()), kUnauthorized);
    EXPECT_EQ(peer.client.read(1, ec, 300ms), "");
    EXPECT_EQ(peer.log.count("closed"), 0u);
}

// Empty lines buy no time: the request behind them is due when the first
// one was.
TEST(HttpsConnection, EmptyLinesDoNotPutOffTheDeadline) {
    HttpsConnectionLimits limits;
    limits.firstRequestTimeout = 1500ms;
    Peer peer(nullptr, limits);
    const auto start = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    for (int i = 0; i < 40 && peer.log.count("closed") == 0; ++i) {
        try {
            peer.client.write("\r\n\r\n");
        } catch (const std::exception&) {
            break;  // closed under the write
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(peer.log.waitFor("closed", 1, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
}

// A line that is no HTTP request line gets the 400, and the connection
// ends behind it: what follows is not read, however much of it there is.
TEST(HttpsConnection, NoRequestLineGetsThe400AndTheEnd) {
    const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string junk = "X\r\n\r\n";
    const struct {
        const char* what;
        std::string bytes;
        // Whether the peer can still read the answer: behind a great deal of
        // unread bytes the close resets the connection, which may drop it.
        bool answerKept;
    } cases[] = {
        {"junk, then a request", junk + kRequestNoAuth, true},
        {"junk lines, then a request", junk + junk + kRequestNoAuth, true},
        {"a short request line", "GET /\r\n\r\n" + kRequestNoAuth, true},
        {"junk with credentials", "X\r\nAuthorization: NTLM abc\r\n\r\n" + kRequestAuth, true},
        {"a great deal of junk", times(20000, junk) + kRequestNoAuth, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer([](HttpsConnection&) { ADD_FAILURE() << "a request was handed on"; });
        try {
            peer.client.write(c.bytes);
        } catch (const std::exception&) {
            // closed under the write
        }
        boost::system::error_code ec;
        const std::string answer = peer.client.readToEnd(ec, 5s);
        EXPECT_NE(ec, boost::asio::error::timed_out) << "the connection stayed open";
        if (c.answerKept) EXPECT_EQ(answer, badRequest);
        EXPECT_TRUE(badRequest.compare(0, answer.size(), answer) == 0) << answer;
        EXPECT_TRUE(peer.log.waitFor("closed", 1, 5s));
    }
}

// Requests sent one behind the other in one write (HTTP pipelining) are
// answered in order, each once: none goes unanswered, none is cut from the
// middle of another, and the connection stays open for the next.
TEST(HttpsConnection, PipelinedRequestsAreAnsweredInOrder) {
    // Longer than one read and one TLS record: the blocks cross both.
    const std::string padded = "RPC_IN_DATA /rpc/rpcproxy.dll?localhost:3388 HTTP/1.1\r\nHost: gw\r\nUser-Agent: " +
                               std::string(100, 'u') + "\r\n\r\n";
    const std::string notOurs = "GET / HTTP/1.1\r\nHost: gw\r\nAuthorization: NTLM abc\r\n\r\n";
    const struct {
        const char* what;
        std::string requests;
        std::string answers;
    } cases[] = {
        {"three", times(3, kRequestNoAuth), times(3, kUnauthorized)},
        {"two hundred", times(200, padded), times(200, kUnauthorized)},
        {"one not ours in between", kRequestNoAuth + notOurs + kRequestNoAuth,
         kUnauthorized + kNotFound + kUnauthorized},
        {"not ours, then ours", notOurs + kRequestNoAuth, kNotFound + kUnauthorized},
        {"an empty line first", "\r\n" + kRequestNoAuth, kUnauthorized},
        {"empty lines in between", kRequestNoAuth + "\r\n\r\n\r\n" + kRequestNoAuth, times(2, kUnauthorized)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer;
        peer.client.write(c.requests);
        boost::system::error_code ec;
        EXPECT_EQ(peer.client.read(c.answers.size(), ec), c.answers) << ec.message();
        EXPECT_EQ(peer.client.read(1, ec, 300ms), "") << "more answers than requests";
        peer.client.write(kRequestNoAuth);
        EXPECT_EQ(peer.client.read(kUnauthorized.size(), ec), kUnauthorized) << ec.message();
        EXPECT_EQ(peer.log.count("closed"), 0u);
    }
}

// A peer that sends requests one behind the other and never reads its
// answers cannot make the connection hold more than its write queue's
// bound: the connection ends once the answers pass it.
TEST(HttpsConnection, APipeliningPeerThatNeverReadsEndsAtTheWriteQueueBound) {
    HttpsConnectionLimits limits;
    limits.maxQueuedBytes = 64 * 1024;
    // What is queued is still given this long to leave before the socket
    // closes; the queue's bound is what ends the connection.
    limits.writeTimeout = 2s;
    CapturedLogger log("HttpsCon");
    Peer peer(nullptr, limits);
    // Far more answers than the queue and the sockets' buffers hold.
    const std::string requests = times(1000, kRequestNoAuth);
    std::thread writer([&] {
        try {
            for (int i = 0; i < 200; ++i) peer.client.write(requests);
        } catch (const std::exception&) {
            // The gateway closed the connection under the writes.
        }
    });
    EXPECT_TRUE(peer.log.waitFor("closed", 1, 60s));
    writer.join();  // the socket's close ends the peer's writes
    EXPECT_EQ(log->countStartingWith("Write queue over 65536 bytes: the client does not read."), 1u);
    EXPECT_EQ(peer.connection->write("x"), 0u) << "the connection was closed";
}

// A slot that asks for the next request before it writes its answer (the
// NTLM challenge does so) still gets its answer out before the answer to
// a request that was held behind.
TEST(HttpsConnection, AnswersToHeldRequestsKeepTheOrderOfTheRequests) {
    int answered = 0;  // on the connection's strand
    Peer peer([&answered](HttpsConnection& c) {
        c.readHttpRequest();
        c.write("answer " + std::to_string(++answered) + "\n");
    });
    peer.client.write(times(3, kRequestAuth));
    boost::system::error_code ec;
    EXPECT_EQ(peer.client.read(27, ec), "answer 1\nanswer 2\nanswer 3\n") << ec.message();
    EXPECT_EQ(peer.log.count("request"), 3u);
}

TEST(HttpsConnection, AuthorizationIsStickyAndHandedOn) {
    Peer peer([](HttpsConnection& c) { c.readHttpRequest(); });
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    EXPECT_EQ(text(peer.log.data("request")), "NTLM TlRMTVNTUAABAAAA\r");
    std::string method;
    std::int32_t length = 0;
    peer.server.run([&] {
        method = peer.connection->method();
        length = peer.connection->contentLength();
    });
    EXPECT_EQ(method, "RPC_OUT_DATA");
    EXPECT_EQ(length, 76);

    // A later block without the headers keeps the earlier values.
    peer.client.write("RPC_IN_DATA /rpc/rpcproxy.dll?h:3388 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(peer.log.waitFor("request", 2));
    EXPECT_EQ(text(peer.log.data("request", 1)), "NTLM TlRMTVNTUAABAAAA\r");
    peer.server.run([&] {
        method = peer.connection->method();
        length = peer.connection->contentLength();
    });
    EXPECT_EQ(method, "RPC_IN_DATA");
    EXPECT_EQ(length, 76);

    // An answered request on such a connection ends it.
    peer.client.write("GET / HTTP/1.1\r\n\r\n");
    boost::system::error_code ec;
    EXPECT_EQ(peer.client.readToEnd(ec), kNotFound);
    EXPECT_TRUE(peer.log.waitFor("closed"));
    EXPECT_EQ(peer.log.count("request"), 2u);
}

// How far a peer got, for the places of connections without credentials:
// its steps are its TLS handshake, its first request of ours and each one
// with credentials; bytes that complete nothing (a header dripped, a request
// answered with 404, the same request without credentials again) are none.
// Any byte counts as sent, also one still unread or one the handshake took.
TEST(HttpsConnection, OnlyTheCompletedStepsOfALogonCountAsProgress) {
    const std::chrono::steady_clock::time_point never;
    {
        Peer silent(nullptr, HttpsConnectionLimits(), false);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(silent.connection->peerHasSent());
        asio::write(silent.client.stream().next_layer(), asio::buffer("\x16\x03", 2));
        EXPECT_TRUE(eventually([&] { return silent.connection->peerHasSent(); }));
        EXPECT_EQ(silent.connection->lastStep(), never);
    }
    Peer peer([](HttpsConnection& c) { c.readHttpRequest(); });
    ASSERT_TRUE(eventually([&] { return peer.connection->lastStep() != never; })) << "the handshake is a step";
    EXPECT_TRUE(peer.connection->peerHasSent());
    auto last = peer.connection->lastStep();
    const auto stepped = [&] {
        const auto now = peer.connection->lastStep();
        const bool moved = now != last;
        last = now;
        return moved;
    };
    std::this_thread::sleep_for(2ms);
    const std::string header = "RPC_IN_DATA /rpc/rpcproxy.dll?h:3388 HTTP/1.1\r\nX-Pad: dripped\r\n";
    for (const char c : header) {
        peer.client.write(&c, 1);
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stepped()) << "bytes of a header that does not end";
    peer.client.write("\r\n");
    EXPECT_EQ(peer.client.read(kUnauthorized.size()), kUnauthorized);
    EXPECT_TRUE(stepped()) << "the first request";

    std::this_thread::sleep_for(2ms);
    peer.client.write(kRequestNoAuth);
    EXPECT_EQ(peer.client.read(kUnauthorized.size()), kUnauthorized);
    EXPECT_FALSE(stepped()) << "the same request without credentials again";
    peer.client.write("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(peer.client.read(kNotFound.size()), kNotFound);
    EXPECT_FALSE(stepped()) << "a request that is not ours";
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    EXPECT_TRUE(stepped()) << "a request with credentials";
}

TEST(HttpsConnection, RequestWithNobodyListeningClosesTheConnection) {
    Peer peer;  // no slot on requestReceived
    peer.client.write(kRequestAuth);
    boost::system::error_code ec;
    EXPECT_EQ(peer.client.readToEnd(ec), "");
    EXPECT_TRUE(ec) << ec.message();
    EXPECT_TRUE(peer.log.waitFor("closed"));
}

// Each PDU is split between the bytes that arrive with its header block and
// later TLS records, at every position; both read paths reassemble it.
TEST(HttpsConnection, PduSplitAtEveryByte) {
    for (bool rpc : {false, true}) {
        Peer peer(readPduBy(rpc));
        // After each PDU the next header block is read.
        peer.connection->pduReceived.connect([c = peer.connection.get()] { c->readHttpRequest(); });
        peer.connection->rpcRequestReceived.connect([c = peer.connection.get()](RequestHandle&) { c->readHttpRequest(); });
        const std::vector<std::uint8_t> pdu = makePdu(40, rpc ? 3 : 1);
        const char* kind = rpc ? "rpc" : "pdu";
        for (std::size_t k = 0; k <= pdu.size(); ++k) {
            std::string first = kRequestAuth;
            first.append(pdu.begin(), pdu.begin() + static_cast<std::ptrdiff_t>(k));
            peer.client.write(first);  // one TLS record: the block and k PDU bytes
            ASSERT_TRUE(peer.log.waitFor("request", k + 1)) << k;
            for (std::size_t i = k; i < pdu.size(); ++i) peer.client.write(&pdu[i], 1);
            ASSERT_TRUE(peer.log.waitFor(kind, k + 1)) << kind << " split at " << k;
            EXPECT_EQ(peer.log.data(kind, k), pdu) << kind << " split at " << k;
        }
        EXPECT_EQ(peer.log.count("closed"), 0u);
    }
}

// frag_length in the byte order the PDU declares; a PDU that cannot be
// framed (shorter than its header, or a reserved integer format) ends the
// connection at once rather than waiting for bytes that never come.
TEST(HttpsConnection, FragLengths) {
    struct Case {
        std::uint16_t fragLength;
        bool delivered;
        std::uint8_t drep0 = 0x10;
    } cases[] = {{16, true},        {17, true},         {4096, true},       {4097, true},
                 {65535, true},     {15, false},        {0, false},         {3088, true, 0x00},
                 {17, true, 0x00},  {15, false, 0x00},  {40, false, 0x20}, {40, false, 0xF0}};
    for (const auto& c : cases) {
        for (bool rpc : {false, true}) {
            SCOPED_TRACE(std::to_string(c.fragLength) + " drep " + std::to_string(c.drep0));
            Peer peer(readPduBy(rpc));
            auto pdu = makePdu(c.fragLength);
            pdu[4] = c.drep0;
            if (c.drep0 >> 4 == 0) std::swap(pdu[8], pdu[9]);
            peer.client.write(kRequestAuth);
            ASSERT_TRUE(peer.log.waitFor("request"));
            peer.client.write(pdu.data(), pdu.size());
            const char* kind = rpc ? "rpc" : "pdu";
            if (c.delivered) {
                ASSERT_TRUE(peer.log.waitFor(kind)) << c.fragLength;
                EXPECT_EQ(peer.log.data(kind), pdu) << c.fragLength;
                if (!rpc) {
                    std::uint32_t capacity = 0;
                    peer.server.run([&] { capacity = peer.connection->pduCapacity(); });
                    EXPECT_EQ(capacity, std::max<std::uint32_t>(4096, c.fragLength));
                }
            } else {
                // Below 16 no PDU can be framed: the connection ends.
                EXPECT_TRUE(peer.log.waitFor("closed")) << c.fragLength;
                boost::system::error_code ec;
                peer.client.readToEnd(ec);
                EXPECT_NE(ec, boost::asio::error::timed_out);
                EXPECT_EQ(peer.log.count(kind), 0u);
            }
        }
    }
}

TEST(HttpsConnection, OversizedHeaderBlockEndsTheConnection) {
    HttpsConnectionLimits limits;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"many lines", "RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\n" + [] {
             std::string s;
             while (s.size() <= 16 * 1024) s += "X-Filler: " + std::string(100, 'f') + "\r\n";
             return s;
         }()},
        {"one long line", "RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\nX-Long: " + std::string(8200, 'l')},
    };
    for (const auto& c : cases) {
        Peer peer;
        peer.client.write(c.bytes);
        EXPECT_TRUE(peer.log.waitFor("closed")) << c.what;
        boost::system::error_code ec;
        EXPECT_EQ(peer.client.readToEnd(ec), "") << c.what;
        EXPECT_NE(ec, boost::asio::error::timed_out) << c.what;
        EXPECT_EQ(peer.log.count("request"), 0u);
    }
    // Just under the bounds still works.
    Peer peer([](HttpsConnection&) {});
    std::string block = "RPC_IN_DATA /rpc/rpcproxy.dll?h:1 HTTP/1.1\r\nAuthorization: NTLM a\r\nX-Long: ";
    block += std::string(8190 - std::strlen("X-Long: "), 'l') + "\r\n";
    while (block.size() + 8192 + 4 < limits.maxHeaderBlock) block += "X: " + std::string(8000, 'x') + "\r\n";
    block.resize(limits.maxHeaderBlock - 4, 'p');
    block += "\r\n\r\n";
    peer.client.write(block);
    EXPECT_TRUE(peer.log.waitFor("request"));
}

TEST(HttpsConnection, CloseDuringPendingReadGivesClosedAndNoPdu) {
    for (bool rpc : {false, true}) {
        Peer peer(readPduBy(rpc));
        const auto pdu = makePdu(100);
        std::string first = kRequestAuth;
        first.append(pdu.begin(), pdu.begin() + 20);  // header complete, body pending
        peer.client.write(first);
        ASSERT_TRUE(peer.log.waitFor("request"));
        std::this_thread::sleep_for(50ms);
        peer.connection->close();  // from a thread other than the server's
        EXPECT_TRUE(peer.log.waitFor("closed"));
        EXPECT_EQ(peer.log.count("pdu") + peer.log.count("rpc"), 0u);
        EXPECT_TRUE(peer.connection->isClosing());
    }
}

TEST(HttpsConnection, CloseWithThePduAlreadyBufferedReportsNothing) {
    Peer peer([](HttpsConnection& c) {
        c.close();
        c.readRpcRequest(RequestHandle(new RPCRequest(true)));  // completes from held bytes, but closing
    });
    const auto pdu = makePdu(32);
    std::string first = kRequestAuth;
    first.append(pdu.begin(), pdu.end());
    peer.client.write(first);
    ASSERT_TRUE(peer.log.waitFor("request"));
    peer.server.run([] {});
    peer.server.run([] {});
    EXPECT_EQ(peer.log.count("rpc"), 0u);
}

TEST(HttpsConnection, PeerCloseDuringReadGivesClosed) {
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); });
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    peer.client.stream().lowest_layer().close();
    EXPECT_TRUE(peer.log.waitFor("closed"));
    EXPECT_EQ(peer.log.count("pdu"), 0u);
}

struct SockAddr {
    bool ok = false;
    std::int32_t length = 0;
    int family = 0;
    unsigned short port = 0;
    std::string address;
};

SockAddr sockAddrOf(HttpsConnection& c) {
    SockAddr result;
    sockaddr* address = nullptr;
    result.ok = c.getSockAddr_in(&address, &result.length);
    if (!result.ok) return result;
    result.family = address->sa_family;
    char textForm[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(address);
        result.port = ntohs(in->sin_port);
        inet_ntop(AF_INET, &in->sin_addr, textForm, sizeof textForm);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
        result.port = ntohs(in6->sin6_port);
        inet_ntop(AF_INET6, &in6->sin6_addr, textForm, sizeof textForm);
    }
    result.address = textForm;
    return result;
}

TEST(HttpsConnection, GetSockAddrIn) {
    struct Case {
        const char* what;
        const char* bindTo;
        bool dualStack;
        const char* clientTo;
        std::int32_t length;
        int family;
        const char* address;
    } cases[] = {
        {"IPv4 listener", "127.0.0.1", false, "127.0.0.1", 16, AF_INET, "127.0.0.1"},
        {"dual-stack listener, IPv4 client", "::", true, "127.0.0.1", 16, AF_INET, "127.0.0.1"},
        {"IPv6 client", "::1", false, "::1", 28, AF_INET6, "::1"},
    };
    for (const auto& c : cases) {
        TestServer server(tcp::endpoint(asio::ip::make_address(c.bindTo), 0), c.dualStack);
        auto accepted = server.acceptOne([](const HttpsConnection::Pointer&) {});
        TlsClient client;
        client.connect(c.clientTo, server.port());
        auto connection = accepted.get();
        ASSERT_TRUE(connection);
        boost::system::error_code ec;
        if (c.dualStack) {
            EXPECT_TRUE(connection->remoteEndpoint(ec).address().to_v6().is_v4_mapped()) << c.what;
        }
        SockAddr got;
        server.run([&] { got = sockAddrOf(*connection); });
        EXPECT_TRUE(got.ok) << c.what;
        EXPECT_EQ(got.length, c.length) << c.what;
        EXPECT_EQ(got.family, c.family) << c.what;
        EXPECT_EQ(got.address, c.address) << c.what;
        EXPECT_EQ(got.port, client.localPort()) << c.what;
        sockaddr* address = nullptr;
        std::int32_t length = 0;
        EXPECT_FALSE(connection->getSockAddr_in(nullptr, &length));
        EXPECT_FALSE(connection->getSockAddr_in(&address, nullptr));
        connection->close();
        EXPECT_FALSE(connection->getSockAddr_in(&address, &length)) << "no peer after close";
    }
}

// Blocks written by several threads while the server thread reads PDUs and
// answers each one itself: every block arrives whole and in its order.
TEST(HttpsConnection, WritesFromManyThreadsWhileReading) {
    constexpr std::uint32_t kMagic = 0x4b575121;
    constexpr int kWriters = 4, kBlocksPerWriter = 60, kPdus = 300;
    constexpr std::uint32_t kServerThread = 99;
    std::atomic<std::uint32_t> echoSeq{0};
    const auto block = [](std::uint32_t writer, std::uint32_t seq, std::size_t size) {
        ByteWriter w(size);
        w.writeU32LE(kMagic);
        w.writeU32LE(writer);
        w.writeU32LE(seq);
        w.writeU32LE(static_cast<std::uint32_t>(size));
        for (std::size_t i = 16; i < size; ++i) w.writeU8(static_cast<std::uint8_t>(writer * 31 + seq + i));
        return w.take();
    };
    Peer peer([](HttpsConnection& c) { c.readRpcRequest(RequestHandle(new RPCRequest(true))); });
    peer.connection->rpcRequestReceived.connect([&, c = peer.connection.get()](RequestHandle&) {
        const auto answer = block(kServerThread, echoSeq++, 200);  // written on the server thread
        c->writeData(answer.data(), static_cast<std::uint32_t>(answer.size()));
        c->readRpcRequest(RequestHandle(new RPCRequest(true)));
    });
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));

    // The client sends PDUs and reads everything on its own thread.
    std::string received;
    std::atomic<bool> clientDone{false};
    std::thread clientThread([&] {
        auto& stream = peer.client.stream();
        std::vector<std::uint8_t> pdus;
        for (int i = 0; i < kPdus; ++i) {
            const auto pdu = makePdu(static_cast<std::uint16_t>(16 + (i * 37) % 500), static_cast<std::uint8_t>(i));
            pdus.insert(pdus.end(), pdu.begin(), pdu.end());
        }
        std::size_t sent = 0;
        std::function<void()> sendNext = [&] {
            if (sent >= pdus.size()) return;
            const std::size_t n = std::min<std::size_t>(997, pdus.size() - sent);
            asio::async_write(stream, asio::buffer(pdus.data() + sent, n),
                              [&, n](const boost::system::error_code& ec, std::size_t) {
                                  if (ec) return;
                                  sent += n;
                                  sendNext();
                              });
        };
        char chunk[16384];
        std::function<void()> readNext = [&] {
            stream.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
                received.append(chunk, n);
                if (!ec) readNext();
            });
        };
        sendNext();
        readNext();
        peer.client.io().restart();
        peer.client.io().run();
        clientDone = true;
    });

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w));
            for (int seq = 0; seq < kBlocksPerWriter; ++seq) {
                const auto data = block(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(seq),
                                        16 + random() % 70000);
                peer.connection->writeData(data.data(), static_cast<std::uint32_t>(data.size()));
            }
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_TRUE(peer.log.waitFor("request"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (echoSeq < kPdus && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(echoSeq.load(), static_cast<std::uint32_t>(kPdus));
    peer.connection->close();  // the client's read ends
    clientThread.join();
    ASSERT_TRUE(clientDone);

    // Parse the stream: whole blocks, each writer's blocks in order.
    ByteReader reader(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
    std::map<std::uint32_t, std::uint32_t> nextSeq;
    std::size_t blocks = 0;
    while (reader.remaining() > 0) {
        std::uint32_t magic = 0, writer = 0, seq = 0, size = 0;
        ASSERT_TRUE(reader.readU32LE(magic) && reader.readU32LE(writer) && reader.readU32LE(seq) &&
                    reader.readU32LE(size));
        ASSERT_EQ(magic, kMagic) << "at block " << blocks;
        ASSERT_EQ(seq, nextSeq[writer]++) << "writer " << writer;
        const auto expected = block(writer, seq, size);
        const std::uint8_t* body = nullptr;
        ASSERT_TRUE(reader.readSpan(body, size - 16));
        ASSERT_EQ(std::memcmp(body, expected.data() + 16, size - 16), 0) << "writer " << writer << " block " << seq;
        ++blocks;
    }
    EXPECT_EQ(blocks, static_cast<std::size_t>(kWriters * kBlocksPerWriter + kPdus));
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(nextSeq[static_cast<std::uint32_t>(w)], kBlocksPerWriter);
}

TEST(HttpsConnection, SilentClientIsDroppedAfterTheFirstRequestLimit) {
    // Long enough for a handshake on a loaded test machine.
    HttpsConnectionLimits limits;
    limits.firstRequestTimeout = 1500ms;
    for (bool handshake : {false, true}) {
        Peer peer(nullptr, limits, handshake);
        EXPECT_TRUE(peer.log.waitFor("closed", 1, 10s)) << handshake;
        if (handshake) {
            boost::system::error_code ec;
            peer.client.readToEnd(ec);
            EXPECT_NE(ec, boost::asio::error::timed_out);
        }
    }
    // Once the first block is complete, the limit no longer applies.
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); }, limits);
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    std::this_thread::sleep_for(limits.firstRequestTimeout + 500ms);
    EXPECT_EQ(peer.log.count("closed"), 0u);
}

// A writer that waits for its own bytes, and one that waits only for the
// queue to shrink below its bound, give up on a client that stopped reading.
TEST(HttpsConnection, WriteToAClientThatStoppedReadingGivesUp) {
    using Write = std::function<bool(HttpsConnection&, const std::string&)>;
    const std::vector<std::pair<const char*, Write>> writers = {
        {"waits for its bytes", [](HttpsConnection& c, const std::string& chunk) { return c.write(chunk) != 0; }},
        {"waits for the queue to shrink",
         [](HttpsConnection& c, const std::string& chunk) {
             const auto ticket = c.queueWrite(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
             return ticket != 0 && c.waitQueueBelow(ticket, 64 * 1024);
         }},
    };
    for (const auto& [what, write] : writers) {
        SCOPED_TRACE(what);
        HttpsConnectionLimits limits;
        limits.writeTimeout = 300ms;
        Peer peer([](HttpsConnection& c) { c.readPduHeader(); }, limits);
        peer.client.write(kRequestAuth);
        ASSERT_TRUE(peer.log.waitFor("request"));
        const std::string chunk(256 * 1024, 'w');
        bool out = true;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 4000 && out; ++i) out = write(*peer.connection, chunk);
        EXPECT_FALSE(out);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        // The connection was closed; its pending read ends with closed.
        EXPECT_TRUE(peer.log.waitFor("closed"));
        EXPECT_EQ(peer.connection->write("x"), 0u);
    }
}

// A client that reads slowly but steadily keeps its connection, although
// its socket stays full far longer than the write limit (a full send
// buffer reports room again only once a third of it has drained): what
// counts is what the client takes. A writer that queues as the OUT channel
// does goes on all the while. Once the client takes nothing for the limit,
// the connection ends as for a client that never read.
TEST(HttpsConnection, AClientThatReadsSlowlyKeepsItsConnectionOneThatStopsLosesIt) {
    HttpsConnectionLimits limits;
    limits.writeTimeout = 2s;
    CapturedLogger capture("HttpsCon");
    // A client whose progress shows in steps of a few KB, as over a slow
    // link (testutil/receivesteps.h).
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); }, limits, true, true);
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    // A send buffer of a fixed size that any system grants (416 KB; the
    // kernel's own tuning would choose one): at 16 KB/s the socket reports
    // room again only every 5 s or so.
    peer.server.run(
        [&] { peer.connection->socket().set_option(boost::asio::socket_base::send_buffer_size(212992)); });
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> queued{0};
    std::promise<bool> lastWrite;
    std::thread writer([&] {
        const std::string chunk(16 * 1024, 'w');
        bool out = true;
        while (out && !stop.load()) {
            const auto ticket =
                peer.connection->queueWrite(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
            out = ticket != 0 && peer.connection->waitQueueBelow(ticket, 64 * 1024);
            if (out) queued += chunk.size();
        }
        lastWrite.set_value(out);
    });
    // 1 KB every 60 ms, about 16 KB/s, for four write limits.
    std::size_t read = 0;
    std::uint64_t queuedAfterOneLimit = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 4 * limits.writeTimeout) {
        boost::system::error_code ec;
        read += peer.client.read(1024, ec, 5s).size();
        ASSERT_FALSE(ec) << ec.message() << " after " << read << " bytes";
        if (queuedAfterOneLimit == 0 && std::chrono::steady_clock::now() - start >= limits.writeTimeout)
            queuedAfterOneLimit = queued.load();
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(peer.log.count("closed"), 0u) << "a client that reads was given up";
    EXPECT_GT(read, 64u * 1024);
    EXPECT_GT(queued.load(), queuedAfterOneLimit) << "the writer stopped while the client read";

    // The client reads nothing more.
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.log.waitFor("closed", 1, 30s));
    const auto waited = std::chrono::steady_clock::now() - stopped;
    // The client last took bytes from TCP when it read its last TLS record
    // (16 KB, a second of its reading), up to a second before it stopped.
    EXPECT_GE(waited, limits.writeTimeout - 1200ms) << "given up before the client took nothing for the limit";
    EXPECT_LT(waited, 20s);
    stop = true;
    writer.join();
    EXPECT_FALSE(lastWrite.get_future().get());
    EXPECT_EQ(capture->countStartingWith("Exception while writing. Exception was : " +
                                         boost::system::error_code(boost::asio::error::timed_out).message()),
              1u);
}

// A client that read at full speed (the connection's buffers grew with
// it) and then stops: what the gateway's socket holds toward it in the
// kernel stays within the bound, the rest waits in the connection's own
// queue and its writer. The write limit's cut releases the socket at once,
// its queue included (no orphan that goes on sending it), and the client's
// side learns the end at once, not behind megabytes of stale bytes.
TEST(HttpsConnection, AClientThatStopsReadingHoldsLittleInTheKernelAndItsCutReleasesIt) {
    HttpsConnectionLimits limits;
    limits.writeTimeout = 2s;
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); }, limits);
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    const std::uint16_t gatewayPort = peer.server.port();
    const std::uint16_t clientPort = peer.client.localPort();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> queued{0};
    std::thread writer([&] {
        const std::string chunk(16 * 1024, 'w');
        bool out = true;
        while (out && !stop.load()) {
            const auto ticket =
                peer.connection->queueWrite(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
            out = ticket != 0 && peer.connection->waitQueueBelow(ticket, 64 * 1024);
            if (out) queued += chunk.size();
        }
    });
    // A second of reading at full speed.
    const auto start = std::chrono::steady_clock::now();
    std::size_t read = 0;
    while (std::chrono::steady_clock::now() - start < 1s) {
        boost::system::error_code ec;
        read += peer.client.read(256 * 1024, ec, 5s).size();
        ASSERT_FALSE(ec) << ec.message();
    }
    // The client reads no more: the writer comes to a stop once every
    // buffer is full.
    for (std::uint64_t before = ~0ull; before != queued.load();) {
        before = queued.load();
        std::this_thread::sleep_for(300ms);
    }
    const auto held = tcpSocketsAt(gatewayPort);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].remotePort, clientPort);
    EXPECT_LE(held[0].sendQueue, kStalledPeerKernelBound) << "after " << read << " bytes read";

    ASSERT_TRUE(peer.log.waitFor("closed", 1, 30s));
    // The gateway's socket is gone at once, and the client's side knows.
    EXPECT_TRUE(eventually([&] { return tcpSocketsAt(gatewayPort).empty(); }, 5s))
        << "Send-Q of what is left: " << largestSendQueue(tcpSocketsAt(gatewayPort));
    EXPECT_TRUE(eventually([&] { return tcpStateOf(peer.client.stream().lowest_layer().native_handle()) == TCP_CLOSE; },
                           5s))
        << "the client was not told";
    stop = true;
    writer.join();
}

// Once the owner stops waiting for the peer (the gateway ended the tunnel),
// a writer that waits for a client that stopped reading returns at once,
// its bytes counted as out, and the connection ends after the short drain
// limit (the long write limit plays no part), dropping its queue.
TEST(HttpsConnection, OnceTheOwnerStopsWaitingAPeerThatReadsNothingHoldsNobodyAndLosesTheQueue) {
    HttpsConnectionLimits limits;
    limits.writeTimeout = std::chrono::hours(1);
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); }, limits);
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    const std::string chunk(256 * 1024, 'w');
    std::atomic<int> writes{0};
    std::atomic<bool> stopped{false};
    std::promise<bool> lastWait;
    std::thread writer([&] {
        bool out = true;
        while (out && !stopped.load()) {
            const auto ticket =
                peer.connection->queueWrite(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
            out = ticket != 0 && peer.connection->waitQueueBelow(ticket, 64 * 1024);
            ++writes;
        }
        lastWait.set_value(out);
    });
    // The writer waits once every buffer is full.
    for (int before = -1; before != writes.load();) {
        before = writes.load();
        std::this_thread::sleep_for(500ms);
    }
    auto waited = lastWait.get_future();
    ASSERT_EQ(waited.wait_for(0s), std::future_status::timeout);

    const auto start = std::chrono::steady_clock::now();
    stopped = true;
    peer.connection->stopWaitingForPeer(300ms);
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready) << "the writer still waits for the peer";
    writer.join();
    EXPECT_TRUE(waited.get()) << "a writer let go counts its bytes as out";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(peer.log.waitFor("closed")) << "the peer that reads nothing kept the connection";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(peer.connection->write("x"), 0u);
}

// A peer that reads gets everything queued after the owner stopped waiting,
// and keeps the connection.
TEST(HttpsConnection, OnceTheOwnerStopsWaitingAPeerThatReadsGetsWhatIsQueued) {
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); });
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    peer.connection->stopWaitingForPeer(300ms);
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        const std::string block(64 * 1024, static_cast<char>('a' + i));
        expected += block;
        const auto ticket =
            peer.connection->queueWrite(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        ASSERT_NE(ticket, 0u);
        EXPECT_TRUE(peer.connection->waitWritten(ticket));  // returns at once
    }
    boost::system::error_code ec;
    EXPECT_TRUE(peer.client.read(expected.size(), ec, 30s) == expected) << ec.message();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(peer.log.count("closed"), 0u);
    EXPECT_EQ(peer.connection->write("last"), 4u);
    EXPECT_EQ(peer.client.read(4), "last");
}

// Bytes that went out count as written also when the connection closed
// afterwards (an OUT channel replaced after its last answer): only a write
// that had not gone out fails.
TEST(HttpsConnection, AWriteThatWentOutBeforeTheCloseCountsAsWritten) {
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); });
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    const std::string answer = "last answer";
    const auto ticket =
        peer.connection->queueWrite(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    ASSERT_NE(ticket, 0u);
    EXPECT_EQ(peer.client.read(answer.size()), answer);
    ASSERT_TRUE(peer.connection->waitWritten(ticket));
    peer.connection->close();
    EXPECT_TRUE(peer.log.waitFor("closed"));
    EXPECT_TRUE(peer.connection->waitQueueBelow(ticket, 0));
    EXPECT_TRUE(peer.connection->waitWritten(ticket));
    EXPECT_FALSE(peer.connection->waitQueueBelow(ticket + 1, 0)) << "a write after the close";
}

// Writes queued behind the one under way go out joined: every byte in its
// order, and each writer's ticket is done once its bytes are out.
TEST(HttpsConnection, QueuedWritesGoOutWholeAndInOrder) {
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); });
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    std::mt19937 random(7);
    // Sizes around the join limit and the TLS record size.
    const std::size_t sizes[] = {1, 15, 4000, 16383, 16384, 16385, 20000, 70000};
    std::vector<std::string> blocks;
    std::string expected;
    for (int i = 0; i < 600; ++i) {
        std::string block(sizes[random() % std::size(sizes)], '\0');
        for (auto& c : block) c = static_cast<char>('a' + random() % 26);
        expected += block;
        blocks.push_back(std::move(block));
    }
    // The client reads meanwhile, so that the queue stays within its bound
    // while more is queued behind the write under way; none is waited for.
    std::string received;
    boost::system::error_code ec;
    std::thread reader([&] { received = peer.client.read(expected.size(), ec, 30s); });
    std::vector<std::uint64_t> tickets;
    for (const auto& block : blocks) {
        const auto ticket =
            peer.connection->queueWrite(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        tickets.push_back(ticket);
        if (ticket == 0 || !peer.connection->waitQueueBelow(ticket, 256 * 1024)) break;
    }
    reader.join();
    ASSERT_EQ(tickets.size(), blocks.size());
    ASSERT_NE(tickets.back(), 0u);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(received == expected) << "the bytes differ from offset "
                                      << std::mismatch(received.begin(), received.end(), expected.begin()).first -
                                             received.begin();
    for (const auto ticket : tickets) ASSERT_TRUE(peer.connection->waitWritten(ticket));
}

// The write limit watches writes without owning the connection: one whose
// writes are done is freed at its close, however long its write limit.
TEST(HttpsConnection, AConnectionIsFreedAtItsCloseWhateverItsWriteLimit) {
    HttpsConnectionLimits limits;
    limits.writeTimeout = std::chrono::hours(1);
    Peer peer([](HttpsConnection& c) { c.readPduHeader(); }, limits);
    peer.client.write(kRequestAuth);
    ASSERT_TRUE(peer.log.waitFor("request"));
    EXPECT_EQ(peer.connection->write("answer"), 6u);
    EXPECT_EQ(peer.client.read(6), "answer");
    std::weak_ptr<HttpsConnection> weak = peer.connection;
    peer.connection->close();
    boost::system::error_code ec;
    peer.client.readToEnd(ec);
    EXPECT_NE(ec, boost::asio::error::timed_out);
    peer.connection.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired()) << "a pending wait of the closed connection still owns it";
}

// A writer on the server thread never waits for the peer: its bytes are
// queued, and a client that stopped reading fills the queue up to its bound,
// which ends that connection at once (the long write limit plays no part).
TEST(HttpsConnection, WriteOnTheServerThreadNeverWaitsAndTheQueueBoundEndsTheConnection) {
    HttpsConnectionLimits limits;
    limits.writeTimeout = std::chrono::hours(1);
    std::promise<std::size_t> lastResult;
    Peer peer(
        [&](HttpsConnection& c) {
            const std::string chunk(256 * 1024, 'w');
            std::size_t result = 1;
            for (int i = 0; i < 4000 && result != 0; ++i) result = c.write(chunk);
            lastResult.set_value(result);
        },
        limits);
    peer.client.write(kRequestAuth);
    auto result = lastResult.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the writer waited for the peer";
    EXPECT_EQ(result.get(), 0u);
    EXPECT_EQ(peer.connection->write("x"), 0u) << "the connection was closed";
}

// An answer written by the connection's own handler leaves before that
// handler goes on (nothing waits for the handler's end, nor for another
// thread to be woken for it); the bytes of several writes keep their order.
TEST(HttpsConnection, AWriteOnTheConnectionsOwnStrandLeavesAtOnce) {
    std::promise<void> clientRead;
    auto handlerMayEnd = clientRead.get_future().share();
    std::promise<bool> handlerEnded;
    Peer peer([&](HttpsConnection& c) {
        c.write("first;");
        c.write("second;");
        c.write("third");
        handlerEnded.set_value(handlerMayEnd.wait_for(30s) == std::future_status::ready);
    });
    peer.client.write(kRequestAuth);
    boost::system::error_code ec;
    EXPECT_EQ(peer.client.read(std::string("first;").size(), ec, 10s), "first;") << "the write waited for the handler";
    clientRead.set_value();
    EXPECT_TRUE(handlerEnded.get_future().get());
    EXPECT_EQ(peer.client.read(std::string("second;third").size()), "second;third");
}

TEST(HttpsConnection, HandshakeFailureGivesClosed) {
    Peer peer(nullptr, HttpsConnectionLimits(), false);
    asio::write(peer.client.stream().next_layer(), asio::buffer(std::string(kRequestNoAuth)));
    EXPECT_TRUE(peer.log.waitFor("closed"));
}

TEST(HttpsConnection, ReadRpcRequestNeverCompletesInsideTheCall) {
    std::atomic<bool> insideCall{false};
    std::atomic<bool> completedInside{false};
    Peer peer([&](HttpsConnection& c) {
        insideCall = true;
        c.readRpcRequest(RequestHandle(new RPCRequest(true)));
        insideCall = false;
    });
    peer.connection->rpcRequestReceived.connect([&](RequestHandle&) { completedInside = insideCall.load(); });
    const auto pdu = makePdu(24);
    std::string first = kRequestAuth;
    first.append(pdu.begin(), pdu.end());
    peer.client.write(first);
    ASSERT_TRUE(peer.log.waitFor("rpc"));
    EXPECT_FALSE(completedInside);
    EXPECT_EQ(peer.log.data("rpc"), pdu);
}

// ---- the owner of the slots lets go during a delivery -------------------------------

// A weak reference for a slot's tracking that reports each time the signal
// looks at it, before taking it strongly (false) and once it holds it
// (true): the seam at which the test lets go of the owner while a delivery
// runs.
struct SeamedWeak {
    std::weak_ptr<void> weak;
    std::function<void(bool held)>* seam;
    std::shared_ptr<void> lock() const {
        if (*seam) (*seam)(false);
        auto strong = weak.lock();
        if (strong && *seam) (*seam)(true);
        return strong;
    }
    bool expired() const { return weak.expired(); }
};

}  // namespace
}  // namespace kwq

namespace boost::signals2 {
template <>
struct weak_ptr_traits<kwq::SeamedWeak> {
    using shared_type = std::shared_ptr<void>;
};
}  // namespace boost::signals2

namespace kwq {
namespace {

// What a virtual connection is to its channel: it owns the slots it
// connected (and disconnects them as it goes), and the slots track it.
struct SlotOwner {
    boost::signals2::scoped_connection pduSlot;
    boost::signals2::scoped_connection closedSlot;
    std::promise<void> gone;
    ~SlotOwner() {
        pduSlot.disconnect();
        closedSlot.disconnect();
        gone.set_value();
    }
};

// The owner's last other holder lets go while a PDU is delivered, or while
// the channel's end is reported: as the signal holds the owner, or just
// before the signal takes it to call the slot. The owner goes without the
// I/O thread waiting for itself, the request read is freed whoever took it
// (LeakSanitizer reports it at the program's end otherwise), and the I/O
// thread goes on serving.
TEST(HttpsConnection, TheOwnerOfTheSlotsMayGoWhileASignalIsDelivered) {
    enum class Goes { WhileHeld, BeforeTheCall };
    for (const Goes goes : {Goes::WhileHeld, Goes::BeforeTheCall}) {
        for (const bool byClose : {false, true}) {
            SCOPED_TRACE(std::string(byClose ? "closed" : "rpcRequestReceived") +
                         (goes == Goes::WhileHeld ? ", while held" : ", before the call"));
            TestServer server;
            std::shared_ptr<SlotOwner> holder = std::make_shared<SlotOwner>();
            auto gone = holder->gone.get_future();
            std::function<void(bool)> seam;
            std::atomic<bool> armed{false};
            int looks = 0;  // on the I/O thread
            const SeamedWeak tracking{holder, &seam};
            seam = [&](bool held) {
                if (!armed) return;
                const bool now = goes == Goes::WhileHeld ? held : !held && ++looks == 2;
                if (now && armed.exchange(false)) std::shared_ptr<SlotOwner>(std::move(holder)).reset();
            };
            auto accepted = server.acceptOne([&](const HttpsConnection::Pointer& c) {
                c->setSlotOwner(holder);
                using PduSlot = decltype(c->rpcRequestReceived)::slot_type;
                using CloseSlot = decltype(c->closed)::slot_type;
                holder->pduSlot = c->rpcRequestReceived.connect(PduSlot([](RequestHandle&) {}).track_foreign(tracking));
                holder->closedSlot = c->closed.connect(CloseSlot([] {}).track_foreign(tracking));
                c->requestReceived.connect([raw = c.get()] { raw->readRpcRequest(RequestHandle(new RPCRequest(true))); });
                if (goes == Goes::BeforeTheCall) {
                    // It goes from inside the signal's look: one that
                    // disconnected there would wait for that look's lock.
                    holder->pduSlot.release();
                    holder->closedSlot.release();
                }
            });
            TlsClient client;
            client.connect("127.0.0.1", server.port());
            const auto connection = accepted.get();
            armed = true;
            std::string bytes = kRequestAuth;
            if (!byClose) {
                const auto pdu = makePdu(24);
                bytes.append(pdu.begin(), pdu.end());
            }
            client.write(bytes);
            if (byClose) client.stream().lowest_layer().close();
            if (goes == Goes::WhileHeld && gone.wait_for(10s) != std::future_status::ready) {
                // The I/O thread waits for itself: nothing can end this program.
                ADD_FAILURE() << "the owner's release blocked the I/O thread";
                std::fflush(nullptr);
                std::_Exit(1);
            }
            // The I/O thread still serves: another connection is answered.
            TlsClient other;
            auto second = server.acceptOne([](const HttpsConnection::Pointer&) {});
            other.connect("127.0.0.1", server.port());
            other.write(kRequestNoAuth);
            EXPECT_EQ(other.read(kUnauthorized.size()), kUnauthorized);
            second.get()->close();
            connection->close();
            server.stop();
            holder.reset();  // when the delivery never let it go
        }
    }
}

// A real client: curl sees the 401 and the 404 exactly as written.
TEST(HttpsConnection, CurlSeesTheAnswers) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {{"/rpc/rpcproxy.dll?localhost:3388", kUnauthorized}, {"/index.html", kNotFound}};
    for (const auto& c : cases) {
        SignalLog log;
        TestServer server;
        auto accepted = server.acceptOne([&](const HttpsConnection::Pointer& conn) { recordSignals(conn, log); });
        TempDir dir;
        const auto out = dir.path() / "answer";
        const std::string command = "curl -k -s -i --max-time 10 -o " + out.string() + " 'https://127.0.0.1:" +
                                    std::to_string(server.port()) + c.path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream file(out, std::ios::binary);
        const std::string answer((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(answer, c.expected) << c.path;
        auto connection = accepted.get();
    }
}

}  // namespace
}  // namespace kwq
