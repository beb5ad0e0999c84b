#include "rpc/wire/outwindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kwq {
namespace {

using rpcpdu::OutWindow;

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
};

struct Case {
    const char* name;
    std::uint32_t window;
    std::vector<Event> events;
};

TEST(OutWindow, Sequences) {
    using E = Event;
    const Case cases[] = {
        {"writes take room, an acknowledgement gives it back",
         65536,
         {{E::Reserve, 30000, 0, kChannel, 35536},
          {E::Write, 30000, 30000, kChannel, 35536},
          {E::Reserve, 30000, 0, kChannel, 5536, false},
          {E::Write, 30000, 30000, kChannel, 5536, false},
          {E::Ack, 60000, 65536, kChannel, 65536}}},
        {"room taken stays taken across an acknowledgement",
         65536,
         {{E::Reserve, 30000, 0, kChannel, 35536},
          {E::Ack, 0, 65536, kChannel, 35536},
          {E::Reserve, 30000, 0, kChannel, 5536, false},
          {E::Write, 30000, 30000, kChannel, 5536, false},
          {E::Ack, 30000, 65536, kChannel, 35536}}},
        {"an answer as large as the room goes, one byte more waits",
         65536,
         {{E::Reserve, 35536, 0, kChannel, 30000},
          {E::Write, 35536, 35536, kChannel, 30000},
          {E::Reserve, 1, 0, kChannel, 29999, false}}},
        {"room given back by a writer that wrote nothing",
         65536,
         {{E::Reserve, 40000, 0, kChannel, 25536, false}, {E::GiveBack, 40000, 0, kChannel, 65536}}},
        {"a written answer longer than its taken room takes the rest",
         65536,
         {{E::Reserve, 1000, 0, kChannel, 64536}, {E::Write, 1048, 1000, kChannel, 64488}}},
        {"answers outside the window count at the next acknowledgement",
         65536,
         {{E::WriteOutside, 84, 0, kChannel, 65536}, {E::Ack, 0, 65536, kChannel, 65452}}},
        {"an acknowledgement of another channel is ignored",
         65536,
         {{E::Write, 2024, 0, kChannel, 63512},
          {E::NewChannel, 32768, 0, kSuccessor, 32768},
          {E::Ack, 2024, 0x40000000, kChannel, 32768},
          {E::Ack, 0, 16384, kOther, 32768},
          {E::Ack, 0, 16384, kSuccessor, 16384, false}}},
        {"room taken before a new channel stays taken on it",
         65536,
         {{E::Reserve, 1000, 0, kChannel, 64536},
          {E::NewChannel, 32768, 0, kSuccessor, 31768},
          {E::Write, 1000, 1000, kSuccessor, 31768},
          {E::Ack, 1000, 32768, kSuccessor, 32768}}},
        {"a client with more in flight than its window",
         65536,
         {{E::Write, 3000, 0, kChannel, 62536}, {E::Ack, 1000, 0, kChannel, -2000, false}}},
        {"counts wrap as the client's do",
         65536,
         {{E::Write, 0xFFFFFFFFu, 0, kChannel, 65536 - 0xFFFFFFFFll, false},
          {E::Write, 1, 0, kChannel, 65536 - 0x100000000ll, false},
          {E::Ack, 0, 65536, kChannel, 65536}}},
        {"a writer larger than the whole window needs the whole window",
         16384,
         {{E::Write, 1, 0, kChannel, 16383, false}, {E::Ack, 1, 16384, kChannel, 16384, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutWindow window;
        window.startChannel(kChannel, c.window);
        int i = 0;
        for (const auto& e : c.events) {
            SCOPED_TRACE("event " + std::to_string(i++));
            switch (e.kind) {
                case E::Reserve:
                    window.reserve(e.n);
                    break;
                case E::GiveBack: window.giveBack(e.n); break;
                case E::Write: window.written(e.n, e.taken); break;
                case E::WriteOutside: window.writtenOutsideWindow(e.n); break;
                case E::Ack:
                    EXPECT_EQ(window.acknowledge(e.cookie, static_cast<std::uint32_t>(e.n),
                                                 static_cast<std::uint32_t>(e.taken)),
                              e.cookie == window.cookie());
                    break;
                case E::NewChannel: window.startChannel(e.cookie, static_cast<std::uint32_t>(e.n)); break;
            }
            EXPECT_EQ(window.available(), e.available);
            EXPECT_EQ(window.holds(30000), e.holds30000);
        }
    }
}

TEST(OutWindow, AStaleAcknowledgementChangesNothing) {
    OutWindow window;
    window.startChannel(kChannel, 65536);
    window.written(2024, 0);
    window.startChannel(kSuccessor, 32768);
    EXPECT_FALSE(window.acknowledge(kChannel, 2024, 0x40000000));
    EXPECT_EQ(window.available(), 32768);
    EXPECT_EQ(window.bytesWritten(), 0u);
    EXPECT_EQ(window.cookie(), kSuccessor);
}

}  // namespace
}  // namespace kwq
