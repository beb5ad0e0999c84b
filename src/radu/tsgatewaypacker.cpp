// The dispatcher's threads and the receive pipe.
#include "radu/tsgatewaypacker.h"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/signals2/slot.hpp>
#include <algorithm>
#include <cstring>
#include <exception>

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

std::mutex& pipeSetupSeamMutex() {
    static std::mutex mutex;
    return mutex;
}

TSGateWayPacker::PipeSetupSeam& pipeSetupSeam() {
    static TSGateWayPacker::PipeSetupSeam seam;
    return seam;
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

void TSGateWayPacker::setPipeSetupSeam(PipeSetupSeam seam) {
    std::lock_guard<std::mutex> lock(pipeSetupSeamMutex());
    pipeSetupSeam() = std::move(seam);
}

void TSGateWayPacker::pipeSetupStep(PipeSetupStep step) {
    PipeSetupSeam seam;
    {
        std::lock_guard<std::mutex> lock(pipeSetupSeamMutex());
        seam = pipeSetupSeam();
    }
    if (seam) seam(step, tunnel.cookie);
}

// A SetupReceivePipe call is noted before the processing thread may run
// it: if the gateway ends the tunnel or the connection first (and the
// processing thread never runs it), the end answers it.
//
// The connection's end sets its closing mark before it answers the noted
// calls under pipeMutex_ and closes the channels. A call read after that
// could no longer be answered: it is not taken in, like bytes the close
// leaves unread. One read before it is noted in time to be answered.
bool TSGateWayPacker::requestArrives(const RPCRequest& request) {
    tsproxy::RequestPdu pdu;
    if (!tsproxy::parseRequestPdu(request.pdu, request.pduLength, pdu) ||
        pdu.opnum != static_cast<std::uint16_t>(tsproxy::Opnum::SetupReceivePipe))
        return true;
    pipeSetupStep(PipeSetupStep::Read);
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        if (transport_.isClosing()) return false;
        setupCalls_.push_back(pdu.callId);
    }
    pipeSetupStep(PipeSetupStep::Arrived);
    return true;
}

bool TSGateWayPacker::takeSetupCall(std::uint32_t callId) {
    const auto found = std::find(setupCalls_.begin(), setupCalls_.end(), callId);
    if (found != setupCalls_.end()) {
        setupCalls_.erase(found);
        return true;
    }
    const auto answered = std::find(setupCallsAnswered_.begin(), setupCallsAnswered_.end(), callId);
    if (answered == setupCallsAnswered_.end()) return true;  // never noted: it is this handler's
    setupCallsAnswered_.erase(answered);
    return false;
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
        const std::string text = toUtf8(exceptionText(e));
        KWQ_LOG_PEER_LINE_FOR(*account_, text, ERROR, logger(),
                              "There was and exception in the runReceiving thread. Closing thread. Exception was: "
                                  << text);
        transport_.postCloseVirtualConnection();
    } catch (...) {
        KWQ_LOG_PEER_LINE(*account_, ERROR, logger(),
                          "There was and exception in the runReceiving thread. Closing thread.");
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
        threadsStopped_ = true;
        receivingIo_->stop();
        processingIo_->stop();
        receiving = takeUnlessSelf(receivingThread_);
        processing = takeUnlessSelf(processingThread_);
    }
    join(receiving);
    join(processing);
}

void TSGateWayPacker::cancelWork() {
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        threadsStopped_ = true;
        receivingIo_->stop();
        processingIo_->stop();
    }
    tunnel.cancelHostOperations();
}

bool TSGateWayPacker::onTunnelThread() const {
    return processingIo_->get_executor().running_in_this_thread() ||
           receivingIo_->get_executor().running_in_this_thread();
}

void TSGateWayPacker::setLogPeer(const std::shared_ptr<PeerLogThrottle>& account) {
    account_ = account;
    peerLines_.setPeer(account);
    tunnel.setLogPeer(account);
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
    std::vector<std::uint32_t> calls;
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        if (pipeOpen_) calls.push_back(pipeCallId_);
        pipeOpen_ = false;
        // The gateway's end answers the calls still on their way too.
        if (result == E_PROXY_CONNECTIONABORTED) {
            calls.insert(calls.end(), setupCalls_.begin(), setupCalls_.end());
            setupCallsAnswered_.insert(setupCallsAnswered_.end(), setupCalls_.begin(), setupCalls_.end());
            setupCalls_.clear();
        }
    }
    if (calls.empty()) return;  // no pipe, or its final PDU went out already
    KWQ_LOG_PEER_LINE(*account_, INFO, logger(), "Ending the receive pipe with its final PDU, result " << result);
    // Pipe data still waiting is dropped: nothing follows the final PDU.
    transport_.closePipe();
    // Each call gets its final PDU whatever the write of another met; the
    // first failure is raised once all were tried.
    std::exception_ptr failed;
    for (const std::uint32_t callId : calls) {
        try {
            tsproxy::Bytes pdu;
            tsproxy::buildFinalPipePdu(pdu, callId, result);
            RPCRequest record;
            record.reserveResponse(static_cast<std::uint32_t>(pdu.size()));
            std::memcpy(record.response, pdu.data(), pdu.size());
            record.responseLength = static_cast<std::uint32_t>(pdu.size());
            transport_.writeFinalPipePacket(&record);
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

void TSGateWayPacker::endByGateway() {
    tunnel.tunnelInfo.statisticsRemoved = true;
    tunnel.endByGateway();
    removeTunnelEntries(tunnel.services(), tunnel.tunnelInfo);
    // The processing thread owns the host connection and the waiting call;
    // a request it runs now finds the tunnel ended. Posted also when the
    // final PDU cannot be written.
    struct Release {
        TSGateWayPacker& packer;
        ~Release() {
            packer.transport_.endGatewayEnd();
            boost::asio::post(*packer.processingIo_, [p = &packer] { p->releaseEndedTunnel(); });
        }
    };
    transport_.beginGatewayEnd();
    Release release{*this};
    finishReceivePipe(E_PROXY_CONNECTIONABORTED);
}

void TSGateWayPacker::releaseEndedTunnel() {
    tunnel.releaseHostConnection();
    if (pendingTunnelCallId != 0) answerPendingCall(nullptr, E_PROXY_CONNECTIONABORTED);
}

}  // namespace kwq
