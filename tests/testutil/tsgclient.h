// TEST HELPER ONLY: a client of the whole gateway road as FreeRDP 2 speaks
// it (xfreerdp /gt:rpc), for scripted integration tests and for the relay
// benchmark. It needs nothing of the gateway's own classes: TLS over
// sockets (OpenSSL), NTLM from the test initiator, PDUs from the wire
// libraries and tsgclientwire.h.
//
// The road, in the order the calls take it:
//
//   TsgClient client(options);
//   client.connect();            // IN, then OUT channel: TLS, two HTTP requests with
//                                // NTLM each (NEGOTIATE with Content-Length 0, AUTHENTICATE
//                                // with 1073741824 on IN / 76 on OUT), CONN/B1 and CONN/A1;
//                                // then the OUT channel's 200 header, CONN/A3, CONN/C2
//   client.bind();               // bind with NTLM at options.authLevel, bind_ack, rpc_auth_3
//   client.createTunnel();       // every call: a signed (or sealed) request, its answer
//   client.authorizeTunnel();    // verified (or decrypted), its stub decoded
//   client.createChannel({L"host"}, port);
//   client.setupReceivePipe();   // host data as pipe events (a queue or a handler)
//   client.sendToServer(bytes);
//   client.closeChannel(); client.closeTunnel();
//
// Threads. The calling thread writes the IN channel itself (one lock, so
// requests and waits may come from several threads; connect(), bind() and
// the tunnel and channel contexts belong to the thread that drives the
// client); one reader thread per client reads
// the OUT channel from connect() on: it opens every RPC PDU (the security
// package's receive direction is only ever used there, in order), counts
// and acknowledges what it received (FlowControlAckWithDestination on IN
// once less than half of options.receiveWindow is left, as FreeRDP does),
// answers the gateway's Ping, takes the gateway's FlowControlAck as the
// window of the IN channel, and hands each PDU to whoever waits for it:
//   * the answer of a registered call id (every request this client sends)
//     to awaitAnswer(); fragments are joined until PFC_LAST_FRAG;
//   * the receive pipe's PDUs (the call id of setupReceivePipe) to the pipe
//     handler, on the reader thread, or to the queue of nextPipeEvent();
//   * the answers of sendToServerAsync() are checked and dropped (counted);
//   * anything else (answers to raw PDUs, RTS PDUs the client does not
//     handle, PDUs of unknown call ids) to the queue of nextPdu().
// No PDU hops to another thread on its way except to a waiter; buffers are
// reused (the read buffer, the request buffer, the pipe event of a handler).
//
// Flow control. What the client sends on IN is held to the gateway's
// receive window (CONN/C2, then each FlowControlAck: BytesReceived +
// AvailableWindow - bytes sent) unless options.respectInWindow is false;
// a sender waits for room at most options.timeout. Only RPC PDUs count,
// as on the gateway's side. Received bytes count response PDUs only
// (FreeRDP's rule).
//
// Sequence numbers: call ids start at 2 and bind, auth3 and the first
// request share it (FreeRDP); the security package numbers each direction
// from 0 once auth3 is sent; faults are not protected and take no number.
//
// Every wait has a limit (options.timeout unless given); a call that ends
// by its limit or by the end of the connection says so in its Answer.
//
// OUT channel recycling (the gateway asks for one after 1000 MiB on one OUT
// channel, or its test threshold): without options.followOutRecycling its
// PDUs land in nextPdu(). With it, the reader plays the client's part in
// FreeRDP's order: OUT_R1/A1 opens a new OUT channel (TLS, NTLM, OUT_R1/A3);
// OUT_R1/A6 on the old channel sends OUT_R2/C1 on the new one and OUT_R2/A7
// on IN; OUT_R1/A10 on the old channel drops it, and the new channel's HTTP
// answer is read before its PDUs. Like FreeRDP it reads the old channel
// first and looks at the new one only when the old has nothing: a byte on
// the new channel while OUT_R1/A10 is not on the old one would end
// FreeRDP's session, and is recorded (outRecyclings()). Acknowledgements
// count the bytes of the current OUT channel and name its cookie.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "testutil/ntlmtestclient.h"
#include "testutil/tsgclientwire.h"

