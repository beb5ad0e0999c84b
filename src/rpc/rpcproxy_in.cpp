// The PDUs of the running IN channel (and of a recycled OUT channel), on the
// channel's strand: RTS PDUs are handled here, RPC PDUs pass the packet
// security and go to the processing thread. Nothing here waits for a peer
// or for the processing thread.
#include <boost/asio/post.hpp>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/logthrottle.h"
#include "rpc/rpcproxy.h"
#include "rpc/wire/rpcpdu.h"
#include "rpc/wire/rts.h"

namespace kwq {

namespace {

KWQ_LOGGER("RPCProxy")

// Status of a fault for a PDU that failed the packet security.
constexpr std::uint32_t kAccessDenied = 5;
// nca_s_proto_error (C706 appendix E): fragments of a request against the
// rules of C706 12.6.4.9 (or beyond what the gateway joins).
constexpr std::uint32_t kProtocolError = 0x1C01000B;

// What a request handed to the processing thread takes in the gateway
// besides its two buffers: its record, the call queued for it on the
// processing thread with the holder it carries, and the heap's own
// bookkeeping of each block (measured with the release build, see the
// README).
constexpr std::uint32_t kHeldRequestOverhead = 320;
// A held request's buffers keep at most this much beyond its PDU (a record
// from the pool may come with the buffers of a larger PDU or answer).
constexpr std::uint32_t kHeldRequestSlack = 256;

std::uint32_t heldMemoryOf(RPCRequest& request) {
    request.trim(kHeldRequestSlack);
    return kHeldRequestOverhead + request.bufferBytes();
}

// A 56-byte PDU shaped like a flow-control acknowledgement (flags 0x0002,
// two commands, a Destination first) that is not one for the gateway.
bool isOtherFlowControlAck(const std::uint8_t* pdu, std::size_t length) {
    rts::Header header;
    if (length != 56 || !rts::readHeader(pdu, length, header)) return false;
    if (header.flags != rts::RTS_FLAG_OTHER_CMD || header.numberOfCommands != 2) return false;
    ByteReader reader(pdu, length);
    std::uint32_t type = 0;
    return reader.seek(rts::kHeaderLength) && reader.readU32(type, !header.swap) && type == rts::Destination;
}

}  // namespace

void RpcProxy::handleInChannelPdu(RequestHandle& delivered) {
    RequestHandle request = std::move(delivered);
    const std::size_t length = request->pduLength;
    if (length > 2 && request->pdu[2] != rts::kPtypeRts)
        handleRpcPdu(std::move(request));
    else
        handleRtsPdu(std::move(request));
}

// RTS PDUs neither count against the receive window nor pass the security;
// the same record takes the next PDU.
void RpcProxy::handleRtsPdu(RequestHandle request) {
    const std::uint8_t* pdu = request->pdu;
    const std::size_t length = request->pduLength;
    std::uint32_t interval = 0, bytesReceived = 0, availableWindow = 0;
    Cookie channelCookie{};
    if (rts::isClientKeepAlive(pdu, length, interval)) {
        KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(),
                          "Client Keep Alive Packet with interval " << interval << " received.");
    } else if (rts::isPing(pdu, length)) {
        KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "Ping PDU received.");
    } else if (rts::isInR1A5(pdu, length)) {
        // The next PDU comes on the new IN channel (or, without a
        // successor, on this one).
        const auto next = switchInChannel();
        if (next && !closing.load()) next->readRpcRequest(std::move(request));
        return;
    } else if (rts::isFlowControlAckWithDestination(pdu, length, bytesReceived, availableWindow, &channelCookie)) {
        onFlowControlAck(channelCookie, bytesReceived, availableWindow);
    } else if (isOtherFlowControlAck(pdu, length)) {
        KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "received strange pdu");
    } else if (rts::isOutR1A7(pdu, length, outChannelState() == ChannelState::Recycling)) {
        switchOutChannel();
    } else {
        KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "Unkown packet received");
    }
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    readInChannel(std::move(request));
}

// The client acknowledged what it received on the OUT channel: its window
// is what it announced minus what was written since (modulo 2^32), less
// the room writers took and have not written yet. An acknowledgement of
// another channel (a late one of a channel a recycling replaced) counts
// bytes of that channel: it is ignored.
void RpcProxy::onFlowControlAck(const Cookie& channelCookie, std::uint32_t bytesReceived,
                                std::uint32_t availableWindow) {
    std::lock_guard<std::mutex> lock(flowMutex);
    const auto acknowledged = outWindow_.acknowledge(channelCookie, bytesReceived, availableWindow);
    if (!acknowledged.taken) {
        KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(),
                          "FlowControlAck for another OUT channel than the current one ignored");
        return;
    }
    carryOut(acknowledged.wake);
}

