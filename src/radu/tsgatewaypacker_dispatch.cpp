// The TsProxy request dispatcher: one request PDU at a time on the
// processing thread, decoded by its opnum (MS-TSGU 3.1.4), run on the tunnel
// and answered in the request's own response buffer.
#include <boost/signals2/slot.hpp>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/logthrottle.h"
#include "radu/tsgatewaypacker.h"
#include "radu/wire/operations.h"
#include "radu/wire/sendtoserver.h"

namespace kwq {

namespace {

KWQ_LOGGER("RPCProxy")

// nca_s_op_rng_error (C706 appendix E): an operation the interface does not
// have.
constexpr std::uint32_t kUnknownOperation = 0x1C010002;
// The fault of a SetupReceivePipe that fails (MS-TSGU).
constexpr std::uint32_t kReceivePipeFailed = 23005;
// What a MakeTunnelCall returns when its answer comes later.
constexpr std::uint32_t kNoAnswerNow = 232;
// TsProxyMakeTunnelCall: a cancel, and what the call it cancels answers.
constexpr std::uint32_t kCancelMessageRequest = 2;
constexpr std::uint32_t kOperationAborted = 995;  // ERROR_OPERATION_ABORTED
// Any value serves as the channel id of a CreateChannel answer.
constexpr std::uint32_t kChannelId = 1;

// In the byte order the data representation declares.
std::uint32_t callIdOf(const RPCRequest* request) {
    if (request->pduLength < 16) return 0;
    ByteReader reader(request->pdu, request->pduLength);
    std::uint32_t callId = 0;
    reader.seek(12);
    reader.readU32(callId, (request->pdu[4] & 0xF0) != 0);
    return callId;
}

}  // namespace

void TSGateWayPacker::putAnswer(RPCRequest* request, const tsproxy::Bytes& pdu) {
    request->reserveResponse(static_cast<std::uint32_t>(pdu.size()));
    std::memcpy(request->response, pdu.data(), pdu.size());
    request->responseLength = static_cast<std::uint32_t>(pdu.size());
}

bool TSGateWayPacker::refuse(const char* text, const std::string& reason, std::uint32_t callId) {
    KWQ_LOG_PEER_LINE_FOR(peerLines_, std::string(text) + " (" + reason + ")", ERROR, logger(),
                          text << " (" << reason << ")");
    transport_.sendFault(E_PROXY_INTERNALERROR, callId);
    return false;
}

void TSGateWayPacker::processRequest(RequestHandle held) {
    RPCRequest* const request = held.get();
    try {
        tsproxy::RequestPdu pdu;
        const auto parsed = tsproxy::parseRequestPdu(request->pdu, request->pduLength, pdu);
        if (!parsed) {
            refuse("A request that cannot be read", parsed.error(), callIdOf(request));
            transport_.releaseRequest(std::move(held));
            return;
        }
        if (pdu.allocHint != pdu.stubLength)
            KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(), "AllocHint differs from revers calculated AllocHint. Received AllocHint was "
                                          << pdu.allocHint << " calculated AllocHint was " << pdu.stubLength
                                          << ". Using calculated AllocHint.");
        bool answered = false;
        switch (static_cast<tsproxy::Opnum>(pdu.opnum)) {
            case tsproxy::Opnum::CreateTunnel: answered = handleCreateTunnel(request, pdu); break;
            case tsproxy::Opnum::AuthorizeTunnel: answered = handleAuthorizeTunnel(request, pdu); break;
            case tsproxy::Opnum::MakeTunnelCall: answered = handleMakeTunnelCall(request, pdu); break;
            case tsproxy::Opnum::CreateChannel: answered = handleCreateChannel(request, pdu); break;
            case tsproxy::Opnum::CloseChannel: answered = handleCloseChannel(request, pdu); break;
            case tsproxy::Opnum::CloseTunnel: answered = handleCloseTunnel(request, pdu); break;
            case tsproxy::Opnum::SetupReceivePipe: answered = handleSetupReceivePipe(request, pdu); break;
            case tsproxy::Opnum::SendToServer: answered = handleSendToServer(request, pdu); break;
            default:
                KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "UNKOWN callNR");
                transport_.sendFault(kUnknownOperation, pdu.callId);
                break;
        }
        if (!answered) {
            transport_.releaseRequest(std::move(held));
            return;
        }
        const auto opnum = static_cast<tsproxy::Opnum>(pdu.opnum);
        // The receive pipe's final PDU comes before the CloseChannel answer.
        if (opnum == tsproxy::Opnum::CloseChannel) finishReceivePipe(1226);
        transport_.writeResponsePacket(std::move(held));
        if (opnum == tsproxy::Opnum::CloseChannel || opnum == tsproxy::Opnum::CloseTunnel) stopReceiving();
        if (opnum == tsproxy::Opnum::CloseTunnel) {
            // The connection ends after the answer; this thread stops once
            // the handler returns.
            transport_.closeChannels();
            processingIo_->stop();
        }
    } catch (const std::exception& e) {
        const std::string text = toUtf8(exceptionText(e));
        KWQ_LOG_PEER_LINE_FOR(*account_, text, ERROR, logger(),
                              "processRequest: There was and exception. Closing thread. (" << text << ")");
        transport_.postCloseVirtualConnection();
    }
}