namespace kwq::testutil {

using Bytes = std::vector<std::uint8_t>;
using Milliseconds = std::chrono::milliseconds;

// What one received PDU was, as the reader found it.
struct PduInfo {
    std::uint8_t ptype = 0;
    std::uint8_t pfcFlags = 0;
    std::uint16_t fragLength = 0;
    std::uint16_t authLength = 0;
    std::uint32_t callId = 0;
    std::uint32_t allocHint = 0;  // responses and faults
    std::size_t stubLength = 0;   // without padding and trailer
    // Packet security: whether the PDU carried a verifier, the level and
    // padding of its sec_trailer, the package's status for it (0 = verified
    // or decrypted) and the sequence number in the verifier.
    bool protectedPdu = false;
    std::uint8_t authLevel = 0;
    std::uint8_t authPad = 0;
    std::int32_t securityStatus = -1;
    std::uint32_t sequence = 0;
};

// The outcome of a call, or one PDU nobody waited for.
struct Answer {
    enum class Kind {
        Response,   // a response, all fragments up to PFC_LAST_FRAG
        Fault,      // a fault PDU; faultStatus holds its status
        BindAck,    // bind_ack, bind_nak, alter_context_resp (raw holds it)
        Rts,        // an RTS PDU the reader does not handle (nextPdu only)
        Other,      // any other PDU type (nextPdu only)
        TimedOut,   // nothing came within the limit
        Closed,     // the OUT channel ended first
    };
    Kind kind = Kind::TimedOut;
    std::uint32_t callId = 0;
    std::uint32_t faultStatus = 0;
    Bytes stub;  // the joined stubs, opened (decrypted at the privacy level)
    Bytes raw;   // every PDU as received, one after the other
    std::vector<PduInfo> pdus;

    bool isResponse() const { return kind == Kind::Response; }
    bool isFault() const { return kind == Kind::Fault; }
    // Every PDU carried a verifier that the client's package accepted.
    bool verified() const;
};

// An answer with its stub decoded for the operation that was called.
struct CallResult {
    Answer answer;
    bool decoded = false;      // a response whose stub read as the operation's answer
    std::string decodeError;   // why it did not
    tsgwire::OperationAnswer out;
    // The operation's result, or the fault's status; 0 for anything else.
    std::uint32_t code() const;
};

// One event of the receive pipe.
struct PipeEvent {
    enum class Kind {
        Data,      // host bytes; pdu.pfcFlags tells PFC_FIRST_FRAG
        End,       // the final PDU (PFC_LAST_FRAG); code is its result
        Fault,     // a fault on the pipe's call; code is its status
        TimedOut,  // nextPipeEvent: nothing within the limit
        Closed,    // the OUT channel ended
    };
    Kind kind = Kind::TimedOut;
    Bytes data;
    std::uint32_t code = 0;
    PduInfo pdu;
};
using PipeHandler = std::function<void(const PipeEvent&)>;

// One OUT channel recycling the client followed, as it saw it.
struct OutRecycling {
    bool switched = false;         // OUT_R1/A10 came and the new channel took over
    bool newChannelEarly = false;  // the new channel had bytes while OUT_R1/A10 was not on the old one
    std::string firstLine;         // the new channel's first line (its HTTP status line, when all is well)
    std::string error;             // a step of the client's part that failed
    // The first PDUs of the new channel: PTYPE and, for RTS, its flags
    // (else the pfc_flags).
    std::vector<std::pair<std::uint8_t, std::uint16_t>> firstPdus;
};

// Counters of the flow control and the traffic, read together.
struct ClientStats {
    // IN channel (what we send)
    std::uint64_t inBytesSent = 0;        // RPC PDUs only
    std::int64_t inWindowAvailable = 0;   // room the gateway gave us
    std::uint32_t inWindowSize = 0;       // from CONN/C2
    std::uint32_t flowAcksReceived = 0;   // the gateway's FlowControlAcks
    // OUT channel (what we receive)
    std::uint64_t responseBytesReceived = 0;  // frag_length of response PDUs
    std::uint32_t flowAcksSent = 0;           // our FlowControlAckWithDestination
    std::uint32_t pingsAnswered = 0;
    // the receive pipe
    std::uint64_t pipeBytes = 0;
    std::uint64_t pipePdus = 0;
    // sendToServerAsync
    std::uint64_t asyncSent = 0;
    std::uint64_t asyncAnswered = 0;
    std::uint64_t asyncFailed = 0;  // a fault, a non-zero result, or an answer that did not verify
};

class TsgClient {
public:
    static constexpr std::uint8_t kAuthLevelIntegrity = 5;
    static constexpr std::uint8_t kAuthLevelPrivacy = 6;

