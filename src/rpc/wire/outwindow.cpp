#include "rpc/wire/outwindow.h"

#include <algorithm>

namespace kwq::rpcpdu {

OutWindow::Wake OutWindow::wakeAfter(const Before& b) const {
    return available() > b.available || pduLimit() < b.limit ? Wake::Writers : Wake::No;
}

OutWindow::Wake OutWindow::startChannel(const Cookie& cookie, std::uint32_t windowSize) {
    cookie_ = cookie;
    windowSize_ = windowSize;
    bytesWritten_ = 0;
    outside_ = 0;
    unwritten_ = windowSize;
    return Wake::Writers;
}

std::size_t OutWindow::pduLimit() const {
    const std::uint64_t half = windowSize_ - windowSize_ / 2;
    const std::uint64_t limit = half > outside_ ? half - outside_ : 0;
    return static_cast<std::size_t>(std::max<std::uint64_t>(limit, kSmallestPdu));
}

std::uint16_t OutWindow::fragmentLimit(std::uint16_t maxRecvFrag) const {
    const std::size_t longest = maxRecvFrag == 0 ? 0xFFFF : maxRecvFrag;
    return static_cast<std::uint16_t>(std::min(longest, pduLimit()));
}

OutWindow::Take OutWindow::take(std::size_t need, std::uint16_t maxRecvFrag, std::uint16_t cutAt) {
    if (fragmentLimit(maxRecvFrag) != cutAt) return Take::OtherLimit;
    if (!holds(need)) return Take::NoRoom;
    reserve(need);
    return Take::Taken;
}

bool OutWindow::holds(std::size_t need) const {
    const auto room = static_cast<std::int64_t>(std::min(need, pduLimit()));
    return available() >= room;
}

void OutWindow::reserve(std::size_t need) { reserved_ += need; }

OutWindow::Wake OutWindow::giveBack(std::size_t taken) {
    const Before b = before();
    reserved_ -= std::min(taken, reserved_);
    return wakeAfter(b);
}

OutWindow::Wake OutWindow::written(std::size_t n, std::size_t taken) {
    const Before b = before();
    reserved_ -= std::min(taken, reserved_);
    bytesWritten_ += static_cast<std::uint32_t>(n);
    unwritten_ -= static_cast<std::int64_t>(n);
    return wakeAfter(b);
}

OutWindow::Wake OutWindow::writtenOutsideWindow(std::size_t n) {
    const Before b = before();
    bytesWritten_ += static_cast<std::uint32_t>(n);
    outside_ += n;
    return wakeAfter(b);
}

// What the client has not acknowledged yet (modulo 2^32, as both sides
// count) is taken from the room it announces, exactly for every window up
// to 0xFFFFFFFF: a client with more in flight than its window leaves the
// writers waiting. No more than 2^31 bytes are ever in flight (a channel is
// recycled long before the gateway has written that much on it, whatever
// the window), so a difference beyond 2^31 is a count ahead of the
// gateway's, which leaves the client that much more room: bytes the client
// counts that the gateway does not, or bytes it received and acknowledged
// before their writer counted them written (a writer counts its bytes once
// they are queued, and the queue may send them first).
std::int64_t OutWindow::roomAfter(std::uint32_t bytesReceived, std::uint32_t availableWindow) const {
    constexpr std::int64_t kWrap = std::int64_t{1} << 32;
    constexpr std::uint32_t kMostInFlight = 0x7FFFFFFF;
    const std::uint32_t inFlight = bytesWritten_ - bytesReceived;
    if (inFlight <= kMostInFlight) return static_cast<std::int64_t>(availableWindow) - inFlight;
    return static_cast<std::int64_t>(availableWindow) + (kWrap - inFlight);
}

OutWindow::Acknowledged OutWindow::acknowledge(const Cookie& cookie, std::uint32_t bytesReceived,
                                               std::uint32_t availableWindow) {
    if (cookie != cookie_) return {};
    const Before b = before();
    unwritten_ = roomAfter(bytesReceived, availableWindow);
    return {true, wakeAfter(b)};
}

}  // namespace kwq::rpcpdu