bool TSGateWayPacker::handleCreateTunnel(RPCRequest* request, const tsproxy::RequestPdu& pdu) {
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "unpacking a CreateTunne call");
    tsproxy::CreateTunnelRequest in;
    if (const auto decoded = tsproxy::decodeCreateTunnel(pdu, in); !decoded)
        return refuse("Exception while calling TSG_PACKET_Decode in function handleCreateTunnel!", decoded.error(),
                      pdu.callId);
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "calling CreateTunnel");
    std::optional<tsproxy::TsgPacket> response;
    tsproxy::ContextHandle handle{};
    std::uint32_t tunnelId = 0;
    const std::uint32_t result = tunnel.CreateTunnel(in.packet, response, handle, tunnelId);
    tsproxy::Bytes answer;
    if (const auto built = tsproxy::buildCreateTunnelAnswer(answer, pdu.callId, response ? &*response : nullptr,
                                                            handle, tunnelId, result);
        !built)
        return refuse("Exception while calling paraset1_Encode in function handleCreateTunnel!", built.error(),
                      pdu.callId);
    putAnswer(request, answer);
    return true;
}

bool TSGateWayPacker::handleAuthorizeTunnel(RPCRequest* request, const tsproxy::RequestPdu& pdu) {
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "unpacking a authorize Tunnel call");
    tsproxy::AuthorizeTunnelRequest in;
    if (const auto decoded = tsproxy::decodeAuthorizeTunnel(pdu, in); !decoded)
        return refuse("Exception while calling TSG_PACKET_Decode in function handleAuthorizeTunnel!", decoded.error(),
                      pdu.callId);
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "calling AuthorizeTunnel");
    std::optional<tsproxy::TsgPacket> response;
    const std::uint32_t result = tunnel.AuthorizeTunnel(in.packet, response);
    tsproxy::Bytes answer;
    if (const auto built = tsproxy::buildPacketAnswer(answer, pdu.callId, response ? &*response : nullptr, result);
        !built)
        return refuse("Exception while calling paraset2_Encode in function handleAuthorizeTunnel!", built.error(),
                      pdu.callId);
    putAnswer(request, answer);
    return true;
}

