// The client's receive window on the OUT channel as the engine counts it: a
// sequence of events (room taken, given back, bytes written inside and
// outside the window, acknowledgements of the current and of other
// channels, a new channel) chosen by the input. After every event the
// counters keep their rules: taken room stays taken until written or given
// back, an acknowledgement of another channel changes nothing, one of the
// current channel is measured against the bytes written, a new channel
// starts from its whole window less the room still taken.
#include <algorithm>

#include "fuzzutil.h"
#include "rpc/wire/outwindow.h"

using kwq::rpcpdu::OutWindow;

namespace {

struct Snapshot {
    std::int64_t available;
    std::uint32_t written, window;
    std::size_t reserved;
    OutWindow::Cookie cookie;
    explicit Snapshot(const OutWindow& w)
        : available(w.available()), written(w.bytesWritten()), window(w.windowSize()), reserved(w.reserved()),
          cookie(w.cookie()) {}
    bool operator==(const Snapshot& o) const {
        return available == o.available && written == o.written && window == o.window && reserved == o.reserved &&
               cookie == o.cookie;
    }
};

OutWindow::Cookie cookieOf(std::uint8_t b) { return OutWindow::Cookie{b, static_cast<std::uint8_t>(b ^ 0x5A)}; }

std::uint32_t u32(kwq::fuzz::Input& input) { return input.u16() | static_cast<std::uint32_t>(input.u16()) << 16; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kwq::fuzz::Input input(data, size);
    OutWindow window;
    window.startChannel(cookieOf(input.byte() & 3), input.u16() + 1);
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
            window.giveBack(n);
            const std::size_t back = std::min(n, before.reserved);
            FUZZ_CHECK(window.reserved() == before.reserved - back);
            FUZZ_CHECK(window.available() == before.available + static_cast<std::int64_t>(back));
            break;
        }
        case 2: {
            const std::size_t taken = input.u16();
            window.written(n, taken);
            const std::size_t back = std::min(taken, before.reserved);
            FUZZ_CHECK(window.reserved() == before.reserved - back);
            FUZZ_CHECK(window.bytesWritten() == static_cast<std::uint32_t>(before.written + n));
            FUZZ_CHECK(window.available() ==
                       before.available - static_cast<std::int64_t>(n) + static_cast<std::int64_t>(back));
            break;
        }
        case 3:
            window.writtenOutsideWindow(n);
            FUZZ_CHECK(window.bytesWritten() == static_cast<std::uint32_t>(before.written + n));
            FUZZ_CHECK(window.available() == before.available && window.reserved() == before.reserved);
            break;
        case 4: {
            const OutWindow::Cookie cookie = cookieOf(input.byte() & 3);
            const std::uint32_t received = u32(input), announced = u32(input);
            const bool taken = window.acknowledge(cookie, received, announced);
            FUZZ_CHECK(taken == (cookie == before.cookie));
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
            window.startChannel(cookieOf(input.byte() & 3), size);
            FUZZ_CHECK(window.bytesWritten() == 0 && window.windowSize() == size);
            FUZZ_CHECK(window.reserved() == before.reserved);
            FUZZ_CHECK(window.available() == static_cast<std::int64_t>(size) - static_cast<std::int64_t>(before.reserved));
            break;
        }
        }
        const std::size_t need = input.u16();
        FUZZ_CHECK(window.holds(need) ==
                   (window.available() >= std::min<std::int64_t>(static_cast<std::int64_t>(need), window.windowSize())));
    }
    return 0;
}
