// The flow control of both channels as the engine counts it, over a
// sequence of events chosen by the input (the first byte's high bit picks
// the channel).
//
// The client's receive window on the OUT channel: room taken, given back,
// bytes written inside and outside the window, acknowledgements of the
// current and of other channels, a new channel. Taken room stays taken
// until written or given back, an acknowledgement of another channel
// changes nothing, one of the current channel is measured exactly against
// the bytes written (the room the client announces less what it has not
// acknowledged, modulo 2^32 as both count, for every window up to
// 0xFFFFFFFF), room is taken only at the fragment limit the writer cut its
// PDUs at, a new channel starts from its whole window less the room still
// taken. A writer never needs more room than the PDU limit, and every change
// that lets one go (more room, a lower limit, a new channel) says so.
//
// The gateway's receive window on the IN channel: PDUs received, requests
// held (whole, or joined from kept fragments) and answered in any order,
// fragments kept and dropped, PDUs answered by nobody, answers waiting for
// the client's window, a new channel. A held request counts at its bytes
// for the window and at the memory it takes for the hard limit. What is
// held (bytes and memory) is exactly the sum of
// the requests posted and not answered; the room never exceeds the window;
// an acknowledgement comes exactly when less than half is left and names
// every byte received and the window less what is held; the channel is
// never read on beyond the bound (held within the window, or held and kept
// within the hard limit while an answer waits), paused only beyond it, and
// read again as soon as it is within it. The client is noted as beyond its
// room exactly when it has sent more on its channel than the window at
// first, or than the most an acknowledgement (decided, or queued later)
// allowed; once noted, it stays so.
#include <algorithm>
#include <utility>
#include <vector>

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

