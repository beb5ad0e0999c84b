/*
 * Checks PeerProgress, which judges whether a blocked write has stalled by watching how many bytes
 * the peer has taken, and bytesTakenByPeer, which reads that count from the kernel. The first test
 * replays tables of looks against a fake clock and feeds each look's progress back as the writer
 * would. The second drives a real loopback TCP pair and checks that the count stands still while
 * the reader reads nothing and grows once it reads.
 */
#include "common/peerprogress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace kwq {
namespace {

using Clock = PeerProgress::Clock;
using namespace std::chrono_literals;

// A write whose limit is 60 s (looks every 10 s), judged look by look: the
// writer's last progress of its own, the peer's count at the look, and
// whether the write has stalled then.
struct Step {
    int at;                          // seconds after the start
    int ownProgress;                 // the writer's last progress of its own, seconds
    // The peer's count at this look; nullopt stands for a socket whose count the kernel cannot
    // give.
    std::optional<std::uint64_t> taken;
    bool took;                       // the look found bytes taken
    // Expected quietSince: the moment the current quiet began, counted from the start.
    int quietSince;                  // seconds
    bool stalled;
};

TEST(PeerProgress, LooksJudgeAWriteByWhatThePeerTakes) {
    constexpr auto kLimit = 60s;
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"a peer that takes nothing ends a look after the limit (the first look only sets the count)",
         {{10, 0, 500, false, 10, false}, {20, 0, 500, false, 10, false}, {60, 0, 500, false, 10, false},
          {70, 0, 500, false, 10, true}}},
        {"a peer that takes a byte now and then keeps the write, however long",
         {{10, 0, 500, false, 10, false}, {60, 0, 501, true, 60, false}, {110, 0, 501, false, 60, false},
          {119, 0, 900, true, 119, false}, {178, 0, 900, false, 119, false}, {179, 0, 900, false, 119, true}}},
        {"the writer's own progress starts a new wait: the count before it is not compared",
         {{10, 0, 500, false, 10, false}, {40, 30, 800, false, 40, false}, {50, 30, 800, false, 40, false},
          {100, 30, 800, false, 40, true}}},
        {"a count that went back (another socket behind the number) is no progress",
         {{10, 0, 500, false, 10, false}, {20, 0, 0, false, 10, false}, {70, 0, 0, false, 10, true}}},
        {"where the kernel cannot tell, only the writer's own progress counts",
         {{10, 0, std::nullopt, false, 0, false}, {59, 0, std::nullopt, false, 0, false},
          {60, 0, std::nullopt, false, 0, true}}},
        {"a count known again after an unknown one only sets the count",
         {{10, 0, 500, false, 10, false}, {20, 0, std::nullopt, false, 0, false}, {30, 0, 700, false, 30, false},
          {90, 0, 700, false, 30, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Clock::time_point start{};
        PeerProgress peer;
        Clock::time_point lastProgress = start;
        int ownProgress = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE("at " + std::to_string(s.at) + " s");
            // Moved only when the row's own progress changes, so a lastProgress set by a look that
            // found bytes taken is kept. In the third case lastProgress jumps to 30 s before the
            // 40 s look, so the 500 from the 10 s look is not compared with 800.
            if (s.ownProgress != ownProgress) lastProgress = start + std::chrono::seconds(s.ownProgress);
            ownProgress = s.ownProgress;
            const auto now = start + std::chrono::seconds(s.at);
            const PeerProgress::Look look = peer.look(now, lastProgress, s.taken);
            EXPECT_EQ(look.took, s.took);
            EXPECT_EQ(look.quietSince, start + std::chrono::seconds(s.quietSince));
            // Stalled once now minus quietSince reaches the limit: in the first case 60 - 10 = 50
            // s is not stalled, 70 - 10 = 60 s is.
            EXPECT_EQ(PeerProgress::stalled(now, look.quietSince, kLimit), s.stalled);
            // A look that found bytes taken counts as progress, as the writer would record it; the
            // second case's quietSince of 60 s at the 110 s look comes from this.
            if (look.took) lastProgress = now;
        }
    }
    // The look interval is a sixth of the limit; a one-tick limit still gives one tick rather than
    // zero.
    EXPECT_EQ(PeerProgress::lookInterval(kLimit), 10s);
    EXPECT_EQ(PeerProgress::lookInterval(Clock::duration(1)), Clock::duration(1));
}

// The count is the kernel's: it grows as the peer reads what filled its
// receive buffer, and stands still while it reads nothing.
TEST(PeerProgress, TheCountIsWhatThePeerTook) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The address was bound with port zero, so the kernel chose one; reading it back gives connect
    // that port.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int reader = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(reader, 0);

    const auto before = bytesTakenByPeer(writer);
    ASSERT_TRUE(before.has_value());
    // Fill every buffer: the count stops where the reader's buffer is full.
    const std::vector<char> chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    // The non-blocking send repeats until it stops accepting bytes because every buffer is full;
    // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE.
    for (ssize_t n = 0; (n = ::send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) sent += n;
    ::usleep(100 * 1000);
    const auto full = bytesTakenByPeer(writer);
    ASSERT_TRUE(full.has_value());
    EXPECT_GT(*full, *before);
    // Bytes still in the writer's own send buffer have not been taken, so the count stays below
    // what send accepted.
    EXPECT_LT(*full, sent);
    ::usleep(100 * 1000);
    EXPECT_EQ(bytesTakenByPeer(writer), full) << "nothing read, nothing taken";
    // The reader empties its buffer: the writer's bytes behind are taken.
    std::vector<char> sink(1 << 20);
    std::size_t read = 0;
    // Stops once all that was sent, or 4 MiB, has been read, so recv is not left waiting for bytes
    // that were never written.
    while (read < 4 * 1024 * 1024 && read < sent) {
        const ssize_t n = ::recv(reader, sink.data(), sink.size(), 0);
        if (n <= 0) break;
        read += static_cast<std::size_t>(n);
    }
    ::usleep(100 * 1000);
    const auto after = bytesTakenByPeer(writer);
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(*after, *full);

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_FALSE(bytesTakenByPeer(pipeEnds[1]).has_value()) << "not a socket";
    EXPECT_FALSE(bytesTakenByPeer(-1).has_value());
    for (int fd : {pipeEnds[0], pipeEnds[1], writer, reader, listener}) ::close(fd);
}

}  // namespace
}  // namespace kwq
