// RPC PDUs of the IN channel on the processing thread: requests go to the
// tunnel dispatcher, bind and alter context are answered here (C706 12.6,
// MS-RPCE 2.2.2), anything else is logged and dropped.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/logthrottle.h"
#include "rpc/rpcproxy.h"
#include "rpc/virtualconnection.h"
#include "rpc/wire/rpcpdu.h"

namespace kwq {

namespace {

KWQ_LOGGER("RPCProxy")

// nca_s_proto_error (C706 appendix E): a bind or alter context that cannot
// be read.
constexpr std::uint32_t kProtocolError = 0x1C01000B;

}  // namespace

// Routes on the packet type at byte 2 of the common header. A request goes to the packer, which
// takes over the record, and the time of the last request is noted. A bind or an alter context is
// checked, logged and answered here. Any other type is logged and released. Every path returns
// true.
bool RpcProxy::dispatchPdu(RequestHandle request) {
    const std::uint8_t type = request->pdu[2];
    switch (type) {
        case rpcpdu::kPtypeRequest:
            tunnelInfo->setLastRequestTime(boost::posix_time::second_clock::universal_time());
            packer_.processRequest(std::move(request));
            return true;
        case rpcpdu::kPtypeBind:
            checkPresentationContexts(*request);
            sendBindAck(std::move(request));
            KWQ_LOG_PEER_LINE(peerLines_, INFO, logger(), "Handled bind request");
            return true;
        case rpcpdu::kPtypeAlterContext:
            checkPresentationContexts(*request);
            sendAlterContextResponse(std::move(request));
            KWQ_LOG_PEER_LINE(peerLines_, INFO, logger(), "Handled alter context request");
            return true;
        default: break;
    }
    // Read as if it were an RTS PDU, for the log.
    ByteReader reader(request->pdu, request->pduLength);
    // Byte 4 is the first byte of the data representation. A high nibble of 0 means big-endian
    // integers, so the first command is read with the opposite of little-endian. The command count
    // at 18 is always read little-endian.
    const bool bigEndian = request->pduLength > 4 && (request->pdu[4] & 0xF0) == 0;
    std::uint16_t commands = 0;
    std::uint32_t firstCommand = 0;
    // A seek past the end leaves the value at 0. For example, a 16-byte PDU logs 0 commands and a
    // first command of 0.
    if (reader.seek(18)) reader.readU16LE(commands);
    if (reader.seek(20)) reader.readU32(firstCommand, !bigEndian);
    KWQ_LOG_PEER_LINE(peerLines_, WARN, logger(), "Unexpected packet type: " << static_cast<unsigned>(type)
                                                        << " frag length: " << request->pduLength
                                                        << " number of commands : " << commands);
    KWQ_LOG_PEER_LINE(peerLines_, FATAL, logger(), "First command is from type : " << firstCommand);
    // Nobody answers it: its bytes open the receive window again.
    releaseRequest(std::move(request));
    return true;
}

// Only logs and refuses nothing. An unreadable bind returns silently here, because sendBindAnswer
// refuses it with a fault. A context with another abstract syntax is logged as an error and
// skipped.
void RpcProxy::checkPresentationContexts(const RPCRequest& request) {
    rpcpdu::BindRequest bind;
    if (rpcpdu::readBind(request.pdu, request.pduLength, bind) != rpcpdu::PduError::None) return;
    for (const auto& context : bind.contexts) {
        if (context.abstractSyntax != rpcpdu::kTsProxySyntax) {
            KWQ_LOG_PEER_LINE(peerLines_, ERROR, logger(), "Wrong RPC Version received!");
            continue;
        }
        for (const auto& transfer : context.transferSyntaxes) {
            // Only NDR 2.0 transfer syntaxes that are not BTFN are traced. The version prints the
            // low 16 bits, then the high ones, so 0x00030001 logs as 1.3.
            if (rpcpdu::isBtfnSyntax(transfer) || transfer != rpcpdu::kNdr20Syntax) continue;
            KWQ_LOG_PEER_LINE(peerLines_, TRACE, logger(), "Rpc bind/alter Transfer syntax: "
                                          << toUtf8(guidToString(transfer.uuid.data())) << " with abstract Syntax :"
                                          << toUtf8(guidToString(context.abstractSyntax.uuid.data()))
                                          << " and Version numbers " << (context.abstractSyntax.version & 0xFFFF) << "."
                                          << (context.abstractSyntax.version >> 16));
        }
    }
}

void RpcProxy::sendBindAck(RequestHandle request) { sendBindAnswer(std::move(request), false); }

void RpcProxy::sendAlterContextResponse(RequestHandle request) { sendBindAnswer(std::move(request), true); }

// A bind gets a new association group of the process; an alter context
// names the group of this connection's bind. Every presentation context
// gets its own result. The answer goes out at once: it neither waits for
// the client's window nor takes from it.
void RpcProxy::sendBindAnswer(RequestHandle request, bool alter) {
    rpcpdu::BindRequest bind;
    const rpcpdu::PduError error = rpcpdu::readBind(request->pdu, request->pduLength, bind);
    // The header is read only for its call id, and its result is ignored. The fault is written and
    // waited for before the close is posted.
    if (error != rpcpdu::PduError::None) {
        rpcpdu::Header header;
        (void)rpcpdu::readHeader(request->pdu, request->pduLength, header);
        const char* const what = alter ? "Alter context" : "Bind";
        KWQ_LOG_PEER_LINE_FOR(*account_, std::string(what) + " " + rpcpdu::errorText(error), ERROR, logger(),
                              what << " refused: " << rpcpdu::errorText(error) << ". Closing connection.");
        sendFault(kProtocolError, header.callId);
        releaseRequest(std::move(request));
        postCloseVirtualConnection();
        return;
    }
    // Only a bind draws a new group. An alter context reuses the stored one, which is 0 when no
    // bind came before.
    if (!alter) assocGroupId_ = registry_.nextAssociationGroupId();
    // Each bind or alter context overwrites the client's fragment size, so the latest one wins.
    clientMaxRecvFrag_ = bind.maxRecvFrag;
    const auto answer = rpcpdu::answerBind(bind, assocGroupId_.load());
    const auto bytes = alter ? rpcpdu::writeAlterContextResp(answer) : rpcpdu::writeBindAck(answer);
    request->reserveResponse(static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(request->response, bytes.data(), bytes.size());
    request->responseLength = static_cast<std::uint32_t>(bytes.size());

    std::pair<HttpsConnection::Pointer, std::uint64_t> queued;
    std::size_t f = 0;
    {
        // Protection and queueing share outChannelMutex, so the order of the queue is the order of
        // the sequence numbers. `f` is read after protection because protecting changes the
        // fragment's length.
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        if (protectAnswer(*request)) {
            f = request->responseFragLength();
            queued = queueOnOutChannel(request->response, f);
        }
    }
    // The write is waited for outside the lock. It is counted outside the client's window, as the
    // answer never took room from it. A failed protection, queue or write ends the connection
    // unless the proxy is already closing.
    if (queued.first && queued.first->waitWritten(queued.second)) {
        std::lock_guard<std::mutex> lock(flowMutex);
        carryOut(outWindow_.writtenOutsideWindow(f));
        flow_.totalBytesSent += f;
    } else if (!closing.load()) {
        postCloseVirtualConnection();
    }
    // Runs on success and on failure alike: the bind's bytes reopen the receive window.
    releaseRequest(std::move(request));
}

// The fault is not passed through the packet security. The caller blocks until it is written. A
// null connection means nothing was queued, and the connection is not ended here.
void RpcProxy::sendFault(std::uint32_t status, std::uint32_t callId) {
    const auto fault = rpcpdu::writeFault(callId, status);
    std::pair<HttpsConnection::Pointer, std::uint64_t> queued;
    {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        queued = queueOnOutChannel(fault.data(), fault.size());
    }
    if (queued.first) queued.first->waitWritten(queued.second);
}

// Queues the fault and returns without waiting for the write; the result of the queueing is not
// checked.
void RpcProxy::queueFault(std::uint32_t status, std::uint32_t callId) {
    const auto fault = rpcpdu::writeFault(callId, status);
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    queueOnOutChannel(fault.data(), fault.size());
}

}  // namespace kwq
