#include "rpc/wire/outwindow.h"

#include <algorithm>

namespace kwq::rpcpdu {

void OutWindow::startChannel(const Cookie& cookie, std::uint32_t windowSize) {
    cookie_ = cookie;
    windowSize_ = windowSize;
    bytesWritten_ = 0;
    unwritten_ = windowSize;
}

bool OutWindow::holds(std::size_t need) const {
    const auto room = std::min<std::int64_t>(static_cast<std::int64_t>(need), windowSize_);
    return available() >= room;
}

void OutWindow::reserve(std::size_t need) { reserved_ += need; }

void OutWindow::giveBack(std::size_t taken) { reserved_ -= std::min(taken, reserved_); }

void OutWindow::written(std::size_t n, std::size_t taken) {
    giveBack(taken);
    writtenOutsideWindow(n);
    unwritten_ -= static_cast<std::int64_t>(n);
}

void OutWindow::writtenOutsideWindow(std::size_t n) {
    bytesWritten_ += static_cast<std::uint32_t>(n);
}

bool OutWindow::acknowledge(const Cookie& cookie, std::uint32_t bytesReceived, std::uint32_t availableWindow) {
    if (cookie != cookie_) return false;
    // The window's far edge less what was written, modulo 2^32, taken as a
    // signed number: a client with more in flight than its window leaves
    // the writers waiting.
    const std::uint32_t room = bytesReceived + availableWindow - bytesWritten_;
    unwritten_ = static_cast<std::int32_t>(room);
    return true;
}

}  // namespace kwq::rpcpdu