    struct Options {
        std::string host = "127.0.0.1";
        unsigned short port = 0;
        std::string hostHeader = "gateway";  // the Host: header of both channels
        std::wstring user, domain, password;
        std::uint8_t authLevel = kAuthLevelIntegrity;
        std::uint32_t receiveWindow = 65536;  // announced in CONN/A1
        bool acknowledge = true;              // send FlowControlAckWithDestination when due
        // Acknowledge once this many bytes came since the last
        // acknowledgement, whatever is left of the window; 0: once less
        // than half the window is left (FreeRDP's rule).
        std::uint32_t acknowledgeEvery = 0;
        bool respectInWindow = true;          // hold IN writes to the gateway's window
        std::wstring machineName = L"TESTCLIENT";  // AuthorizeTunnel
        Milliseconds timeout{10000};          // every wait without a limit of its own
        // How long a caller watches for its answer before it sleeps: a
        // client that reads its answers on the calling thread (FreeRDP)
        // pays no thread wake-up between the answer and its next call.
        std::chrono::microseconds answerSpin{0};
        // Requests longer than this go out as fragments of at most this
        // many bytes (PFC_FIRST_FRAG ... PFC_LAST_FRAG), each protected on
        // its own; 0: every request in one PDU, as FreeRDP sends them.
        std::size_t fragmentSize = 0;
        // Play the client's part of OUT channel recycling (see above).
        bool followOutRecycling = false;
        // Bytes a second the reader takes from the OUT channel, in reads of
        // a twentieth of it (a client that reads slowly but steadily); 0:
        // all that comes.
        std::uint32_t readRate = 0;
        // Both channels take in small steps (testutil/receivesteps.h), so
        // that a slow reader's progress shows to the gateway every few KB.
        bool smallSteps = false;
    };

    explicit TsgClient(Options options);
    // Closes both channels (abruptly, as FreeRDP ends) and joins the reader.
    ~TsgClient();
    TsgClient(const TsgClient&) = delete;
    TsgClient& operator=(const TsgClient&) = delete;

    // ---- set-up
    // Both channels up to CONN/C2; the reader runs afterwards. False (with
    // error()) when a step fails: TLS, an HTTP answer without an NTLM
    // challenge, an OUT answer other than 200, a wrong A3 or C2, or
    // anything readable on IN meanwhile (the gateway refused that channel).
    bool connect();
    // bind, bind_ack, rpc_auth_3; false with error() when the bind_ack does
    // not come or carries no usable CHALLENGE. Each of connect() and bind()
    // runs once per client.
    bool bind();
    bool open() { return connect() && bind(); }
    std::string error() const;
    // The bind_ack as received.
    Bytes bindAck() const;
    const tsgwire::Cookie& connectionCookie() const { return connectionCookie_; }