bool TSGateWayPacker::handleMakeTunnelCall(RPCRequest* request, const tsproxy::RequestPdu& pdu) {
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "unpacking a makeTunnel call");
    tsproxy::MakeTunnelCallRequest in;
    if (const auto decoded = tsproxy::decodeMakeTunnelCall(pdu, in); !decoded)
        return refuse("Exception while calling TSG_PACKET_Decode in function handleMakeTunnelCall!", decoded.error(),
                      pdu.callId);
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "calling MakeTunnel");
    std::optional<tsproxy::TsgPacket> response;
    std::uint32_t result = 0;
    if (in.procId != kCancelMessageRequest && pendingTunnelCallId != 0) {
        // One call waits for a message at a time; the one that waits keeps
        // its place, this one is refused at once.
        KWQ_LOG_PEER_LINE(peerLines_, WARN, logger(), "A MakeTunnelCall while call " << pendingTunnelCallId
                                                                 << " waits for a message is refused");
        result = ERROR_ACCESS_DENIED_RESULT;
    } else {
        result = tunnel.ProxyMakeTunnelCall(in.procId, response);
    }
    if (in.procId == kCancelMessageRequest && result == kNoAnswerNow) {
        // The cancel completes the call it cancels and itself (MS-TSGU).
        if (pendingTunnelCallId != 0) answerPendingCall(nullptr, kOperationAborted);
        result = 0;
    } else if (result == kNoAnswerNow) {
        // Only a call that decoded waits for a message, and only one.
        pendingTunnelCallId = pdu.callId;
        return false;
    }
    tsproxy::Bytes answer;
    if (const auto built = tsproxy::buildPacketAnswer(answer, pdu.callId, response ? &*response : nullptr, result);
        !built)
        return refuse("Exception while calling paraset2_Encode in function handleMakeTunnelCall!", built.error(),
                      pdu.callId);
    putAnswer(request, answer);
    return true;
}

void TSGateWayPacker::sendAdminMessage() {
    LOG4CPLUS_TRACE(logger(), "sending an admin message");
    if (pendingTunnelCallId == 0) return;
    std::optional<tsproxy::TsgPacket> message;
    if (tunnel.GetAdminMessage(message) != 0 || !message) return;
    answerPendingCall(&*message, 0);
}

// The answer of a call that waited: a normal response, within the client's
// window; the call is answered once.
void TSGateWayPacker::answerPendingCall(const tsproxy::TsgPacket* packet, std::uint32_t result) {
    const std::uint32_t callId = pendingTunnelCallId;
    pendingTunnelCallId = 0;
    tsproxy::Bytes answer;
    if (const auto built = tsproxy::buildPacketAnswer(answer, callId, packet, result); !built) {
        refuse("Exception while calling paraset2_Encode in function sendAdminMessage!", built.error(), callId);
        return;
    }
    RPCRequest record;  // not from the pool: its handle leaves it to this function
    putAnswer(&record, answer);
    transport_.writeResponsePacket(RequestHandle(&record));
}

bool TSGateWayPacker::handleCreateChannel(RPCRequest* request, const tsproxy::RequestPdu& pdu) {
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "unpacking a create Channel call");
    tsproxy::CreateChannelRequest in;
    if (const auto decoded = tsproxy::decodeCreateChannel(pdu, in); !decoded)
        return refuse("Exception while calling TSENDPOINTINFO_Decode in function handleCreateChannel!",
                      decoded.error(), pdu.callId);
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "calling CreateChannel");
    const std::uint32_t result = tunnel.CreateChannel(in.endpoint);
    tsproxy::Bytes answer;
    // The tunnel's handle serves as the channel's.
    tsproxy::buildCreateChannelAnswer(answer, pdu.callId, in.tunnelContext, kChannelId, result);
    putAnswer(request, answer);
    return true;
}

bool TSGateWayPacker::handleCloseChannel(RPCRequest* request, const tsproxy::RequestPdu& pdu) {
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "unpacking a close Channel call");
    tsproxy::ContextHandle handle{};
    if (const auto decoded = tsproxy::decodeContextHandle(pdu, handle); !decoded)
        return refuse("A CloseChannel request that cannot be read", decoded.error(), pdu.callId);
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "CLOSE CHANNEL (callid=" << pdu.callId << " )");
    // A pipe writer waiting for the window gives up before anything waits
    // for it.
    transport_.closePipe();
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "calling ProxyCloseChannel");
    const std::uint32_t result = tunnel.ProxyCloseChannel();
    tsproxy::Bytes answer;
    tsproxy::buildCloseAnswer(answer, pdu.callId, handle, result);
    putAnswer(request, answer);
    if (result == 0) hostDataSlot_.disconnect();
    return true;
}

