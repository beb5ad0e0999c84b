/*
 * Keeps the receive window of one inbound channel. Each PDU's bytes are kept, held or passed on,
 * and each use shrinks the room left. Once less than half the window remains, the returned
 * Decision asks for an acknowledgement and the room is refilled. Held bytes and their memory
 * decide when the channel pauses, and consume, dropKept and answerWaits may lift a pause.
 * newChannel restarts only the counts of the channel.
 */
#include "rpc/wire/inwindow.h"

#include <algorithm>

namespace kwq::rpcpdu {

bool InWindow::mustPause() const {
    // The memory limit pauses even while answers wait; waiting answers lift only the window-size
    // pause.
    if (heldMemory_ + kept_ > hardLimit()) return true;
    return held_ > size_ && answersWaiting_ == 0;
}

bool InWindow::resumeIfDue() {
    if (!paused_ || mustPause()) return false;
    paused_ = false;
    return true;
}

void InWindow::received(std::uint32_t n) {
    bytesReceived_ += n;
    channelReceived_ += n;
    // roomEnd_ is the furthest byte the last acknowledgement allowed, so anything past it breaks
    // the advertised window.
    if (channelReceived_ > roomEnd_) sentBeyondWindow_ = true;
}

bool InWindow::hold(std::uint64_t n, std::uint64_t fromKept, std::uint64_t memory) {
    kept_ -= std::min(fromKept, kept_);
    held_ += n;
    heldMemory_ += std::max(n, memory);
    if (mustPause()) paused_ = true;
    return paused_;
}

void InWindow::open(std::uint64_t n, Decision& decision) {
    // Never below zero: a PDU larger than what is left still asks for the
    // acknowledgement instead of wrapping around.
    available_ -= static_cast<std::uint32_t>(std::min<std::uint64_t>(n, available_));
    // Example: size 65536 and 40000 left; open(10000) leaves 30000 < 32768, so an acknowledgement
    // is due and the room returns to 65536.
    if (available_ < size_ / 2) {
        const Acknowledgement ack = acknowledge();
        decision.acknowledge = true;
        decision.bytesReceived = ack.bytesReceived;
        decision.availableWindow = ack.availableWindow;
        available_ = size_;
    }
}

InWindow::Acknowledgement InWindow::acknowledgement() const {
    // Held bytes beyond the size advertise a window of 0 instead of wrapping.
    return {bytesReceived_, size_ - static_cast<std::uint32_t>(std::min<std::uint64_t>(held_, size_))};
}

InWindow::Acknowledgement InWindow::acknowledge() {
    const Acknowledgement ack = acknowledgement();
    // max keeps an acknowledgement with a smaller window from shrinking room already granted.
    roomEnd_ = std::max(roomEnd_, channelReceived_ + ack.availableWindow);
    return ack;
}

InWindow::Decision InWindow::keep(std::uint32_t n) {
    Decision decision;
    kept_ += n;
    open(n, decision);
    if (mustPause()) paused_ = true;
    decision.pause = paused_;
    return decision;
}

InWindow::Decision InWindow::dropKept(std::uint64_t n) {
    Decision decision;
    kept_ -= std::min(n, kept_);
    decision.resume = resumeIfDue();
    return decision;
}

InWindow::Decision InWindow::pass(std::uint32_t n) {
    Decision decision;
    open(n, decision);
    return decision;
}

InWindow::Decision InWindow::consume(std::uint64_t n, std::uint64_t memory) {
    Decision decision;
    held_ -= std::min(n, held_);
    heldMemory_ -= std::min(std::max(n, memory), heldMemory_);
    open(n, decision);
    decision.resume = resumeIfDue();
    return decision;
}

bool InWindow::answerWaits() {
    ++answersWaiting_;
    return resumeIfDue();
}

void InWindow::answerGoes() { answersWaiting_ -= std::min<std::uint32_t>(1, answersWaiting_); }

// held_, kept_ and answersWaiting_ stay, since those bytes are still in memory.
void InWindow::newChannel() {
    bytesReceived_ = 0;
    available_ = size_;
    channelReceived_ = 0;
    roomEnd_ = size_;
}

}  // namespace kwq::rpcpdu
