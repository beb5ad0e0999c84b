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

OutWindow::Acknowledged OutWindow::acknowledge(const Cookie& cookie, std::uint32_t bytesReceived,
                                               std::uint32_t availableWindow) {
    if (cookie != cookie_) return {};
    const Before b = before();
    // The window's far edge less what was written, modulo 2^32, taken as a
    // signed number: a client with more in flight than its window leaves
    // the writers waiting.
    const std::uint32_t room = bytesReceived + availableWindow - bytesWritten_;
    unwritten_ = static_cast<std::int32_t>(room);
    return {true, wakeAfter(b)};
}

}  // namespace kwq::rpcpdu
