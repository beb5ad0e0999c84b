#include "radu/tsgatewaypacker.h"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/log.h"

namespace kwq {

namespace {

auto logger() {
    static auto log = getLogger("RPCProxy");
    return log;
}

// Takes the thread out of `slot` unless the caller is that thread, so that
// of several callers only one joins it, outside the lock.
std::unique_ptr<boost::thread> takeUnlessSelf(std::unique_ptr<boost::thread>& slot) {
    if (!slot || slot->get_id() == boost::this_thread::get_id()) return nullptr;
    return std::move(slot);
}

void join(const std::unique_ptr<boost::thread>& thread) {
    if (thread && thread->joinable()) thread->join();
}

}  // namespace

TSGateWayPacker::TSGateWayPacker(TunnelTransport& transport, TunnelServices& services, IoPointer processingIo,
                                 IoPointer receivingIo)
    : tunnel(services, *processingIo, *receivingIo),
      transport_(transport),
      processingIo_(std::move(processingIo)),
      receivingIo_(std::move(receivingIo)),
      shared_(std::make_shared<ThreadShared>()) {
    processingThread_ = std::make_unique<boost::thread>(
        [io = processingIo_, shared = shared_] { runProcessing(io, shared); });
}

TSGateWayPacker::~TSGateWayPacker() {
    stopAndJoinThreads();
    if (processingThread_) {
        // The last owner let go on the processing thread itself: it ends as
        // soon as the current handler returns.
        processingThread_->detach();
    }
    if (receivingThread_) receivingThread_->detach();
}

void TSGateWayPacker::stopAndJoinThreads() {
    std::unique_ptr<boost::thread> receiving, processing;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        receivingIo_->stop();
        processingIo_->stop();
        receiving = takeUnlessSelf(receivingThread_);
        processing = takeUnlessSelf(processingThread_);
    }
    join(receiving);
    join(processing);
}

void TSGateWayPacker::setCookie(const std::array<std::uint8_t, 16>& value) { tunnel.cookie = value; }

void TSGateWayPacker::setProcessingEnd(ProcessingEnd onEnd) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->onEnd = std::move(onEnd);
}

void TSGateWayPacker::runProcessing(IoPointer io, std::shared_ptr<ThreadShared> shared) {
    log4cplus::getNDC().push("processing");
    auto work = boost::asio::make_work_guard(*io);
    bool failed = false;
    try {
        io->run();
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "runProcessing: There was and exception. Closing thread.");
        failed = true;
    }
    ProcessingEnd onEnd;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        onEnd = shared->onEnd;
    }
    if (onEnd) onEnd(failed);
    log4cplus::getNDC().pop();
    OPENSSL_thread_stop();
    work.reset();
}

void TSGateWayPacker::stopThreads() {
    stopAndJoinThreads();
    removeTunnelEntries(tunnel.services(), tunnel.tunnelInfo);
}

void TSGateWayPacker::finishReceivePipe(std::uint32_t) {}

// The TsProxy operations arrive with the tunnel dispatcher; until then a
// request is logged and dropped.
void TSGateWayPacker::processRequest(RPCRequest* request) {
    const std::uint16_t opnum =
        request->pduLength >= 24 ? static_cast<std::uint16_t>(request->pdu[22] | request->pdu[23] << 8) : 0;
    LOG4CPLUS_DEBUG(logger(), "TsProxy request opnum " << opnum << ", " << request->pduLength << " bytes");
    transport_.releaseRequest(request);
}

}  // namespace kwq
