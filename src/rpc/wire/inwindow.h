// The gateway's own receive window on the IN channel (MS-RPCH 3.2.2.4,
// 3.2.3.4.4): what the client may send before the gateway's next
// FlowControlAck. Pure counters and the decisions they give (acknowledge
// now, stop reading the IN channel, read it again); the engine holds its
// own lock around them and carries the decisions out.
//
// Every RPC PDU read counts as received, and each of its bytes is done
// with in exactly one of three ways:
//   * held: a request that goes to the processing thread is held until its
//     answer consumes it; a request joined from fragments is held at its
//     joined size (the bytes of all its fragments), and its answer opens
//     the window by all of them (the next acknowledgement comes sooner,
//     never later);
//   * kept: a fragment kept until its call is whole is memory the gateway
//     holds too, but it opens the window at once, so that a request longer
//     than the window goes on arriving; it becomes part of its request when
//     the call is whole, or is dropped with a refused call;
//   * passed: a PDU answered by nobody (an auth3, one dropped) opens the
//     window at once and touches nothing held.
// Once less than half the window is left, the gateway acknowledges every
// byte received and, as room, the window less what is held for requests
// (never more).
//
// A client that keeps to the window never has more than the window held,
// and is always read on. One that does not is not read on while nothing
// waits for the client's window; while an answer waits for it (the
// acknowledgement that lets it go may sit on the IN channel behind the
// requests), the channel is read on up to a hard limit: not once what is
// held and kept together exceeds kHeldLimitInWindows windows, whatever mix
// of requests, fragments and auth3 the client sends. For that limit a held
// request counts at the memory it takes in the gateway (its record, its
// buffers and the work queued for it), which for a tiny request is several
// times its bytes; the window and its acknowledgements count bytes
// received. So what the gateway holds of one IN channel is at most that
// limit and one PDU more.
//
// Whether the client kept to the window is noted too: it may send the
// window at first, and after each acknowledgement what that one names
// (BytesReceived + AvailableWindow; the most any acknowledgement allowed,
// since the client may send on an earlier one before a later one reaches
// it). A client that sends beyond it is not trusted to wait: a channel of
// its that stays paused is given up. One that keeps to it is paused only by
// a request larger than the window that waits for its answer, and waits
// for the processing of its calls, however slow.
#pragma once

#include <cstdint>

namespace kwq::rpcpdu {

class InWindow {
public:
    static constexpr std::uint32_t kDefaultSize = 65536;
    static constexpr std::uint64_t kHeldLimitInWindows = 16;

    explicit InWindow(std::uint32_t size = kDefaultSize) : size_(size), available_(size), roomEnd_(size) {}

    // What a step decides.
    struct Decision {
        bool acknowledge = false;           // send a FlowControlAck with:
        std::uint32_t bytesReceived = 0;    //   every byte received on this channel
        std::uint32_t availableWindow = 0;  //   the window less what is held for requests
        bool resume = false;                // read the paused IN channel again
        bool pause = false;                 // keep(): do not read the IN channel on
    };

    // An RPC PDU of `n` bytes read from the IN channel.
    void received(std::uint32_t n);
    // A request of `n` bytes goes to the processing thread: held until its
    // answer consumes them. `fromKept` of them were kept as the earlier
    // fragments of its call (a joined request). `memory`: what the request
    // takes in the gateway meanwhile (at least `n`). Whether the IN channel
    // is not to be read on now.
    bool hold(std::uint64_t n, std::uint64_t fromKept = 0, std::uint64_t memory = 0);
    // A fragment of `n` bytes kept until its call is whole: the window
    // opens, the bytes stay counted as kept.
    Decision keep(std::uint32_t n);
    // Kept fragments of `n` bytes dropped with their call.
    Decision dropKept(std::uint64_t n);
    // `n` received bytes answered by nobody: the window opens, nothing held
    // changes.
    Decision pass(std::uint32_t n);
    // A held request of `n` bytes, which took `memory` (as given to
    // hold()), is answered (or done with).
    Decision consume(std::uint64_t n, std::uint64_t memory = 0);
    // An answer begins to wait for the client's window: whether the paused
    // IN channel is to be read again. answerGoes() when it stops waiting.
    bool answerWaits();
    void answerGoes();
    // A new IN channel (the end of an IN channel recycling): its bytes are
    // counted from 0 and its window is whole.
    void newChannel();

    std::uint32_t size() const { return size_; }
    std::uint32_t available() const { return available_; }
    std::uint32_t bytesReceived() const { return bytesReceived_; }
    std::uint64_t held() const { return held_; }
    std::uint64_t heldMemory() const { return heldMemory_; }
    std::uint64_t kept() const { return kept_; }
    bool paused() const { return paused_; }
    std::uint32_t answersWaiting() const { return answersWaiting_; }
    // The most held (as memory) and kept together while the channel is
    // read on.
    std::uint64_t hardLimit() const { return static_cast<std::uint64_t>(size_) * kHeldLimitInWindows; }
    // What a FlowControlAck says now: every byte received, and as room the
    // window less what is held for requests. The engine writes what holds
    // when the acknowledgement is queued, not when it was decided, so that
    // acknowledgements decided on two threads never go out with an older
    // count behind a newer one (the client would take back room it was
    // given, and both sides would wait).
    struct Acknowledgement {
        std::uint32_t bytesReceived = 0;
        std::uint32_t availableWindow = 0;
    };
    Acknowledgement acknowledgement() const;
    // The acknowledgement that goes out now, noted as room the client has.
    Acknowledgement acknowledge();
    // Whether the client sent beyond the room it was given, on this IN
    // channel or an earlier one.
    bool sentBeyondWindow() const { return sentBeyondWindow_; }

private:
    bool mustPause() const;
    bool resumeIfDue();
    // `n` bytes open the window: the acknowledgement when it is due.
    void open(std::uint64_t n, Decision& decision);

    std::uint32_t size_;
    std::uint32_t available_;           // room left before the next acknowledgement
    std::uint32_t bytesReceived_ = 0;   // on this IN channel, modulo 2^32
    std::uint64_t held_ = 0;            // of requests posted and not yet answered
    std::uint64_t heldMemory_ = 0;      // the memory those requests take
    std::uint64_t kept_ = 0;            // of fragments kept for joining
    std::uint32_t answersWaiting_ = 0;  // answers waiting for the client's window
    bool paused_ = false;               // the IN channel is not read on
    std::uint64_t channelReceived_ = 0;  // bytes received on this IN channel (bytesReceived_ without wrapping)
    std::uint64_t roomEnd_;              // the most it may have sent on this IN channel: the window at first,
                                         // then the highest BytesReceived + AvailableWindow acknowledged
    bool sentBeyondWindow_ = false;      // it once sent beyond roomEnd_
};

}  // namespace kwq::rpcpdu
