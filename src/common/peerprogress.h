// How a write that waits for its peer is judged: by what the peer takes,
// not by what the socket accepts. A socket whose send buffer is full
// reports room again only once about a third of it has drained, which for
// a peer that reads slowly but steadily (a few KB a second against a
// buffer of megabytes) takes minutes while the peer goes on taking bytes.
//
// So a writer that has made no progress of its own (a write that
// completed, bytes the socket took) for a sixth of its limit looks at the
// count of bytes its peer has acknowledged, and then again every sixth of
// the limit; a count that grew since the last look is progress. The write
// has stalled once the peer is known to have taken nothing for the whole
// limit. Looks cost a system call each and come only while a write waits,
// never per write.
//
// The first look after the writer's own progress only sets the count to
// compare with (what the peer took before it is unknown), so a peer that
// takes nothing at all ends a sixth of the limit after the limit; a peer
// that took a byte within the limit is never given up. Where the kernel
// cannot tell the count, only the writer's own progress counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kwq {

// The bytes the peer of the TCP socket `fd` has acknowledged since the
// connection began (TCP_INFO, tcpi_bytes_acked); none when the kernel
// cannot tell (not a TCP socket, a descriptor closed meanwhile).
std::optional<std::uint64_t> bytesTakenByPeer(int fd);

// The bytes the peer of the TCP socket `fd` has sent that arrived, read or
// still waiting unread in the socket's queue (TCP_INFO,
// tcpi_bytes_received); on a kernel that cannot tell that count, at least
// those waiting unread (FIONREAD); none when neither can be told.
std::optional<std::uint64_t> bytesFromPeer(int fd);

class PeerProgress {
public:
    using Clock = std::chrono::steady_clock;

    // How long a write goes without progress of its own before its writer
    // looks at what the peer takes, and the time between looks: a sixth of
    // the limit (at least one tick).
    static Clock::duration lookInterval(Clock::duration limit);

    struct Look {
        bool took = false;          // the peer took bytes since the look before
        Clock::time_point quietSince;  // since when the peer is known to have taken nothing
    };
    // A look at `taken`, the peer's count (none: unknown), at `now`;
    // `lastProgress` is the writer's last progress, its own or one a look
    // found. The count is compared with the one a look found after
    // `lastProgress` (earlier looks describe another wait). quietSince is
    // `now` when the peer took bytes, or when there is nothing to compare
    // with yet; the look that found the count unchanged since; or
    // `lastProgress` when the count is unknown.
    Look look(Clock::time_point now, Clock::time_point lastProgress, std::optional<std::uint64_t> taken);

    // Whether the write has stalled at `now`: the peer has taken nothing
    // since `quietSince` for `limit`.
    static bool stalled(Clock::time_point now, Clock::time_point quietSince, Clock::duration limit) {
        return now - quietSince >= limit;
    }

private:
    std::optional<std::uint64_t> taken_;  // the count the looks compare with
    Clock::time_point since_{};           // when a look found it
};

}  // namespace kwq