    // ---- TsProxy operations: request, answer, decoded stub
    // CreateTunnel with FreeRDP's VERSIONCAPS and trailer, or with a packet
    // of the caller's. A decoded answer with a packet keeps its tunnel
    // context for the calls below.
    CallResult createTunnel();
    CallResult createTunnel(const tsproxy::TsgPacket& packet, bool freeRdpTrailer = true);
    // AuthorizeTunnel with FreeRDP's QUARREQUEST for options.machineName,
    // or with a packet of the caller's.
    CallResult authorizeTunnel();
    CallResult authorizeTunnel(const tsproxy::TsgPacket& packet);
    // MakeTunnelCall with a MSGREQUEST; its answer may not come for a long
    // time (a pending message request): `wait` bounds the wait, and a
    // later answer can still be taken with awaitCall(result.answer.callId).
    CallResult makeTunnelCall(std::uint32_t procId, std::optional<Milliseconds> wait = std::nullopt);
    // CreateChannel to the names and port; a decoded answer keeps the
    // channel context.
    CallResult createChannel(const std::vector<std::wstring>& names, std::uint16_t port);
    // SetupReceivePipe on the channel context. Every PDU of its call goes to
    // `handler` on the reader thread (the event is reused between calls), or
    // to the queue of nextPipeEvent() without one. Returns the call id, 0
    // when the request could not be sent.
    std::uint32_t setupReceivePipe(PipeHandler handler = nullptr);
    PipeEvent nextPipeEvent(std::optional<Milliseconds> wait = std::nullopt);
    // SendToServer of n bytes, waiting for its answer.
    CallResult sendToServer(const std::uint8_t* data, std::size_t n);
    CallResult sendToServer(const Bytes& data) { return sendToServer(data.data(), data.size()); }
    // SendToServer without waiting, as FreeRDP pipelines them: the reader
    // checks and drops the answer (stats().async*). False when it could
    // not be sent.
    bool sendToServerAsync(const std::uint8_t* data, std::size_t n);
    // Waits until every sendToServerAsync has its answer.
    bool awaitAsyncAnswers(std::optional<Milliseconds> wait = std::nullopt);
    CallResult closeChannel();
    CallResult closeTunnel();
    // A request of `opnum` with `stub`, its answer decoded for that opnum.
    CallResult call(std::uint16_t opnum, const Bytes& stub, std::optional<Milliseconds> wait = std::nullopt);
    // The answer of a call sent before, decoded for `opnum`.
    CallResult awaitCall(std::uint16_t opnum, std::uint32_t callId, std::optional<Milliseconds> wait = std::nullopt);

    const tsproxy::ContextHandle& tunnelContext() const { return tunnelContext_; }
    const tsproxy::ContextHandle& channelContext() const { return channelContext_; }
    void setTunnelContext(const tsproxy::ContextHandle& c) { tunnelContext_ = c; }
    void setChannelContext(const tsproxy::ContextHandle& c) { channelContext_ = c; }

    // ---- low level, for scripted tests
    // Bytes on the IN channel as they stand (an RPC PDU counts against the
    // IN window). False when the write failed.
    bool sendRaw(const Bytes& pdu);
    // A request PDU with `opnum` and `stub`, framed as FreeRDP frames it
    // (stub padded to 4, sec_trailer, verifier) and signed or sealed once
    // bound; its answer is kept for awaitAnswer(). `callId` 0 takes the
    // next one. Returns the call id, 0 when it could not be sent (a request
    // in fragments of which some went out keeps its id: its answer, or the
    // channel's end, tells what became of it).
    std::uint32_t sendRequest(std::uint16_t opnum, const Bytes& stub, std::uint32_t callId = 0);
    // The next request's fragment `index` (0 for the first, or for a
    // request in one PDU) goes out with its verifier altered after it was
    // protected, as a tampering peer would send it.
    void tamperWithFragment(std::size_t index);
    // Once the next request's fragment `index` is out, `between` runs on
    // the sending thread before the rest of that request goes out: a
    // runtime that issues a call (sendRequest, sendToServerRequest) while
    // the fragments of another go out, on one connection.
    void betweenFragments(std::size_t index, std::function<void()> between);
    // The requests from now on declare big-endian integers (data
    // representation 00 00 00 00) and carry frag_length, auth_length,
    // call_id, alloc_hint and opnum in that order, as a big-endian runtime
    // sends them; their stubs stay as given (SendToServer's is byte-order
    // free).
    void setBigEndianRequests(bool bigEndian);
    // Once the next request's fragment `index` is out, `count` fragments
    // of its call without any stub follow (each protected on its own)
    // before the rest of the request, as a runtime gone wrong may send
    // them.
    void emptyFragmentsAfter(std::size_t index, std::size_t count);
    // SendToServer of n bytes without waiting: the call id, its answer
    // kept for awaitCall(); 0 when it could not be sent.
    std::uint32_t sendToServerRequest(const std::uint8_t* data, std::size_t n);
    // The bytes a request with a stub of `stubLength` takes on the IN
    // channel, all its fragments together (once bound: protected).
    std::size_t requestWireLength(std::size_t stubLength) const;
    // The same for a SendToServer of n bytes.
    std::size_t sendToServerWireLength(std::size_t n) const;
    // The answer of a call id this client sent (sendRequest, the calls
    // above, expectAnswer); TimedOut leaves the call registered for a later
    // wait.
    Answer awaitAnswer(std::uint32_t callId, std::optional<Milliseconds> wait = std::nullopt);
    // Keeps the answer of `callId` for awaitAnswer(), for a request sent
    // with sendRaw(); call it before sending.
    void expectAnswer(std::uint32_t callId);
    // Takes every PDU of `callId` as the receive pipe's from now on (to
    // `handler` or the queue of nextPipeEvent()), for a SetupReceivePipe
    // sent with sendRequest() or sendRaw(); call it before sending.
    void expectPipe(std::uint32_t callId, PipeHandler handler = nullptr);
    // The next OUT PDU that no call or pipe took, in order of arrival.
    Answer nextPdu(std::optional<Milliseconds> wait = std::nullopt);
    // Ends a channel abruptly (no TLS close, no further byte). closeIn()
    // is what the gateway sees when FreeRDP goes away.
    void closeIn();
    void closeOut();
    void close();
    // The reader reads nothing more from the OUT channel (a client that
    // stopped reading: what the gateway writes stays in the sockets, and no
    // acknowledgement goes out) until closeOut(); it is not resumed.
    void stopReading();
    // Waits until the OUT channel ended (the gateway closed it, or closeOut()).
    bool waitClosed(std::optional<Milliseconds> wait = std::nullopt);
    bool closed() const { return outEnded_.load(); }

