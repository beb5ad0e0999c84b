#include "rpc/wire/inwindow.h"

#include <algorithm>

namespace kwq::rpcpdu {

bool InWindow::mustPause() const {
    const std::uint64_t held = held_;
    const std::uint64_t window = size_;
    if (held <= window) return false;
    return answersWaiting_ == 0 || held > window * kHeldLimitInWindows;
}

bool InWindow::resumeIfDue() {
    if (!paused_ || mustPause()) return false;
    paused_ = false;
    return true;
}

bool InWindow::hold(std::uint32_t n) {
    held_ += n;
    const bool pause = mustPause();
    if (pause) paused_ = true;
    return pause;
}

InWindow::Consumed InWindow::consume(std::uint32_t n) {
    Consumed decision;
    // Never below zero: a PDU larger than what is left still asks for the
    // acknowledgement instead of wrapping around.
    available_ -= std::min(n, available_);
    held_ -= std::min(n, held_);
    if (available_ < size_ / 2) {
        decision.acknowledge = true;
        decision.bytesReceived = bytesReceived_;
        decision.availableWindow = size_ - std::min(held_, size_);
        available_ = size_;
    }
    decision.resume = resumeIfDue();
    return decision;
}

bool InWindow::answerWaits() {
    ++answersWaiting_;
    return resumeIfDue();
}

void InWindow::answerGoes() { answersWaiting_ -= std::min<std::uint32_t>(1, answersWaiting_); }

void InWindow::newChannel() {
    bytesReceived_ = 0;
    available_ = size_;
}

}  // namespace kwq::rpcpdu
