// The flow control of both channels as the engine counts it, over a
// sequence of events chosen by the input (the first byte's high bit picks
// the channel).
//
// The client's receive window on the OUT channel: room taken, given back,
// bytes written inside and outside the window, acknowledgements of the
// current and of other channels, a new channel. Taken room stays taken
// until written or given back, an acknowledgement of another channel
// changes nothing, one of the current channel is measured against the bytes
// written, a new channel starts from its whole window less the room still
// taken. A writer never needs more room than the PDU limit, and every change
// that lets one go (more room, a lower limit, a new channel) says so.
//
// The gateway's receive window on the IN channel: PDUs received, held,
// consumed, answers waiting for the client's window, a new channel. The room
// never exceeds the window, an acknowledgement comes exactly when less than
// half is left and names every byte received and the window less what is
// held, the channel is paused only beyond the window and read again only
// when no longer beyond what may be held.
#include <algorithm>

#include "fuzzutil.h"
#include "rpc/wire/inwindow.h"
#include "rpc/wire/outwindow.h"

using kwq::rpcpdu::InWindow;
using kwq::rpcpdu::OutWindow;

namespace {

struct Snapshot {
    std::int64_t available;
    std::uint32_t written, window;
    std::size_t reserved;
    OutWindow::Cookie cookie;
    std::size_t limit;
    explicit Snapshot(const OutWindow& w)
        : available(w.available()), written(w.bytesWritten()), window(w.windowSize()), reserved(w.reserved()),
          cookie(w.cookie()), limit(w.pduLimit()) {}
    bool operator==(const Snapshot& o) const {
        return available == o.available && written == o.written && window == o.window && reserved == o.reserved &&
               cookie == o.cookie && limit == o.limit;
    }
};

// Whether a change let a writer that waited go: more room, or a lower limit.
OutWindow::Wake expectedWake(const Snapshot& before, const OutWindow& after) {
    return after.available() > before.available || after.pduLimit() < before.limit ? OutWindow::Wake::Writers
                                                                                   : OutWindow::Wake::No;
}

OutWindow::Cookie cookieOf(std::uint8_t b) { return OutWindow::Cookie{b, static_cast<std::uint8_t>(b ^ 0x5A)}; }

std::uint32_t u32(kwq::fuzz::Input& input) { return input.u16() | static_cast<std::uint32_t>(input.u16()) << 16; }

void inChannel(kwq::fuzz::Input& input) {
    InWindow window(input.u16() + 2u);
    std::uint32_t waiting = 0;
    while (input.size() > 0) {
        const std::uint8_t event = input.byte();
        const std::uint32_t n = input.u16() * (event & 0x80 ? 32u : 1u);
        const std::uint32_t held = window.held(), received = window.bytesReceived();
        const bool paused = window.paused();
        switch (event % 5) {
        case 0:
            window.received(n);
            FUZZ_CHECK(window.bytesReceived() == received + n);
            break;
        case 1: {
            const bool pause = window.hold(n);
            FUZZ_CHECK(window.held() == held + n);
            FUZZ_CHECK(!pause || window.held() > window.size());
            FUZZ_CHECK(window.paused() == (paused || pause));
            break;
        }
        case 2: {
            const std::uint32_t before = window.available();
            const auto d = window.consume(n);
            const std::uint32_t left = before - std::min(n, before);
            FUZZ_CHECK(window.held() == held - std::min(n, held));
            FUZZ_CHECK(d.acknowledge == (left < window.size() / 2));
            FUZZ_CHECK(window.available() == (d.acknowledge ? window.size() : left));
            if (d.acknowledge) {
                FUZZ_CHECK(d.bytesReceived == received);
                FUZZ_CHECK(d.availableWindow == window.size() - std::min(window.held(), window.size()));
            }
            FUZZ_CHECK(!d.resume || (paused && !window.paused()));
            break;
        }
        case 3:
            if (event & 0x40) {
                ++waiting;
                const bool resume = window.answerWaits();
                FUZZ_CHECK(!resume || (paused && !window.paused()));
            } else if (waiting > 0) {
                --waiting;
                window.answerGoes();
            }
            break;
        case 4:
            window.newChannel();
            FUZZ_CHECK(window.bytesReceived() == 0 && window.available() == window.size());
            break;
        }
        FUZZ_CHECK(window.available() <= window.size());
        // Never paused within the window; never read on beyond the hard limit.
        if (window.held() <= window.size()) FUZZ_CHECK(!window.paused());
        if (static_cast<std::uint64_t>(window.held()) > window.size() * InWindow::kHeldLimitInWindows && event % 5 == 1)
            FUZZ_CHECK(window.paused());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kwq::fuzz::Input input(data, size);
    const std::uint8_t choice = input.byte();
    if (choice & 0x80) {
        inChannel(input);
        return 0;
    }
    OutWindow window;
    FUZZ_CHECK(window.startChannel(cookieOf(choice & 3), input.u16() + 1) == OutWindow::Wake::Writers);
    while (input.size() > 0) {
        const Snapshot before(window);
        const std::uint8_t event = input.byte();
        const std::size_t n = input.u16();
        switch (event % 6) {
        case 0:
            window.reserve(n);
            FUZZ_CHECK(window.reserved() == before.reserved + n);
            FUZZ_CHECK(window.available() == before.available - static_cast<std::int64_t>(n));
            break;
        case 1: {
            const auto wake = window.giveBack(n);
            FUZZ_CHECK(wake == expectedWake(before, window));
            FUZZ_CHECK((wake == OutWindow::Wake::Writers) == (std::min(n, before.reserved) > 0));
            const std::size_t back = std::min(n, before.reserved);
            FUZZ_CHECK(window.reserved() == before.reserved - back);
            FUZZ_CHECK(window.available() == before.available + static_cast<std::int64_t>(back));
            break;
        }
        case 2: {
            const std::size_t taken = input.u16();
            const auto wake = window.written(n, taken);
            FUZZ_CHECK(wake == expectedWake(before, window));
            const std::size_t back = std::min(taken, before.reserved);
            FUZZ_CHECK(window.reserved() == before.reserved - back);
            FUZZ_CHECK(window.bytesWritten() == static_cast<std::uint32_t>(before.written + n));
            FUZZ_CHECK(window.available() ==
                       before.available - static_cast<std::int64_t>(n) + static_cast<std::int64_t>(back));
            break;
        }
        case 3: {
            const auto wake = window.writtenOutsideWindow(n);
            FUZZ_CHECK(wake == expectedWake(before, window));
            FUZZ_CHECK(window.bytesWritten() == static_cast<std::uint32_t>(before.written + n));
            FUZZ_CHECK(window.available() == before.available && window.reserved() == before.reserved);
            FUZZ_CHECK(window.pduLimit() <= before.limit);
            break;
        }
        case 4: {
            const OutWindow::Cookie cookie = cookieOf(input.byte() & 3);
            const std::uint32_t received = u32(input), announced = u32(input);
            const auto acknowledged = window.acknowledge(cookie, received, announced);
            const bool taken = acknowledged.taken;
            FUZZ_CHECK(taken == (cookie == before.cookie));
            FUZZ_CHECK(acknowledged.wake == expectedWake(before, window));
            if (!taken) {
                FUZZ_CHECK(Snapshot(window) == before);
            } else {
                FUZZ_CHECK(window.reserved() == before.reserved && window.bytesWritten() == before.written);
                FUZZ_CHECK(window.available() == static_cast<std::int32_t>(received + announced - before.written) -
                                                     static_cast<std::int64_t>(before.reserved));
            }
            break;
        }
        case 5: {
            const std::uint32_t size = u32(input);
            FUZZ_CHECK(window.startChannel(cookieOf(input.byte() & 3), size) == OutWindow::Wake::Writers);
            FUZZ_CHECK(window.bytesWritten() == 0 && window.windowSize() == size);
            FUZZ_CHECK(window.pduLimit() == std::max<std::size_t>(size - size / 2, OutWindow::kSmallestPdu));
            FUZZ_CHECK(window.reserved() == before.reserved);
            FUZZ_CHECK(window.available() == static_cast<std::int64_t>(size) - static_cast<std::int64_t>(before.reserved));
            break;
        }
        }
        const std::size_t need = input.u16();
        // The limit: at least the smallest PDU, at most half the window
        // (rounded up) where that is more; a writer needs no more than it.
        const std::size_t half = window.windowSize() - window.windowSize() / 2;
        FUZZ_CHECK(window.pduLimit() >= OutWindow::kSmallestPdu);
        FUZZ_CHECK(window.pduLimit() <= std::max<std::size_t>(half, OutWindow::kSmallestPdu));
        FUZZ_CHECK(window.holds(need) ==
                   (window.available() >= static_cast<std::int64_t>(std::min(need, window.pduLimit()))));
    }
    return 0;
}