    ClientStats stats() const;
    // The OUT channel recyclings followed so far, in order.
    std::vector<OutRecycling> outRecyclings() const;

private:
    class Channel;
    struct PendingCall {
        Answer answer;
        bool done = false;
        bool async = false;  // sendToServerAsync: checked and dropped
    };
    using Clock = std::chrono::steady_clock;

    Clock::time_point deadline(std::optional<Milliseconds> wait) const;
    void fail(const std::string& text);
    bool openChannel(Channel& channel, const char* method, std::uint32_t contentLength, const Bytes& startPdu);
    bool readHttpHead(Channel& channel, Clock::time_point until, std::string& head);
    bool readOutChannelStart();
    enum class StartState { Incomplete, Complete, Failed };
    bool readStartBytes(Clock::time_point until);
    StartState parseOutChannelStart();
    // Writes on IN under inMutex_; an RPC PDU waits for the IN window first.
    bool writeIn(const std::uint8_t* data, std::size_t n, bool rpc);
    bool reserveInWindow(std::size_t n);
    // Who takes a request's answer.
    enum class Taker { Call, Async, Pipe };
    // Frames a request whose stub is `head` then `body` in the request
    // buffer, registers its call id with `taker`, protects and sends it.
    std::uint32_t sendFramedRequest(std::uint16_t opnum, std::uint32_t callId, Taker taker, const std::uint8_t* head,
                                    std::size_t headLength, const std::uint8_t* body, std::size_t bodyLength);
    // A request PDU's length with a stub part of `part` bytes, and the
    // stub bytes of every fragment but the last (the stub's length when it
    // goes in one PDU; 0 when the fragment size leaves no room).
    static std::size_t framedRequestLength(std::size_t part, bool secure);
    std::size_t fragmentPartLength(std::size_t stubLength, bool secure) const;
    void registerCall(std::uint32_t callId, Taker taker);
    void setPipeHandler(PipeHandler handler);
    void unregisterCall(std::uint32_t callId, Taker taker);
    CallResult decode(std::uint16_t opnum, Answer answer);

