#include "rpc/wire/outwindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kwq {
namespace {

using rpcpdu::OutWindow;
using Wake = OutWindow::Wake;

const OutWindow::Cookie kChannel{1, 2, 3};
const OutWindow::Cookie kSuccessor{4, 5, 6};
const OutWindow::Cookie kOther{7};

// One event on the OUT channel's window and what it leaves.
struct Event {
    enum Kind { Reserve, GiveBack, Write, WriteOutside, Ack, NewChannel } kind;
    std::size_t n = 0;       // bytes (Reserve, GiveBack, Write, WriteOutside), BytesReceived (Ack), window (NewChannel)
    std::size_t taken = 0;   // Write: room taken for it; Ack: AvailableWindow
    OutWindow::Cookie cookie = kChannel;  // Ack, NewChannel
    std::int64_t available;  // expected after the event
    bool holds30000 = true;  // expected holds(30000) after the event
    Wake wake = Wake::No;    // whether the writers that wait are to be woken (not for Reserve)
};

struct Case {
    const char* name;
    std::uint32_t window;
    std::vector<Event> events;
};

TEST(OutWindow, Sequences) {
    using E = Event;
    constexpr Wake W = Wake::Writers;
    const Case cases[] = {
        {"writes take room, an acknowledgement gives it back",
         65536,
         {{E::Reserve, 30000, 0, kChannel, 35536},
          {E::Write, 30000, 30000, kChannel, 35536},
          {E::Reserve, 30000, 0, kChannel, 5536, false},
          {E::Write, 30000, 30000, kChannel, 5536, false},
          {E::Ack, 60000, 65536, kChannel, 65536, true, W}}},
        {"room taken stays taken across an acknowledgement",
         65536,
         {{E::Reserve, 30000, 0, kChannel, 35536},
          {E::Ack, 0, 65536, kChannel, 35536},
          {E::Reserve, 30000, 0, kChannel, 5536, false},
          {E::Write, 30000, 30000, kChannel, 5536, false},
          {E::Ack, 30000, 65536, kChannel, 35536, true, W}}},
        {"an answer as large as the room goes, one byte more waits",
         65536,
         {{E::Reserve, 35536, 0, kChannel, 30000},
          {E::Write, 35536, 35536, kChannel, 30000},
          {E::Reserve, 1, 0, kChannel, 29999, false}}},
        {"room given back by a writer that wrote nothing wakes the writers",
         65536,
         {{E::Reserve, 40000, 0, kChannel, 25536, false}, {E::GiveBack, 40000, 0, kChannel, 65536, true, W}}},
        {"giving back room nobody took changes nothing",
         65536,
         {{E::GiveBack, 500, 0, kChannel, 65536}}},
        {"a written answer longer than its taken room takes the rest",
         65536,
         {{E::Reserve, 1000, 0, kChannel, 64536}, {E::Write, 1048, 1000, kChannel, 64488}}},
        {"a written answer shorter than its taken room gives the rest back",
         65536,
         {{E::Reserve, 36000, 0, kChannel, 29536, false}, {E::Write, 35000, 36000, kChannel, 30536, true, W}}},
        {"answers outside the window count at the next acknowledgement and lower the PDU limit",
         65536,
         {{E::WriteOutside, 84, 0, kChannel, 65536, true, W}, {E::Ack, 0, 65536, kChannel, 65452}}},
        {"an acknowledgement of another channel is ignored",
         65536,
         {{E::Write, 2024, 0, kChannel, 63512},
          {E::NewChannel, 32768, 0, kSuccessor, 32768, true, W},
          {E::Ack, 2024, 0x40000000, kChannel, 32768},
          {E::Ack, 0, 16384, kOther, 32768},
          {E::Ack, 0, 16384, kSuccessor, 16384}}},  // half of the new window: a long writer goes
        {"room taken before a new channel stays taken on it",
         65536,
         {{E::Reserve, 1000, 0, kChannel, 64536},
          {E::NewChannel, 32768, 0, kSuccessor, 31768, true, W},
          {E::Write, 1000, 1000, kSuccessor, 31768},
          {E::Ack, 1000, 32768, kSuccessor, 32768, true, W}}},
        {"a client with more in flight than its window",
         65536,
         {{E::Write, 3000, 0, kChannel, 62536}, {E::Ack, 1000, 0, kChannel, -2000, false}}},
        {"a client whose count is ahead of the gateway's has that much more room",
         65536,
         {{E::Write, 1000, 0, kChannel, 64536}, {E::Ack, 1500, 65536, kChannel, 66036, true, W}}},
        {"a client ahead of a window of 0x80000000",
         0x80000000u,
         {{E::Write, 1000, 0, kChannel, 0x80000000ll - 1000},
          {E::Ack, 1500, 0x80000000u, kChannel, 0x80000000ll + 500, true, W}}},
        {"counts wrap as the client's do",
         65536,
         {{E::Write, 0xFFFFFFFFu, 0, kChannel, 65536 - 0xFFFFFFFFll, false},
          {E::Write, 1, 0, kChannel, 65536 - 0x100000000ll, false},
          {E::Ack, 0, 65536, kChannel, 65536, true, W}}},
        // Every window a client may announce is counted exactly: the room is
        // what the client announces less what it has not acknowledged yet,
        // however near to 2^32 either is.
        {"a window of 0x7FFFFFFF",
         0x7FFFFFFFu,
         {{E::Write, 40000, 0, kChannel, 0x7FFFFFFFll - 40000},
          {E::Ack, 32768, 0x7FFFFFFFu, kChannel, 0x7FFFFFFFll - 7232, true, W},
          {E::Ack, 40000, 0x7FFFFFFFu, kChannel, 0x7FFFFFFFll, true, W}}},
        {"a window of 0x80000000",
         0x80000000u,
         {{E::Write, 40000, 0, kChannel, 0x80000000ll - 40000},
          {E::Ack, 40000, 0x80000000u, kChannel, 0x80000000ll, true, W},
          {E::Write, 1, 0, kChannel, 0x80000000ll - 1},
          {E::Ack, 40000, 0x80000000u, kChannel, 0x80000000ll - 1}}},
        {"a window of 0xFFFFFFFF acknowledged every 32 KiB",
         0xFFFFFFFFu,
         {{E::Write, 40000, 0, kChannel, 0xFFFFFFFFll - 40000},
          {E::Ack, 32768, 0xFFFFFFFFu, kChannel, 0xFFFFFFFFll - 7232, true, W},
          {E::Write, 30000, 0, kChannel, 0xFFFFFFFFll - 37232},
          {E::Ack, 70000, 0xFFFFFFFFu, kChannel, 0xFFFFFFFFll, true, W}}},
        {"a window of 0xFFFFFFFF with the counts wrapping",
         0xFFFFFFFFu,
         {{E::Write, 0xFFFFFFF0u, 0, kChannel, 0xF, false},
          {E::Ack, 0xFFFFFFF0u, 0xFFFFFFFFu, kChannel, 0xFFFFFFFFll, true, W},
          {E::Write, 0x20, 0, kChannel, 0xFFFFFFFFll - 0x20},
          {E::Ack, 0x10, 0xFFFFFFFFu, kChannel, 0xFFFFFFFFll, true, W}}},
        {"a client ahead of a window of 0xFFFFFFFF (it acknowledged bytes before their writer counted them)",
         0xFFFFFFFFu,
         {{E::Write, 1000, 0, kChannel, 0xFFFFFFFFll - 1000},
          {E::Ack, 1500, 0xFFFFFFFFu, kChannel, 0xFFFFFFFFll + 500, true, W}}},
        {"a client with more in flight than a window of 0xFFFFFFFF",
         0xFFFFFFFFu,
         {{E::Write, 3000, 0, kChannel, 0xFFFFFFFFll - 3000},
          {E::Ack, 1000, 0, kChannel, -2000, false}}},
        // The client acknowledges once less than half its window is left:
        // half of it is all the gateway can count on.
        {"a writer longer than half the window needs half the window",
         16384,
         {{E::Write, 8193, 0, kChannel, 8191, false}, {E::Ack, 8193, 8192, kChannel, 8192, true, W}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutWindow window;
        EXPECT_EQ(window.startChannel(kChannel, c.window), Wake::Writers);
        int i = 0;
        for (const auto& e : c.events) {
            SCOPED_TRACE("event " + std::to_string(i++));
            Wake wake = Wake::No;
            switch (e.kind) {
                case E::Reserve: window.reserve(e.n); break;
                case E::GiveBack: wake = window.giveBack(e.n); break;
                case E::Write: wake = window.written(e.n, e.taken); break;
                case E::WriteOutside: wake = window.writtenOutsideWindow(e.n); break;
                case E::Ack: {
                    const auto ack = window.acknowledge(e.cookie, static_cast<std::uint32_t>(e.n),
                                                        static_cast<std::uint32_t>(e.taken));
                    EXPECT_EQ(ack.taken, e.cookie == window.cookie());
                    wake = ack.wake;
                    break;
                }
                case E::NewChannel: wake = window.startChannel(e.cookie, static_cast<std::uint32_t>(e.n)); break;
            }
            EXPECT_EQ(window.available(), e.available);
            EXPECT_EQ(window.holds(30000), e.holds30000);
            EXPECT_EQ(wake, e.wake);
        }
    }
}

// The longest PDU written on a channel: half the client's window, less what
// was written outside the window (a client may not count it), never less
// than the smallest PDU.
TEST(OutWindow, PduLimit) {
    struct Row {
        std::uint32_t window;
        std::size_t outside;
        std::size_t limit;
    };
    const Row rows[] = {
        {65536, 0, 32768},
        {65536, 300, 32468},
        {8192, 300, 3796},
        {4096, 0, 2048},
        {4096, 350, 1698},
        {4097, 0, 2049},
        {2048, 2000, OutWindow::kSmallestPdu},
        {0xFFFFFFFFu, 0, 0x80000000u},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.window) + " window, " + std::to_string(r.outside) + " outside");
        OutWindow window;
        (void)window.startChannel(kChannel, r.window);
        (void)window.writtenOutsideWindow(r.outside);
        EXPECT_EQ(window.pduLimit(), r.limit);
        // A writer of the limit goes with that much room; a longer one
        // needs no more.
        window.reserve(r.window - r.limit);
        EXPECT_TRUE(window.holds(r.limit));
        EXPECT_TRUE(window.holds(r.limit + 5000));
        window.reserve(1);
        EXPECT_FALSE(window.holds(r.limit));
        EXPECT_FALSE(window.holds(r.limit + 5000));
        // A new channel starts without what the old one carried.
        (void)window.startChannel(kSuccessor, r.window);
        EXPECT_EQ(window.pduLimit(), std::max<std::size_t>(r.window - r.window / 2, OutWindow::kSmallestPdu));
    }
}

// One limit per write: a writer cuts its PDUs at the fragment limit and
// takes its room in one step with the test that the limit still holds. A
// bind answer written meanwhile lowers the limit: the room is not taken at
// the old one (its PDUs would be more than the room taken), the writer
// cuts again.
TEST(OutWindow, RoomIsTakenOnlyAtTheLimitThePdusWereCutAt) {
    using Take = OutWindow::Take;
    constexpr std::uint16_t kMaxRecvFrag = 4088;
    OutWindow window;
    (void)window.startChannel(kChannel, 8192);
    const std::uint16_t cutAt = window.fragmentLimit(kMaxRecvFrag);
    EXPECT_EQ(cutAt, 4088);
    (void)window.writtenOutsideWindow(300);
    EXPECT_EQ(window.fragmentLimit(kMaxRecvFrag), 3796);
    EXPECT_EQ(window.take(3 * cutAt, kMaxRecvFrag, cutAt), Take::OtherLimit);
    EXPECT_EQ(window.reserved(), 0u);
    EXPECT_EQ(window.take(3796, kMaxRecvFrag, 3796), Take::Taken);
    EXPECT_EQ(window.take(3796, kMaxRecvFrag, 3796), Take::Taken);
    EXPECT_EQ(window.take(3796, kMaxRecvFrag, 3796), Take::NoRoom);
    EXPECT_EQ(window.reserved(), 2u * 3796);
    // Before a bind the limit is what frag_length can say, never more than
    // the PDU limit.
    OutWindow large;
    (void)large.startChannel(kChannel, 0xFFFFFFFFu);
    EXPECT_EQ(large.fragmentLimit(0), 0xFFFF);
    EXPECT_EQ(large.fragmentLimit(kMaxRecvFrag), kMaxRecvFrag);
    OutWindow small;
    (void)small.startChannel(kChannel, 2048);
    EXPECT_EQ(small.fragmentLimit(0), 1024);
}

TEST(OutWindow, AStaleAcknowledgementChangesNothing) {
    OutWindow window;
    (void)window.startChannel(kChannel, 65536);
    (void)window.written(2024, 0);
    (void)window.startChannel(kSuccessor, 32768);
    const auto ack = window.acknowledge(kChannel, 2024, 0x40000000);
    EXPECT_FALSE(ack.taken);
    EXPECT_EQ(ack.wake, Wake::No);
    EXPECT_EQ(window.available(), 32768);
    EXPECT_EQ(window.bytesWritten(), 0u);
    EXPECT_EQ(window.cookie(), kSuccessor);
}

}  // namespace
}  // namespace kwq