bool TSGateWayPacker::handleCloseTunnel(RPCRequest* request, const tsproxy::RequestPdu& pdu) {
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "unpacking a close tunnel call");
    tsproxy::ContextHandle handle{};
    if (const auto decoded = tsproxy::decodeContextHandle(pdu, handle); !decoded)
        return refuse("A CloseTunnel request that cannot be read", decoded.error(), pdu.callId);
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "close Tunnel (callid=" << pdu.callId << " )");
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "calling ProxyCloseTunnel");
    const std::uint32_t result = tunnel.ProxyCloseTunnel();
    tsproxy::Bytes answer;
    tsproxy::buildCloseAnswer(answer, pdu.callId, handle, result);
    putAnswer(request, answer);
    return true;
}

// Never answered itself: host data goes out as further responses of this
// call, the last one when the pipe ends.
//
// The gateway may end the tunnel (a disconnect, the stop) at any step. The
// call was noted when it arrived (requestArrives); whoever takes it out of
// that list under pipeMutex_ answers it: this handler with a fault or by
// opening the pipe (the tunnel's step to relaying and the pipe's opening
// are one step under the lock), or the gateway's end with the pipe's final
// PDU. A fault is queued under the lock, so that a close of the channels
// that follows finds it queued.
bool TSGateWayPacker::handleSetupReceivePipe(RPCRequest*, const tsproxy::RequestPdu& pdu) {
    KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "unpacking a setup recive pipe call");
    tsproxy::ContextHandle handle{};
    const auto decoded = tsproxy::decodeContextHandle(pdu, handle);
    pipeSetupStep(PipeSetupStep::Decoded);
    const auto refuseCall = [&](std::uint32_t status) {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        if (takeSetupCall(pdu.callId)) transport_.queueFault(status, pdu.callId);
        return false;
    };
    if (!decoded) {
        KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(), "A SetupReceivePipe request that cannot be read (" << decoded.error() << ")");
        return refuseCall(E_PROXY_INTERNALERROR);
    }
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        if (pipeOpen_) {
            // Host data would reach the client twice.
            KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(), "A second receive pipe while one runs is refused");
            if (takeSetupCall(pdu.callId)) transport_.queueFault(kReceivePipeFailed, pdu.callId);
            return false;
        }
    }
    // A receiving thread of an earlier pipe ends before this one starts.
    stopReceiving();
    pipeSetupStep(PipeSetupStep::EarlierReceiverJoined);
    {
        std::lock_guard<std::mutex> lock(pipeMutex_);
        if (!takeSetupCall(pdu.callId)) return false;  // the gateway's end answered it
        KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "calling SetupReceivePipe");
        const std::uint32_t result = tunnel.SetupReceivePipe();
        if (result != 0) {
            // A refused pipe is answered with its result as the fault's status.
            transport_.queueFault(result, pdu.callId);
            return false;
        }
        pipeOpen_ = true;
        pipeCallId_ = pdu.callId;
        firstPipePdu_ = true;
        transport_.openPipe();
    }
    pipeSetupStep(PipeSetupStep::StateMoved);
    pipeSetupStep(PipeSetupStep::PipeOpen);
    using Slot = boost::signals2::signal<void(const std::uint8_t*, std::size_t)>::slot_type;
    hostDataSlot_ = tunnel.hostDataReceived.connect(
        Slot(&TSGateWayPacker::handleRDPData, this, boost::placeholders::_1, boost::placeholders::_2));
    {
        // The connection's end that began meanwhile joins no thread started
        // after it looked: none starts (its final PDU answered the pipe).
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (threadsStopped_) return false;
        receivingIo_->restart();
        receivingThread_ = std::make_unique<boost::thread>([this] { runReceiving(); });
    }
    pipeSetupStep(PipeSetupStep::ReceiverStarted);
    return false;
}

bool TSGateWayPacker::handleSendToServer(RPCRequest* request, const tsproxy::RequestPdu& pdu) {
    tsproxy::SendToServerRequest in;
    if (const auto decoded = tsproxy::decodeSendToServer(pdu, in); !decoded)
        return refuse("A SendToServer request that cannot be read", decoded.error(), pdu.callId);
    const std::uint32_t result = tunnel.SendToServer(in);
    tsproxy::Bytes answer;
    tsproxy::buildResultAnswer(answer, pdu.callId, result);
    putAnswer(request, answer);
    return true;
}

}  // namespace kwq
