// The PDUs of the running IN channel (and of a recycled OUT channel), on the
// channel's strand: RTS PDUs are handled here, RPC PDUs pass the packet
// security and go to the processing thread. Nothing here waits for a peer
// or for the processing thread.
#include <boost/asio/post.hpp>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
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
        LOG4CPLUS_TRACE(logger(), "Client Keep Alive Packet with interval " << interval << " received.");
    } else if (rts::isPing(pdu, length)) {
        LOG4CPLUS_TRACE(logger(), "Ping PDU received.");
    } else if (rts::isInR1A5(pdu, length)) {
        // The next PDU comes on the new IN channel (or, without a
        // successor, on this one).
        const auto next = switchInChannel();
        if (next && !closing.load()) next->readRpcRequest(std::move(request));
        return;
    } else if (rts::isFlowControlAckWithDestination(pdu, length, bytesReceived, availableWindow, &channelCookie)) {
        onFlowControlAck(channelCookie, bytesReceived, availableWindow);
    } else if (isOtherFlowControlAck(pdu, length)) {
        LOG4CPLUS_FATAL(logger(), "received strange pdu");
    } else if (rts::isOutR1A7(pdu, length, outChannelState() == ChannelState::Recycling)) {
        switchOutChannel();
    } else {
        LOG4CPLUS_FATAL(logger(), "Unkown packet received");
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
        LOG4CPLUS_DEBUG(logger(), "FlowControlAck for another OUT channel than the current one ignored");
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
        if (!passOn) LOG4CPLUS_TRACE(logger(), "No passon");
        carryOut(decision);
        if (decision.pause) {
            LOG4CPLUS_DEBUG(logger(), "IN channel paused: the client sent more than the gateway holds unanswered");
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
        pause = inWindow_.hold(request->receivedLength(), fromKept);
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
            LOG4CPLUS_ERROR(logger(), "dispatchPdu: " << toUtf8(exceptionText(e)) << ". Closing connection.");
            postCloseVirtualConnection();
        }
    });
    if (pause) {
        LOG4CPLUS_DEBUG(logger(), "IN channel paused: the client sent more than the receive window unanswered");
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
    LOG4CPLUS_ERROR(logger(), "Request refused: " << rpcpdu::refusalText(assembly_.refusal())
                                                  << ". Closing connection.");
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
    std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
    if (inChannel_.state == ChannelState::None) return;
    readInChannel(takeRequest());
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
        LOG4CPLUS_FATAL(logger(), "unhandled RPC OUT Packet");
    } else if (rts::isClientKeepAlive(pdu, length, interval)) {
        LOG4CPLUS_TRACE(logger(), "Client Keep Alive Packet with interval " << interval << " received.");
    } else if (rts::isPing(pdu, length)) {
        LOG4CPLUS_TRACE(logger(), "Ping PDU received.");
    } else if (rts::isOutR1A11(pdu, length, recycling)) {
        LOG4CPLUS_INFO(logger(), "OUT_R1/A11 received, Channel receicling complete!");
        completeOutChannelRecycling();
    } else if (rts::isOutR2C1(pdu, length, recycling)) {
        LOG4CPLUS_INFO(logger(), "OUT_R2/C1 received...");
        completeOutChannelRecycling();
    } else {
        LOG4CPLUS_FATAL(logger(), "unhandled RPC OUT Packet");
    }
    const auto current = outChannelConnection();
    if (current && !closing.load()) current->readRpcRequest(std::move(request));
}

}  // namespace kwq