// The model of the IN channel: the requests posted and not yet answered
// (each at its held size), the bytes kept for joining, the answers waiting.
void inChannel(kwq::fuzz::Input& input) {
    InWindow window(input.u16() + 2u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> posted;  // bytes, memory
    std::uint64_t kept = 0, received = 0;
    std::uint32_t waiting = 0;
    // The most the client may have sent on its channel, and whether it once
    // sent more.
    std::uint64_t roomEnd = window.size();
    bool beyond = false;
    const auto heldInModel = [&] {
        std::uint64_t sum = 0;
        for (const auto& p : posted) sum += p.first;
        return sum;
    };
    const auto memoryInModel = [&] {
        std::uint64_t sum = 0;
        for (const auto& p : posted) sum += p.second;
        return sum;
    };
    // Whether the channel may be read on: within the window, or within the
    // hard limit while an answer waits for the client's window.
    const auto withinBound = [&] {
        const std::uint64_t held = window.held();
        return window.heldMemory() + window.kept() <= window.hardLimit() && (held <= window.size() || waiting > 0);
    };
    // An acknowledgement after `n` bytes opened the window: exactly when
    // less than half is left; every byte received, and never more room
    // than the window less what is held for requests.
    const auto checkOpened = [&](std::uint32_t before, std::uint64_t n, const InWindow::Decision& d) {
        const std::uint32_t left = before - static_cast<std::uint32_t>(std::min<std::uint64_t>(n, before));
        FUZZ_CHECK(d.acknowledge == (left < window.size() / 2));
        FUZZ_CHECK(window.available() == (d.acknowledge ? window.size() : left));
        if (d.acknowledge) {
            FUZZ_CHECK(d.bytesReceived == static_cast<std::uint32_t>(received));
            FUZZ_CHECK(d.availableWindow == window.size() - std::min<std::uint64_t>(window.held(), window.size()));
            roomEnd = std::max(roomEnd, received + d.availableWindow);
        }
    };
    while (input.size() > 0) {
        const std::uint8_t event = input.byte();
        const std::uint32_t n = input.u16() * (event & 0x80 ? 32u : 1u);
        const bool paused = window.paused();
        const std::uint32_t before = window.available();
        switch (event % 8) {
        case 0:
            window.received(n);
            received += n;
            beyond = beyond || received > roomEnd;
            break;
        case 1: {
            // A request posted: a whole one, or one joined from `fromKept`
            // kept bytes and its last fragment of n bytes.
            const std::uint64_t fromKept = event & 0x40 ? std::min<std::uint64_t>(kept, input.u16() * 16u) : 0;
            // What it takes in memory: its bytes, or more (a tiny request).
            const std::uint64_t memory = event & 0x20 ? input.u16() : 0;
            const bool pause = window.hold(n + fromKept, fromKept, memory);
            posted.emplace_back(n + fromKept, std::max<std::uint64_t>(n + fromKept, memory));
            kept -= fromKept;
            FUZZ_CHECK(pause == window.paused());
            if (!pause) FUZZ_CHECK(withinBound());
            if (!paused && pause) FUZZ_CHECK(!withinBound());
            break;
        }
        case 2: {
            const auto d = window.keep(n);
            kept += n;
            checkOpened(before, n, d);
            FUZZ_CHECK(d.pause == window.paused() && !d.resume);
            if (!d.pause) FUZZ_CHECK(withinBound());
            if (!paused && d.pause) FUZZ_CHECK(!withinBound());
            break;
        }
        case 3: {
            const std::uint64_t dropped = std::min<std::uint64_t>(kept, n);
            const auto d = window.dropKept(dropped);
            kept -= dropped;
            FUZZ_CHECK(!d.acknowledge && window.available() == before);
            FUZZ_CHECK(d.resume == (paused && !window.paused()));
            break;
        }
        case 4: {
            const auto d = window.pass(n);
            checkOpened(before, n, d);
            FUZZ_CHECK(!d.resume && window.paused() == paused);
            break;
        }
        case 5: {
            // The answer of one posted request, in any order.
            if (posted.empty()) break;
            const std::size_t which = input.byte() % posted.size();
            const auto [answered, memory] = posted[which];
            posted.erase(posted.begin() + static_cast<std::ptrdiff_t>(which));
            const auto d = window.consume(answered, memory);
            checkOpened(before, answered, d);
            FUZZ_CHECK(d.resume == (paused && !window.paused()));
            break;
        }
        case 6:
            if (event & 0x40) {
                ++waiting;
                const bool resume = window.answerWaits();
                FUZZ_CHECK(resume == (paused && !window.paused()));
            } else if (waiting > 0) {
                --waiting;
                window.answerGoes();
                FUZZ_CHECK(window.paused() == paused);
            }
            break;
        case 7:
            if (event & 0x40) {
                // The engine queues an acknowledgement with what holds now.
                const auto ack = window.acknowledge();
                FUZZ_CHECK(ack.bytesReceived == static_cast<std::uint32_t>(received));
                FUZZ_CHECK(ack.availableWindow ==
                           window.size() - std::min<std::uint64_t>(window.held(), window.size()));
                roomEnd = std::max(roomEnd, received + ack.availableWindow);
                FUZZ_CHECK(window.available() == before);
                break;
            }
            window.newChannel();
            received = 0;
            roomEnd = window.size();
            FUZZ_CHECK(window.bytesReceived() == 0 && window.available() == window.size());
            break;
        }
        FUZZ_CHECK(window.sentBeyondWindow() == beyond);
        FUZZ_CHECK(window.held() == heldInModel());
        FUZZ_CHECK(window.heldMemory() == memoryInModel());
        FUZZ_CHECK(window.kept() == kept);
        FUZZ_CHECK(window.bytesReceived() == static_cast<std::uint32_t>(received));
        FUZZ_CHECK(window.available() <= window.size());
        // A paused channel is read again as soon as it is within the bound:
        // after every step that can bring it there, it is not left paused.
        const std::uint8_t kind = event % 8;
        if (window.paused() && (kind == 3 || kind == 5 || (kind == 6 && (event & 0x40)))) FUZZ_CHECK(!withinBound());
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
        switch (event % 7) {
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
                // At most 2^31 in flight, whatever the window (a channel is
                // recycled long before); beyond, the client's count is ahead
                // of the gateway's.
                const std::uint32_t inFlight = before.written - received;
                const bool ahead = inFlight > 0x7FFFFFFF;
                const std::int64_t room = ahead ? static_cast<std::int64_t>(announced) + ((std::int64_t{1} << 32) - inFlight)
                                                : static_cast<std::int64_t>(announced) - inFlight;
                FUZZ_CHECK(window.available() == room - static_cast<std::int64_t>(before.reserved));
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
        case 6: {
            // A writer that cut its PDUs at `cutAt` takes its room.
            const auto maxRecvFrag = static_cast<std::uint16_t>(input.u16());
            const std::uint16_t limit = window.fragmentLimit(maxRecvFrag);
            const std::uint16_t cutAt = event & 0x80 ? limit : static_cast<std::uint16_t>(input.u16());
            FUZZ_CHECK(limit == std::min<std::size_t>(maxRecvFrag == 0 ? 0xFFFF : maxRecvFrag, before.limit));
            const bool held = window.holds(n);
            const auto taken = window.take(n, maxRecvFrag, cutAt);
            if (cutAt != limit) {
                FUZZ_CHECK(taken == OutWindow::Take::OtherLimit && Snapshot(window) == before);
            } else if (!held) {
                FUZZ_CHECK(taken == OutWindow::Take::NoRoom && Snapshot(window) == before);
            } else {
                FUZZ_CHECK(taken == OutWindow::Take::Taken && window.reserved() == before.reserved + n);
            }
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
