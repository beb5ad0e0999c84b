// What a relayed socket leaves in the kernel.
//
// A TCP socket's send buffer grows with the connection (up to megabytes,
// net.ipv4.tcp_wmem), and a peer that stops reading leaves all of it
// filled: kernel memory that no queue of the gateway counts. With
// TCP_NOTSENT_LOWAT the socket takes new bytes only while less than the
// low-water mark of what it holds is still unsent, so the rest waits in the
// gateway's own bounded queue (or in its writer). What is sent but not yet
// acknowledged is bounded by the peer's receive window; once a peer that
// stopped reading has filled its receive buffer it acknowledges all of it,
// and the socket holds only unsent bytes: at most the mark plus the one
// segment that a write was filling when it crossed the mark (up to 64 KiB).
// The mark does not limit what is in flight, so a fast link is not slowed.
#pragma once

#include <cstddef>
#include <system_error>

namespace kwq {

// The low-water mark of unsent bytes on every relayed socket.
constexpr int kUnsentBytesMark = 128 * 1024;
// What the kernel holds at most for a relayed socket whose peer stopped
// reading: the mark and the segment a write fills beyond it, with room to
// spare.
constexpr std::size_t kStalledPeerKernelBound = 1024 * 1024;

// Sets the mark on the TCP socket `fd`.
std::error_code limitUnsentBytes(int fd);

// The close of `fd` will discard what its queue holds and reset the
// connection (SO_LINGER of zero) instead of an orderly end behind the
// queue: a connection the gateway gives up for a peer that takes nothing
// is released at once, in the kernel too, and its peer learns the end at
// once instead of after what was queued.
std::error_code resetOnClose(int fd);

}  // namespace kwq
