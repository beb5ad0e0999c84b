// The client's receive window as the gateway counts it on the OUT channel
// (MS-RPCH 3.2.2.4): what the gateway may still write before the client's
// next FlowControlAck. Pure counters and the decisions they give; the
// engine holds its own lock around them and carries the decisions out.
//
// Writers first take room for an answer (reserve), then queue it and count
// it written (written). Taken room stays taken until its bytes are written
// or given back, whatever comes in between: an acknowledgement is measured
// against the bytes written, and the room still taken is subtracted from
// what it leaves; a new OUT channel (the end of a recycling) starts from
// its whole window, less the room still taken, which its writers will write
// on it. An acknowledgement names its channel by cookie: one that names any
// other channel than the current one is ignored.
//
// No PDU is longer than pduLimit(): the room a client surely gives back. A
// client acknowledges once less than half its window is left (FreeRDP
// does), so after its last acknowledgement the gateway has at least half
// the window; less the bytes written outside the window, which a client may
// leave out of its count (FreeRDP counts response PDUs only).
// A writer longer than that needs that much room, never more: waiting for
// room the client never gives would stall the connection.
//
// Every change that can let a waiting writer go (more room, a smaller
// limit, a new channel) says so: the engine wakes its writers then.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kwq::rpcpdu {

class OutWindow {
public:
    using Cookie = std::array<std::uint8_t, 16>;

    // The smallest receive window served: half of it holds a bind_ack
    // with the NTLM challenge and a pipe PDU. A client that announces less
    // is refused.
    static constexpr std::uint32_t kSmallestWindow = 2048;
    // pduLimit() never goes below this: room for the headers, the security
    // trailer and some bytes.
    static constexpr std::size_t kSmallestPdu = 256;

    // Whether the engine wakes the writers that wait for room.
    enum class Wake { No, Writers };

    // A new OUT channel with the client's receive window: nothing written
    // on it yet. Room taken before stays taken.
    [[nodiscard]] Wake startChannel(const Cookie& cookie, std::uint32_t windowSize);

    // Whether a writer of `need` bytes may take its room now. One longer
    // than pduLimit() needs pduLimit().
    bool holds(std::size_t need) const;
    // Takes `need` bytes of room (after holds() said yes).
    void reserve(std::size_t need);
    // Room taken for bytes that are not written after all.
    [[nodiscard]] Wake giveBack(std::size_t taken);
    // `n` bytes written on the channel by a writer that had taken `taken`
    // (0 for bytes written without taking room first).
    [[nodiscard]] Wake written(std::size_t n, std::size_t taken);
    // Bytes written that the window does not limit (bind and alter context
    // answers): counted on the channel, as a client may count them, but
    // taken from no room now.
    [[nodiscard]] Wake writtenOutsideWindow(std::size_t n);

    // The client's FlowControlAck: not taken (and nothing changed) when its
    // cookie is not the current channel's.
    struct Acknowledged {
        bool taken = false;
        Wake wake = Wake::No;
    };
    [[nodiscard]] Acknowledged acknowledge(const Cookie& cookie, std::uint32_t bytesReceived,
                                           std::uint32_t availableWindow);

    // The longest PDU to write on this channel (see above).
    std::size_t pduLimit() const;
    // The length a writer cuts its PDUs to: the client's receive fragment
    // size from its bind (`maxRecvFrag`, 0 before one), at most what
    // frag_length can say, and never longer than pduLimit().
    std::uint16_t fragmentLimit(std::uint16_t maxRecvFrag) const;
    // A writer whose PDUs, cut at `cutAt`, take `need` bytes takes its room
    // in one step with the test of its limit: one limit per write, the one
    // that holds where the room is granted. OtherLimit (nothing taken) when
    // the fragment limit is no longer `cutAt` (a bind or alter-context
    // answer written meanwhile lowers it): the writer cuts its PDUs again.
    enum class Take { Taken, NoRoom, OtherLimit };
    Take take(std::size_t need, std::uint16_t maxRecvFrag, std::uint16_t cutAt);

    // Room a new writer could take: negative when the client has more in
    // flight than its window, or writers took more than is free.
    std::int64_t available() const { return unwritten_ - static_cast<std::int64_t>(reserved_); }
    std::uint32_t bytesWritten() const { return bytesWritten_; }
    std::uint32_t windowSize() const { return windowSize_; }
    std::size_t reserved() const { return reserved_; }
    const Cookie& cookie() const { return cookie_; }

private:
    // What a change did: wake the writers when the room grew or the limit
    // shrank.
    struct Before {
        std::int64_t available;
        std::size_t limit;
    };
    Before before() const { return {available(), pduLimit()}; }
    // The room an acknowledgement leaves, before the room taken.
    std::int64_t roomAfter(std::uint32_t bytesReceived, std::uint32_t availableWindow) const;
    Wake wakeAfter(const Before& b) const;

    Cookie cookie_{};
    std::uint32_t windowSize_ = 0;
    std::uint32_t bytesWritten_ = 0;  // on the current channel, modulo 2^32 as the client counts
    std::uint64_t outside_ = 0;       // of which written outside the window
    std::int64_t unwritten_ = 0;      // room in the client's window after what was written
    std::size_t reserved_ = 0;        // room taken by writers that have not written yet
};

}  // namespace kwq::rpcpdu
