// TEST HELPER ONLY: how finely a slow reader's progress shows to the peer
// that writes to it. A TCP reader's receive window opens again only once it
// has read a segment or a sixteenth of its receive buffer, whichever is
// more, and the kernel joins what arrives into buffers of up to 64 KiB
// that it frees only when they are read to the end. Over loopback
// (segments of 64 KiB, receive buffers autotuned to megabytes) a slow
// reader's progress shows only in steps of 64 KiB and more, far apart. A
// socket set up with takeInSmallSteps() before it connects or listens (an
// accepted socket takes its listener's settings) announces a network's
// segment size and keeps a receive buffer of a few KB, so that its
// reader's progress shows every few KB, as over a slow link.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kwq::testutil {

inline void takeInSmallSteps(int fd) {
    const int segment = 1400;
    const int buffer = 4096;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

}  // namespace kwq::testutil
