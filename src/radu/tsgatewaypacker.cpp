// The dispatcher's threads and the receive pipe.
#include "radu/tsgatewaypacker.h"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/signals2/slot.hpp>
#include <cstring>

#include "common/log.h"

namespace kwq {

namespace {

KWQ_LOGGER("RPCProxy")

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
    hostDataSlot_.disconnect();
    stopAndJoinThreads();
    // The last owner let go on a tunnel thread itself: it ends as soon as
    // the current handler returns.
    if (processingThread_) processingThread_->detach();
    if (receivingThread_) receivingThread_->detach();
}

void TSGateWayPacker::setCookie(const std::array<std::uint8_t, 16>& value) { tunnel.cookie = value; }

void TSGateWayPacker::setProcessingEnd(ProcessingEnd onEnd) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->onEnd = std::move(onEnd);
}

// ---- threads ---------------------------------------------------------------------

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

void TSGateWayPacker::runReceiving() {
    log4cplus::getNDC().push("RDPrec");
    try {
        auto work = boost::asio::make_work_guard(*receivingIo_);
        receivingIo_->run();
        firstPipePdu_ = true;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "There was and exception in the runReceiving thread. Closing thread. Exception was: "
                                      << toUtf8(exceptionText(e)));
        transport_.postCloseVirtualConnection();
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "There was and exception in the runReceiving thread. Closing thread.");
        transport_.postCloseVirtualConnection();
    }
    log4cplus::getNDC().pop();
    OPENSSL_thread_stop();
}

// The pipe writer (if any) gives up first, so the join waits only for a
// handler whose I/O was cancelled.
void TSGateWayPacker::stopReceiving() {
    std::unique_ptr<boost::thread> receiving;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        receivingIo_->stop();
        receiving = takeUnlessSelf(receivingThread_);
    }
    join(receiving);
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

void TSGateWayPacker::cancelWork() {
    receivingIo_->stop();
    processingIo_->stop();
    tunnel.cancelHostOperations();
}

bool TSGateWayPacker::onTunnelThread() const {
    return processingIo_->get_executor().running_in_this_thread() ||
           receivingIo_->get_executor().running_in_this_thread();
}

void TSGateWayPacker::stopThreads() {
    stopAndJoinThreads();
    removeTunnelEntries(tunnel.services(), tunnel.tunnelInfo);
}

// ---- the receive pipe --------------------------------------------------------------

// A chunk of host data goes out as the next response PDU of the
// SetupReceivePipe call, read into the one buffer of the pipe.
void TSGateWayPacker::handleRDPData(const std::uint8_t* data, std::size_t n) {
    pipeRequest_.reserveResponse(static_cast<std::uint32_t>(n + tsproxy::kPduHeaderLength));
    std::uint32_t callId = 0;
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        if (!pipeOpen_) return;
        callId = pipeCallId_;
    }
    const bool first = firstPipePdu_.exchange(false);
    const auto status = tsproxy::writePipeDataHeader(pipeRequest_.response, pipeRequest_.responseCapacity, callId,
                                                     first, n);
    if (!status) throw std::runtime_error(status.error());
    std::memcpy(pipeRequest_.response + tsproxy::kPduHeaderLength, data, n);
    pipeRequest_.responseLength = static_cast<std::uint32_t>(n + tsproxy::kPduHeaderLength);
    transport_.writePipePacket(&pipeRequest_);
}

void TSGateWayPacker::finishReceivePipe(std::uint32_t result) {
    std::uint32_t callId = 0;
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        if (!pipeOpen_) return;  // no pipe, or its final PDU went out already
        pipeOpen_ = false;
        callId = pipeCallId_;
    }
    LOG4CPLUS_INFO(logger(), "Ending the receive pipe with its final PDU, result " << result);
    // Pipe data still waiting is dropped: nothing follows the final PDU.
    transport_.closePipe();
    tsproxy::Bytes pdu;
    tsproxy::buildFinalPipePdu(pdu, callId, result);
    RPCRequest record;
    record.reserveResponse(static_cast<std::uint32_t>(pdu.size()));
    std::memcpy(record.response, pdu.data(), pdu.size());
    record.responseLength = static_cast<std::uint32_t>(pdu.size());
    transport_.writeFinalPipePacket(&record);
}

}  // namespace kwq
