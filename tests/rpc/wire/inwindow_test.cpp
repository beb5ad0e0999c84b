#include "rpc/wire/inwindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kwq {
namespace {

using rpcpdu::InWindow;

// One event on the gateway's receive window and what it decides.
struct Event {
    enum Kind { Receive, Hold, Consume, AnswerWaits, AnswerGoes, NewChannel } kind;
    std::uint32_t n = 0;
    // Expected: the decision (Hold: pause; Consume: acknowledge with the
    // two figures, resume; AnswerWaits: resume) and the room left after.
    bool pause = false;
    bool acknowledge = false;
    std::uint32_t ackReceived = 0, ackWindow = 0;
    bool resume = false;
    std::uint32_t available = 65536;
};

// A request of `n` bytes read and passed to the processing thread.
std::vector<Event> request(std::uint32_t n, bool pause = false, std::uint32_t available = 65536) {
    return {{Event::Receive, n, false, false, 0, 0, false, available}, {Event::Hold, n, pause, false, 0, 0, false, available}};
}

struct Case {
    const char* name;
    std::vector<std::vector<Event>> events;
};

TEST(InWindow, Sequences) {
    using E = Event;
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
          {{E::Consume, 40000, false, true, 60000, 45536, false, 65536}}}},
        {"a PDU larger than the room left asks for the acknowledgement",
         {request(70000, true), {{E::Consume, 70000, false, true, 70000, 65536, true, 65536}}}},
        {"a client beyond the window is paused until answers catch up",
         {request(60000),
          request(10000, true),
          {{E::Consume, 5000, false, false, 0, 0, true, 60536}}}},
        {"an answer waiting for the client's window reads the paused channel again",
         {request(60000), request(10000, true), {{E::AnswerWaits, 0, false, false, 0, 0, true}}}},
        {"while an answer waits, the channel is read up to sixteen windows",
         {{{E::AnswerWaits}},
          request(65536 * 16),
          request(1, true),
          {{E::AnswerGoes}, {E::AnswerWaits, 0, false, false, 0, 0, false}}}},
        {"auth3 and fragments: consumed at once, never held",
         {{{E::Receive, 4000}, {E::Consume, 4000, false, false, 0, 0, false, 61536}},
          {{E::Receive, 30000, false, false, 0, 0, false, 61536},
           {E::Consume, 30000, false, true, 34000, 65536, false, 65536}}}},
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
                switch (e.kind) {
                    case E::Receive: window.received(e.n); break;
                    case E::Hold: EXPECT_EQ(window.hold(e.n), e.pause); break;
                    case E::Consume: {
                        const auto d = window.consume(e.n);
                        EXPECT_EQ(d.acknowledge, e.acknowledge);
                        if (d.acknowledge) {
                            EXPECT_EQ(d.bytesReceived, e.ackReceived);
                            EXPECT_EQ(d.availableWindow, e.ackWindow);
                        }
                        EXPECT_EQ(d.resume, e.resume);
                        break;
                    }
                    case E::AnswerWaits: EXPECT_EQ(window.answerWaits(), e.resume); break;
                    case E::AnswerGoes: window.answerGoes(); break;
                    case E::NewChannel: window.newChannel(); break;
                }
                if (e.kind != E::AnswerWaits && e.kind != E::AnswerGoes) EXPECT_EQ(window.available(), e.available);
            }
        }
    }
}

}  // namespace
}  // namespace kwq
