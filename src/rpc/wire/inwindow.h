// The gateway's own receive window on the IN channel (MS-RPCH 3.2.2.4,
// 3.2.3.4.4): what the client may send before the gateway's next
// FlowControlAck. Pure counters and the decisions they give (acknowledge
// now, stop reading the IN channel, read it again); the engine holds its
// own lock around them and carries the decisions out.
//
// Every RPC PDU read counts as received. One that goes to the processing
// thread is held (unanswered) until its answer consumes it; one answered by
// nobody (an auth3, a fragment of a request being joined) is consumed at
// once. Once less than half the window is left, the gateway acknowledges
// every byte received and, as room, the window less what is still held.
//
// A client that keeps to the window never has more than the window held,
// and is always read on. One that does not is not read on while nothing
// waits for the client's window; while an answer waits for it (the
// acknowledgement that lets it go may sit on the IN channel behind the
// requests), the channel is read on up to a hard limit of
// kHeldLimitInWindows windows.
#pragma once

#include <cstdint>

namespace kwq::rpcpdu {

class InWindow {
public:
    static constexpr std::uint32_t kDefaultSize = 65536;
    static constexpr std::uint64_t kHeldLimitInWindows = 16;

    explicit InWindow(std::uint32_t size = kDefaultSize) : size_(size), available_(size) {}

    // An RPC PDU of `n` bytes read from the IN channel.
    void received(std::uint32_t n) { bytesReceived_ += n; }
    // A received PDU goes to the processing thread: held until consumed.
    // Whether the IN channel is not to be read on now.
    bool hold(std::uint32_t n);
    // `n` received bytes are done with (answered, or answered by nobody).
    struct Consumed {
        bool acknowledge = false;          // send a FlowControlAck with:
        std::uint32_t bytesReceived = 0;   //   every byte received on this channel
        std::uint32_t availableWindow = 0;  //   the window less what is still held
        bool resume = false;               // read the paused IN channel again
    };
    Consumed consume(std::uint32_t n);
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
    std::uint32_t held() const { return held_; }
    bool paused() const { return paused_; }

private:
    bool mustPause() const;
    bool resumeIfDue();

    std::uint32_t size_;
    std::uint32_t available_;           // room left before the next acknowledgement
    std::uint32_t bytesReceived_ = 0;   // on this IN channel, modulo 2^32
    std::uint32_t held_ = 0;            // received, not yet consumed
    std::uint32_t answersWaiting_ = 0;  // answers waiting for the client's window
    bool paused_ = false;               // the IN channel is not read on
};

}  // namespace kwq::rpcpdu