    // The reader thread.
    void readLoop();
    void onPdu(std::uint8_t* pdu, std::size_t length);
    void onRts(const std::uint8_t* pdu, std::size_t length);
    PduInfo openPdu(std::uint8_t* pdu, std::size_t length);
    void countResponse(std::uint16_t fragLength);
    void deliver(const PduInfo& info, const std::uint8_t* pdu, Bytes raw);
    void deliverPipe(const PduInfo& info, const std::uint8_t* pdu);
    void finishAsync(const Answer& answer);
    void endReader();
    // The PDUs held in the read buffer, each handed on; false when the
    // reader must end.
    bool takeBufferedPdus();
    // The next bytes of the OUT channel into the read buffer (read's result).
    long readOut();
    // The client's part of OUT channel recycling (reader only).
    bool onRecyclingPdu(const tsgwire::RtsPdu& pdu);
    void startOutRecycling();
    bool switchOutChannel();
    void noteRecycling(const std::function<void(OutRecycling&)>& change);

    Options options_;
    std::unique_ptr<Channel> in_, out_;
    tsgwire::Cookie connectionCookie_{}, inCookie_{}, outCookie_{}, associationGroup_{};
    std::unique_ptr<platform::testing::NtlmTestClient> rpcNtlm_;
    std::atomic<bool> securityActive_{false};
    tsproxy::ContextHandle tunnelContext_{}, channelContext_{};
    Bytes bindAck_;

    mutable std::mutex errorMutex_;
    std::string error_;

    // IN channel: writes (inMutex_); requests, one at a time with all their
    // fragments, the call id counter and the request buffer (requestMutex_,
    // taken before inMutex_).
    // (Recursive: a request may be sent between the fragments of another.)
    std::recursive_mutex requestMutex_;
    std::mutex inMutex_;
    std::uint32_t nextCallId_ = 2;  // the first request shares call id 2 with bind and auth3
    Bytes requestBuffer_;
    std::optional<std::size_t> tamperedFragment_;
    std::optional<std::pair<std::size_t, std::function<void()>>> betweenFragments_;
    bool bigEndianRequests_ = false;
    std::optional<std::pair<std::size_t, std::size_t>> emptyFragments_;

    // Flow control (flowMutex_).
    mutable std::mutex flowMutex_;
    std::condition_variable flowChanged_;
    ClientStats stats_;
    std::int64_t outWindowAvailable_ = 0;  // reader only: room left before our next ack

    // Calls, the pipe and unclaimed PDUs (stateMutex_).
    mutable std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::unordered_map<std::uint32_t, PendingCall> calls_;
    std::deque<Answer> unclaimed_;
    std::uint32_t pipeCallId_ = 0;
    bool pipeOpen_ = false;
    std::shared_ptr<PipeHandler> pipeHandler_;
    std::deque<PipeEvent> pipeEvents_;
    PipeEvent handlerEvent_;  // reader only: reused for the handler

    // OUT channel recycling: the successor channel and its cookie, the
    // step the reader is at (reader only; out_ and next_ are swapped under
    // channelMutex_, which close() takes too).
    enum class Recycling { Idle, WaitA6, WaitA10, SwitchDue };
    Recycling recycling_ = Recycling::Idle;
    bool earlyChecked_ = false;         // the new channel's first bytes were looked at
    std::size_t newChannelPdus_ = 0;    // PDUs taken since the last switch
    std::unique_ptr<Channel> next_;
    tsgwire::Cookie nextCookie_{};
    std::mutex channelMutex_;
    std::vector<OutRecycling> recyclings_;  // stateMutex_
    std::uint32_t outChannelBytes_ = 0;     // response bytes of the current OUT channel (flowMutex_)

    std::thread reader_;
    std::atomic<bool> outEnded_{false};
    // stopReading(): the reader waits until closeOut() (readGateMutex_).
    std::mutex readGateMutex_;
    std::condition_variable readGate_;
    bool readingStopped_ = false;
    bool outShut_ = false;
    // Counts what the reader handed over (answers, the end), for callers
    // that watch for their answer before they sleep.
    std::atomic<std::uint64_t> handedOver_{0};
    Bytes readBuffer_;
    std::size_t readBegin_ = 0, readEnd_ = 0;
    Clock::time_point nextPacedRead_{};  // options.readRate: when the reader reads next
};

}  // namespace kwq::testutil