void RpcProxy::handleRpcPdu(RequestHandle request) {
    const std::uint32_t n = request->pduLength;
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        inWindow_.received(n);
        flow_.totalBytesReceived += n;
    }
    rpcpdu::Header header;
    if (rpcpdu::readHeader(request->pdu, n, header) != rpcpdu::PduError::None) {
        // A PDU shorter than its header cannot come from the framing; refuse.
        postCloseVirtualConnection();
        return;
    }

    // The packet security (inbound) decides whether the PDU goes on. It
    // takes no channel lock: answers go on being protected and queued
    // while a request is checked.
    std::int32_t status = 0;
    const bool passOn = inboundSecurity(*request, status);
    if (status != 0) {
        dropJoining();  // nothing of a call that fails the security is kept
        sendFault(kAccessDenied, header.callId);
        postCloseVirtualConnection();
        passRequest(std::move(request));  // the IN channel is not read again
        return;
    }

    std::uint32_t fromKept = 0;
    const Joining joining = passOn && header.ptype == rpcpdu::kPtypeRequest
                                ? joinFragments(*request, header.callId, fromKept)
                                : Joining::Dispatch;
    if (joining == Joining::Refused) {
        passRequest(std::move(request));  // the IN channel is not read again
        return;
    }
    if (!passOn || joining == Joining::Kept) {
        // Kept by the security (an auth3): answered by nobody, its bytes
        // open the window at once. A fragment kept until its call is whole
        // opens the window at once too (a request longer than the window
        // goes on arriving), but stays counted as held memory: too much of
        // it held stops the reading like unanswered requests do. The record
        // takes the next PDU.
        rpcpdu::InWindow::Decision decision;
        {
            std::lock_guard<std::mutex> lock(flowMutex);
            decision = passOn ? inWindow_.keep(n) : inWindow_.pass(n);
        }
        if (!passOn) KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "No passon");
        carryOut(decision);
        if (decision.pause) {
            KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(),
                              "IN channel paused: the client sent more than the gateway holds unanswered");
            armPauseDeadline();
            giveBack(std::move(request));
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        readInChannel(std::move(request));
        return;
    }

    bool pause = false;
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        // Held until answered: a request joined from fragments at all its
        // fragments' bytes. A client that sends more than our window before
        // we answered is not read on until the answers catch up.
        // A request is counted at the memory it takes toward the limit of
        // what one IN channel may make the gateway hold, however tiny it is.
        request->heldMemory = heldMemoryOf(*request);
        pause = inWindow_.hold(request->receivedLength(), fromKept, request->heldMemory);
    }
    if (header.ptype == rpcpdu::kPtypeRequest && !packer_.requestArrives(*request)) {
        // The channels close: the call is not taken in, and the IN channel
        // is not read again.
        giveBack(std::move(request));
        return;
    }
    // The handler is copyable, as the I/O service wants: the request rides
    // in a shared handle and is freed with the handler when it never runs.
    boost::asio::post(*processingIo_, [this, held = std::make_shared<RequestHandle>(std::move(request))] {
        try {
            dispatchPdu(std::move(*held));
        } catch (const std::exception& e) {
            const std::string text = toUtf8(exceptionText(e));
            KWQ_LOG_PEER_LINE_FOR(*account_, text, ERROR, logger(), "dispatchPdu: " << text << ". Closing connection.");
            postCloseVirtualConnection();
        }
    });
    if (pause) {
        KWQ_LOG_PEER_LINE(peerLines_, DEBUG, logger(),
                          "IN channel paused: the client sent more than the receive window unanswered");
        armPauseDeadline();
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    readInChannel(takeRequest());
}

RpcProxy::Joining RpcProxy::joinFragments(RPCRequest& request, std::uint32_t callId, std::uint32_t& fromKept) {
    const std::uint32_t n = request.pduLength;
    const std::size_t kept = assembly_.keptLength();
    switch (assembly_.add(request.pdu, n)) {
        case rpcpdu::RequestAssembly::Step::Whole: return Joining::Dispatch;
        case rpcpdu::RequestAssembly::Step::Pending: return Joining::Kept;
        case rpcpdu::RequestAssembly::Step::Joined: {
            const std::vector<std::uint8_t> joined = assembly_.takeJoined();
            const auto length = static_cast<std::uint32_t>(assembly_.joinedLength());
            request.reservePdu(static_cast<std::uint32_t>(joined.size()));
            std::memcpy(request.pdu, joined.data(), joined.size());
            // Held at the bytes of all its fragments, of which the earlier
            // ones were kept until now.
            request.windowLength = length;
            fromKept = length - n;
            return Joining::Dispatch;
        }
        case rpcpdu::RequestAssembly::Step::Refused: break;
    }
    {
        // The refusal dropped every call being joined.
        std::lock_guard<std::mutex> lock(flowMutex);
        (void)inWindow_.dropKept(kept);
    }
    KWQ_LOG_PEER_LINE(*account_, ERROR, logger(),
                      "Request refused: " << rpcpdu::refusalText(assembly_.refusal()) << ". Closing connection.");
    sendFault(kProtocolError, callId);
    postCloseVirtualConnection();
    return Joining::Refused;
}

