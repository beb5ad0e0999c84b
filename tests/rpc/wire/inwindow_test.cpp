#include "rpc/wire/inwindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kwq {
namespace {

using rpcpdu::InWindow;

constexpr std::int64_t kUnchecked = -1;

// One event on the gateway's receive window and what it decides.
struct Event {
    enum Kind { Receive, Hold, Keep, DropKept, Pass, Consume, AnswerWaits, AnswerGoes, NewChannel } kind;
    std::uint32_t n = 0;
    // Expected: the decision (Hold, Keep: pause; Keep, Pass, Consume:
    // acknowledge with the two figures; Consume, DropKept, AnswerWaits:
    // resume) and the room left after.
    bool pause = false;
    bool acknowledge = false;
    std::uint32_t ackReceived = 0, ackWindow = 0;
    bool resume = false;
    std::uint32_t available = 65536;
    // What is held for requests and kept for joining after it, where given.
    std::int64_t held = kUnchecked, kept = kUnchecked;
    std::uint32_t fromKept = 0;  // Hold: of its n bytes, those kept until now
};

using E = Event;

// A request of `n` bytes read and passed to the processing thread.
std::vector<Event> request(std::uint32_t n, bool pause = false, std::uint32_t available = 65536) {
    return {{E::Receive, n, false, false, 0, 0, false, available}, {E::Hold, n, pause, false, 0, 0, false, available}};
}

// A fragment of `n` bytes read and kept until its call is whole: the room
// before and after, what is kept after, and the acknowledgement it brings
// (none while ackReceived is 0).
std::vector<Event> fragment(std::uint32_t n, std::uint32_t before, std::uint32_t after, std::int64_t kept = kUnchecked,
                            std::uint32_t ackReceived = 0, std::uint32_t ackWindow = 0) {
    return {{E::Receive, n, false, false, 0, 0, false, before},
            {E::Keep, n, false, ackReceived != 0, ackReceived, ackWindow, false, after, kUnchecked, kept}};
}

struct Case {
    const char* name;
    std::vector<std::vector<Event>> events;
};

TEST(InWindow, Sequences) {
    constexpr std::uint32_t kLimit = 65536 * 16;
    const Case cases[] = {
        {"16,000-byte requests answered: the third acknowledges, the room is whole again",
         {request(16000),
          {{E::Consume, 16000, false, false, 0, 0, false, 49536}},
          request(16000, false, 49536),
          {{E::Consume, 16000, false, false, 0, 0, false, 33536}},
          request(16000, false, 33536),
          {{E::Consume, 16000, false, true, 48000, 65536, false, 65536}}}},
        {"the acknowledged room is the window less what is still held",
         {request(40000),
          request(20000),
          {{E::Consume, 40000, false, true, 60000, 45536, false, 65536, 20000}}}},
        {"a PDU larger than the room left asks for the acknowledgement",
         {request(70000, true), {{E::Consume, 70000, false, true, 70000, 65536, true, 65536, 0}}}},
        {"a client beyond the window is paused until answers catch up",
         {request(60000),
          request(10000, true),
          {{E::Consume, 5000, false, false, 0, 0, true, 60536}}}},
        {"an answer waiting for the client's window reads the paused channel again",
         {request(60000), request(10000, true), {{E::AnswerWaits, 0, false, false, 0, 0, true}}}},
        {"while an answer waits, the channel is read up to sixteen windows",
         {{{E::AnswerWaits}},
          request(kLimit),
          request(1, true),
          {{E::AnswerGoes}, {E::AnswerWaits, 0, false, false, 0, 0, false}}}},
        {"an auth3 and fragments open the window at once and leave what is held alone",
         {request(30000),
          fragment(20000, 65536, 45536, 20000),
          {{E::Receive, 15000, false, false, 0, 0, false, 45536},
           // The acknowledgement offers the window less the request still
           // held, not less what was kept.
           {E::Pass, 15000, false, true, 65000, 35536, false, 65536, 30000, 20000}},
          {{E::Consume, 30000, false, false, 0, 0, false, 35536, 0, 20000}}}},
        {"a request joined from fragments is held at all its fragments' bytes",
         {fragment(4280, 65536, 61256, 4280),
          fragment(4280, 61256, 56976, 8560),
          fragment(4280, 56976, 52696, 12840),
          {{E::Receive, 2000, false, false, 0, 0, false, 52696},
           {E::Hold, 14840, false, false, 0, 0, false, 52696, 14840, 0, 12840}},
          // Its answer opens the window by the whole request again: the next
          // acknowledgement comes sooner, never later.
          {{E::Consume, 14840, false, false, 0, 0, false, 37856, 0, 0}}}},
        {"a joined request beyond the window: paused, then nothing offered until it is answered",
         {fragment(30000, 65536, 35536),
          fragment(30000, 35536, 65536, 60000, 60000, 65536),  // nothing held: the whole window offered
          {{E::Receive, 10000, false, false, 0, 0, false, 65536},
           {E::Hold, 70000, true, false, 0, 0, false, 65536, 70000, 0, 60000},
           {E::AnswerWaits, 0, false, false, 0, 0, true},
           {E::Receive, 40000, false, false, 0, 0, false, 65536},
           {E::Pass, 40000, false, true, 110000, 0, false, 65536, 70000, 0}},
          {{E::AnswerGoes}, {E::Consume, 70000, false, true, 110000, 65536, false, 65536, 0, 0}}}},
        {"kept fragments count toward the hard limit while an answer waits",
         {{{E::AnswerWaits}},
          request(kLimit - 10000),
          fragment(8000, 65536, 57536, 8000),
          {{E::Receive, 4000, false, false, 0, 0, false, 57536},
           {E::Keep, 4000, true, false, 0, 0, false, 53536, kLimit - 10000, 12000}},
          {{E::Consume, 20000, false, false, 0, 0, true, 33536, kLimit - 30000, 12000}}}},
        {"without an answer waiting, a request longer than the window goes on arriving",
         {fragment(20000, 65536, 45536),
          fragment(20000, 45536, 65536, 40000, 40000, 65536),
          fragment(20000, 65536, 45536),
          fragment(20000, 45536, 65536, 80000, 80000, 65536)}},
        {"a refused call's kept bytes are dropped and resume a paused channel",
         {{{E::AnswerWaits}},
          request(kLimit - 10000),
          fragment(6000, 65536, 59536, 6000),
          {{E::Receive, 6000, false, false, 0, 0, false, 59536},
           {E::Keep, 6000, true, false, 0, 0, false, 53536, kUnchecked, 12000},
           {E::DropKept, 12000, false, false, 0, 0, true, 53536, kLimit - 10000, 0}}}},
        {"a new IN channel counts its bytes from 0 and has its whole window",
         {request(20000),
          {{E::Consume, 20000, false, false, 0, 0, false, 45536}, {E::NewChannel, 0, false, false, 0, 0, false, 65536}},
          request(40000),
          {{E::Consume, 40000, false, true, 40000, 65536, false, 65536}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InWindow window;
        int i = 0;
        for (const auto& group : c.events) {
            for (const auto& e : group) {
                SCOPED_TRACE("event " + std::to_string(i++));
                InWindow::Decision d;
                bool decided = true;
                switch (e.kind) {
                    case E::Receive: window.received(e.n); decided = false; break;
                    case E::Hold: EXPECT_EQ(window.hold(e.n, e.fromKept), e.pause); decided = false; break;
                    case E::Keep: d = window.keep(e.n); break;
                    case E::DropKept: d = window.dropKept(e.n); break;
                    case E::Pass: d = window.pass(e.n); break;
                    case E::Consume: d = window.consume(e.n); break;
                    case E::AnswerWaits: EXPECT_EQ(window.answerWaits(), e.resume); decided = false; break;
                    case E::AnswerGoes: window.answerGoes(); decided = false; break;
                    case E::NewChannel: window.newChannel(); decided = false; break;
                }
                if (decided) {
                    EXPECT_EQ(d.acknowledge, e.acknowledge);
                    if (d.acknowledge) {
                        EXPECT_EQ(d.bytesReceived, e.ackReceived);
                        EXPECT_EQ(d.availableWindow, e.ackWindow);
                    }
                    EXPECT_EQ(d.resume, e.resume);
                    if (e.kind == E::Keep) EXPECT_EQ(d.pause, e.pause);
                }
                if (e.kind != E::AnswerWaits && e.kind != E::AnswerGoes) EXPECT_EQ(window.available(), e.available);
                if (e.held != kUnchecked) EXPECT_EQ(window.held(), static_cast<std::uint64_t>(e.held));
                if (e.kept != kUnchecked) EXPECT_EQ(window.kept(), static_cast<std::uint64_t>(e.kept));
            }
        }
    }
}

// Whether the client kept to the room it was given: the window at first,
// then the most any acknowledgement allowed (BytesReceived +
// AvailableWindow, as decided or as queued); once beyond it, the client
// stays noted. A new IN channel counts from 0 with the window again.
TEST(InWindow, ItNotesAClientThatSendsBeyondItsRoom) {
    struct Step {
        enum Kind { Receive, Hold, Keep, Consume, Acknowledge, NewChannel } kind;
        std::uint32_t n = 0;
        bool beyond = false;  // expected after the step
    };
    using S = Step;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the window and not a byte more", {{S::Receive, 65536, false}, {S::Receive, 1, true}, {S::Receive, 1, true}}},
        {"an answer's acknowledgement adds the room it names",
         {{S::Receive, 40000}, {S::Hold, 40000}, {S::Consume, 40000},  // acknowledges 40000 + 65536
          {S::Receive, 65536, false}, {S::Receive, 1, true}}},
        {"fragments of a call longer than the window open it as they come",
         {{S::Receive, 30000}, {S::Keep, 30000}, {S::Receive, 30000}, {S::Keep, 30000},  // 60000 + 65536
          {S::Receive, 60000}, {S::Keep, 60000},                                          // 120000 + 65536
          {S::Receive, 10000}, {S::Hold, 130000, false},
          // Queued now, the acknowledgement offers no room while the call
          // is held: room given before is not taken back.
          {S::Acknowledge}, {S::Receive, 55536, false}, {S::Receive, 1, true}}},
        {"a new IN channel has the window again",
         {{S::Receive, 60000}, {S::NewChannel}, {S::Receive, 65536, false}, {S::Receive, 1, true}}},
        {"a client once beyond stays noted on its next channel",
         {{S::Receive, 70000, true}, {S::NewChannel, 0, true}, {S::Receive, 10, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InWindow window;
        int i = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(i++));
            switch (step.kind) {
                case S::Receive: window.received(step.n); break;
                case S::Hold: window.hold(step.n, window.kept()); break;
                case S::Keep: window.keep(step.n); break;
                case S::Consume: EXPECT_TRUE(window.consume(step.n).acknowledge); break;
                case S::Acknowledge: window.acknowledge(); break;
                case S::NewChannel: window.newChannel(); break;
            }
            EXPECT_EQ(window.sentBeyondWindow(), step.beyond);
        }
    }
}

// A request counts at the memory it takes toward the hard limit (a tiny
// request's record and queued work are several times its bytes), while the
// window and its acknowledgements count the bytes received.
TEST(InWindow, TinyRequestsCountAtTheirMemoryTowardTheHardLimit) {
    constexpr std::uint64_t kBytes = 80, kMemory = 600;
    InWindow window;
    EXPECT_FALSE(window.answerWaits());  // the client's window is full: read on up to the hard limit
    std::uint64_t requests = 0;
    for (; requests < 100000; ++requests) {
        window.received(kBytes);
        if (window.hold(kBytes, 0, kMemory)) break;
    }
    ++requests;
    EXPECT_EQ(requests, window.hardLimit() / kMemory + 1) << "paused after the hard limit counted as memory";
    EXPECT_EQ(window.held(), requests * kBytes);
    EXPECT_EQ(window.heldMemory(), requests * kMemory);
    EXPECT_EQ(window.acknowledgement().availableWindow, 65536 - std::min<std::uint64_t>(requests * kBytes, 65536));
    // One answered brings it back under the limit: read on.
    const InWindow::Decision d = window.consume(kBytes, kMemory);
    EXPECT_TRUE(d.resume);
    EXPECT_EQ(window.heldMemory(), (requests - 1) * kMemory);
    EXPECT_EQ(window.held(), (requests - 1) * kBytes);
}

}  // namespace
}  // namespace kwq