// The connection ends: nothing is read again, whatever the window decides.
void RpcProxy::dropJoining() {
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        (void)inWindow_.dropKept(assembly_.keptLength());
    }
    assembly_.clear();
}

void RpcProxy::resumeInChannel() {
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        ++pauses_;  // the deadline of the pause before is void
        if (pauseDeadline_) pauseDeadline_->cancel();
    }
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    if (inChannel_.state == ChannelState::None) return;
    readInChannel(takeRequest());
}

// A client that sent beyond the window may wait for answers the gateway
// holds for it, but not for ever: a paused IN channel is read again (an
// answer went, or began to wait for the client's window) or the virtual
// connection ends, within the pause limit. A client that keeps to the
// window is paused only by a call longer than the window that waits for
// its answer: that wait is the processing of its calls, whose writes to
// the desktop host have a limit of their own (a host that takes nothing
// for it ends the tunnel), so the pause limit only says so and ends nothing.
void RpcProxy::armPauseDeadline() {
    const auto limit = registry_.inChannelPauseLimit();
    const std::weak_ptr<void> owner = this->owner();
    std::lock_guard<std::mutex> lock(flowMutex);
    const std::uint64_t pause = ++pauses_;
    if (pauseDeadline_) pauseDeadline_->cancel();
    pauseDeadline_ = std::make_shared<boost::asio::steady_timer>(registry_.registryExecutor(), limit);
    pauseDeadline_->async_wait([this, owner, pause, limit](const boost::system::error_code& ec) {
        if (ec) return;
        const auto alive = owner.lock();
        if (!alive) return;
        bool beyondWindow = false;
        {
            std::lock_guard<std::mutex> flow(flowMutex);
            if (pauses_ != pause || !inWindow_.paused()) return;
            beyondWindow = inWindow_.sentBeyondWindow();
        }
        if (closing.load()) return;
        if (!beyondWindow) {
            KWQ_LOG_PEER_LINE(*account_, WARN, logger(),
                              "The IN channel stayed paused for "
                                  << limit.count()
                                  << " ms: the client kept to the receive window; its calls wait for "
                                     "the desktop host, which takes their bytes slowly. The channel is "
                                     "read again once they are answered.");
            return;
        }
        KWQ_LOG_PEER_LINE(*account_, ERROR, logger(),
                          "The IN channel stayed paused for " << limit.count()
                              << " ms: the client sent beyond the receive window and takes no answer. "
                                 "Closing connection.");
        postCloseVirtualConnection();
    });
}

// A PDU of an OUT channel that replaced another: it is read for as long as
// it lives, and what comes on it but the PDUs of its recycling is dropped.
void RpcProxy::handleOutChannelPdu(RequestHandle& delivered) {
    RequestHandle request = std::move(delivered);
    const std::uint8_t* pdu = request->pdu;
    const std::size_t length = request->pduLength;
    const bool recycling = outChannelState() == ChannelState::Recycling;
    std::uint32_t interval = 0;
    if (length > 2 && pdu[2] != rts::kPtypeRts) {
        KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "unhandled RPC OUT Packet");
    } else if (rts::isClientKeepAlive(pdu, length, interval)) {
        KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(),
                          "Client Keep Alive Packet with interval " << interval << " received.");
    } else if (rts::isPing(pdu, length)) {
        KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "Ping PDU received.");
    } else if (rts::isOutR1A11(pdu, length, recycling)) {
        LOG4CPLUS_INFO(logger(), "OUT_R1/A11 received, Channel receicling complete!");
        completeOutChannelRecycling();
    } else if (rts::isOutR2C1(pdu, length, recycling)) {
        LOG4CPLUS_INFO(logger(), "OUT_R2/C1 received...");
        completeOutChannelRecycling();
    } else {
        KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "unhandled RPC OUT Packet");
    }
    const auto current = outChannelConnection();
    if (current && !closing.load()) current->readRpcRequest(std::move(request));
}

}  // namespace kwq
