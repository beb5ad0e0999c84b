// The send paths of a virtual connection's answers and receive-pipe data,
// and the flow control on both channels (MS-RPCH 3.2.2.4, 3.2.2.5): the
// client's receive window bounds what the gateway writes on the OUT
// channel, the gateway's own receive window bounds what the client sends on
// the IN channel.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "common/log.h"
#include "rpc/rpcproxy.h"
#include "rpc/wire/rpcpdu.h"
#include "rpc/wire/rts.h"

namespace kwq {

namespace {

KWQ_LOGGER("RPCProxy")

// The header of a response the gateway wrote itself (in its own byte
// order, little-endian), to write again for a fragment or a piece of it.
rpcpdu::ResponseHeader ownResponseHeader(const std::uint8_t* pdu) {
    rpcpdu::ResponseHeader header;
    header.pfcFlags = pdu[3];
    header.authLength = static_cast<std::uint16_t>(pdu[10] | pdu[11] << 8);
    header.callId = static_cast<std::uint32_t>(pdu[12] | pdu[13] << 8 | pdu[14] << 16) |
                    static_cast<std::uint32_t>(pdu[15]) << 24;
    header.contextId = static_cast<std::uint16_t>(pdu[20] | pdu[21] << 8);
    return header;
}

}  // namespace

// ---- writing on the OUT channel ----------------------------------------------------

std::pair<HttpsConnection::Pointer, std::uint64_t> RpcProxy::queueOnOutChannel(const std::uint8_t* data,
                                                                               std::size_t n) {
    const auto& connection = outChannel_.connection;
    if (!connection) return {nullptr, 0};
    const std::uint64_t ticket = connection->queueWrite(data, n);
    if (ticket == 0) return {nullptr, 0};
    return {connection, ticket};
}

// The bytes an answer takes on the wire, protected and split into the
// fragments the client can take.
namespace {

// An answer's length: its frag_length, or the bytes built for it when it is
// too long for one PDU (frag_length 0, to be sent in fragments).
std::size_t answerLength(const RPCRequest* request) {
    const std::size_t f = request->responseFragLength();
    return f != 0 ? f : request->responseLength;
}

}  // namespace

// The fragment size answers are cut to: the client's receive fragment size
// from its bind, at most what frag_length can say, and no longer than the
// client's window surely takes (rpc/wire/outwindow.h). A writer that takes
// room reads it once, and takes its room only while it still holds
// (OutWindow::take); every PDU of the write is cut at it.
std::uint16_t RpcProxy::fragmentLimit() {
    std::lock_guard<std::mutex> lock(flowMutex);
    return outWindow_.fragmentLimit(clientMaxRecvFrag_.load());
}

std::size_t RpcProxy::wireLength(RPCRequest* request, std::uint16_t maxFrag) {
    const std::size_t f = answerLength(request);
    if (protectedLength(f) <= maxFrag || f < rpcpdu::kResponseHeaderLength) return protectedLength(f);
    std::vector<rpcpdu::Fragment> fragments;
    if (rpcpdu::planFragments(f - rpcpdu::kResponseHeaderLength, maxFrag, fragmentRoom(), fragments) !=
        rpcpdu::PduError::None)
        return protectedLength(f);
    std::size_t total = 0;
    for (const auto& fragment : fragments) total += fragment.fragLength;
    return total;
}

// Queues the answer PDU in the record's response buffer; one longer than
// the client's receive fragment size goes out as several fragments, each
// protected on its own, cut at `maxFrag`. Held: sendMutex. The bytes queued
// and the ticket of the last of them; nothing queued when protecting or
// queueing failed.
RpcProxy::QueuedAnswer RpcProxy::queueAnswer(RPCRequest* request, std::uint16_t maxFrag) {
    const std::size_t f = answerLength(request);
    QueuedAnswer queued;
    if (f < rpcpdu::kResponseHeaderLength || protectedLength(f) <= maxFrag) {
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        if (!queueProtected(*request, queued)) return {};
    } else {
        const std::uint8_t* pdu = request->response;
        rpcpdu::ResponseHeader header = ownResponseHeader(pdu);
        header.authLength = 0;  // set by the security step of each fragment
        const std::uint8_t originalFlags = header.pfcFlags;
        std::vector<rpcpdu::Fragment> fragments;
        if (rpcpdu::planFragments(f - rpcpdu::kResponseHeaderLength, maxFrag, fragmentRoom(), fragments) !=
            rpcpdu::PduError::None)
            return {};
        std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            const auto& fragment = fragments[i];
            header.pfcFlags = static_cast<std::uint8_t>((i == 0 ? originalFlags & rpcpdu::PFC_FIRST_FRAG : 0) |
                                                        (i + 1 == fragments.size() ? originalFlags & rpcpdu::PFC_LAST_FRAG
                                                                                   : 0));
            header.allocHint = fragment.allocHint;
            header.fragLength = static_cast<std::uint16_t>(rpcpdu::kResponseHeaderLength + fragment.length);
            const auto head = rpcpdu::writeResponseHeader(header);
            fragmentRecord_.reserveResponse(header.fragLength);
            std::memcpy(fragmentRecord_.response, head.data(), head.size());
            std::memcpy(fragmentRecord_.response + head.size(), pdu + rpcpdu::kResponseHeaderLength + fragment.offset,
                        fragment.length);
            fragmentRecord_.responseLength = header.fragLength;
            if (!queueProtected(fragmentRecord_, queued)) return {};
        }
    }
    return queued;
}

bool RpcProxy::queueProtected(RPCRequest& record, QueuedAnswer& queued) {
    if (!protectAnswer(record)) return false;
    const std::size_t n = record.responseFragLength();
    std::tie(queued.connection, queued.ticket) = queueOnOutChannel(record.response, n);
    if (!queued.connection) return false;
    queued.bytes += n;
    return true;
}

void RpcProxy::writeRDPReplyPacket(RPCRequest& record, std::size_t windowTaken, Reply kind, std::uint16_t cutAt) {
    RPCRequest* const request = &record;
    // After a failed recycling nothing more goes out on the channel the
    // client did not replace (OUT_R1/A1 went out on it): a writer learns it
    // by the exception; the pipe's final PDU, written by the connection's
    // end, is left out quietly, also when the recycling failed after
    // writeFinalPipePacket looked.
    const auto refuseForFailedRecycling = [&] {
        giveBackRoom(windowTaken);
        if (kind == Reply::FinalPipe) return;
        throw OutChannelRecycleException(L"OutChannelRecycling failed!", KWQ_WIDEN(__FILE__),
                                         L"RpcProxy::writeRDPReplyPacket", 1167);
    };
    if (recycleFailed.load()) return refuseForFailedRecycling();
    QueuedAnswer queued;
    std::size_t written = 0;
    {
        std::lock_guard<std::recursive_mutex> send(sendMutex);
        // The recycling failed while this writer waited for sendMutex.
        if (recycleFailed.load()) return refuseForFailedRecycling();
        if (kind == Reply::PipeData) {
            // The pipe closed while this writer waited for sendMutex: its
            // final PDU may be out already, and nothing follows it. The
            // room it took may let another writer go.
            std::lock_guard<std::mutex> lock(flowMutex);
            if (!pipeOpen_) {
                carryOut(outWindow_.giveBack(windowTaken));
                return;
            }
        }
        queued = queueAnswer(request, cutAt != 0 ? cutAt : fragmentLimit());
        written = queued.bytes;
        bool recycle = false;
        {
            // The room the writer took becomes the bytes it queued (none
            // when nothing could be queued: the connection ends then).
            std::lock_guard<std::mutex> lock(flowMutex);
            carryOut(outWindow_.written(written, windowTaken));
            flow_.totalBytesSent += written;
            // The pipe's final PDU comes from the gateway's own end of the
            // tunnel, which waits for no client: it starts no recycling.
            recycle = kind != Reply::FinalPipe && written > 0 &&
                      outWindow_.bytesWritten() > registry_.outChannelRecycleThreshold();
        }
        if (recycle && outChannelState() == ChannelState::Started) recycleOutChannelFromWriter();
    }
    // The writer waits for its bytes to go out without holding sendMutex:
    // the queue keeps the order, and a peer that reads slowly holds up only
    // this writer. Answers and pipe data within the client's window wait
    // only for the queue to shrink (a failed write ends the connection and
    // shows at the next write); the pipe's final PDU is only queued.
    if (written > 0 && kind != Reply::FinalPipe) {
        const bool out = windowTaken > 0 ? queued.connection->waitQueueBelow(queued.ticket, kWriteAhead)
                                         : queued.connection->waitWritten(queued.ticket);
        if (!out) written = 0;
    }
    if (written == 0 && !closing.load()) {
        // Counted as sent it would leave the client waiting for it.
        KWQ_LOG_PEER_LINE(*account_, ERROR, logger(),
                          "An answer could not be written on the OUT channel. Closing the connection.");
        postCloseVirtualConnection();
    }
}

void RpcProxy::writeResponsePacket(RequestHandle request) {
    if (closing.load() || recycleFailed.load()) {
        giveBack(std::move(request));
        return;
    }
    const std::uint32_t n = request->receivedLength();
    const std::uint32_t memory = request->heldMemory;
    std::uint16_t cutAt = fragmentLimit();
    std::size_t need = wireLength(request.get(), cutAt);
    {
        // The window test, the test of the limit the answer is cut at and
        // the taking are one step.
        std::unique_lock<std::mutex> lock(flowMutex);
        bool waited = false;
        using Take = rpcpdu::OutWindow::Take;
        Take taken = Take::NoRoom;
        while (!closing.load() && !recycleFailed.load() &&
               (taken = outWindow_.take(need, clientMaxRecvFrag_.load(), cutAt)) != Take::Taken) {
            if (taken == Take::OtherLimit) {
                // Cut again at the limit that holds now.
                cutAt = outWindow_.fragmentLimit(clientMaxRecvFrag_.load());
                lock.unlock();
                need = wireLength(request.get(), cutAt);
                lock.lock();
                continue;
            }
            if (!waited) {
                waited = true;
                // The client's acknowledgement that would let this answer
                // go may sit on the IN channel behind requests not read
                // yet: while an answer waits for the window, the IN channel
                // is read on.
                if (inWindow_.answerWaits()) {
                    lock.unlock();
                    resumeInChannel();
                    lock.lock();
                    continue;
                }
            }
            windowChanged_.wait(lock, [&] {
                return closing.load() || recycleFailed.load() || outWindow_.holds(need) ||
                       outWindow_.fragmentLimit(clientMaxRecvFrag_.load()) != cutAt;
            });
        }
        if (waited) inWindow_.answerGoes();
        if (taken != Take::Taken) {
            lock.unlock();
            giveBack(std::move(request));
            return;
        }
    }
    writeRDPReplyPacket(*request, need, Reply::Answer, cutAt);
    consumeReceiveWindow(n, memory);
    giveBack(std::move(request));
}

// Host data goes out in PDUs the client's window takes: a chunk longer
// than the fragment limit (a small client window, or a small receive
// fragment size) is cut into several data PDUs of the pipe, each waiting
// for its own room; the first keeps the chunk's PFC_FIRST_FRAG. Each PDU is
// cut at the limit that holds when its room is taken: a bind or
// alter-context answer that lowers the limit meanwhile has the rest cut
// again.
void RpcProxy::writePipePacket(RPCRequest* record) {
    const std::size_t f = record->responseFragLength();
    std::uint16_t cutAt = fragmentLimit();
    while (f < rpcpdu::kResponseHeaderLength || protectedLength(f) <= cutAt) {
        if (writePipePdu(record, cutAt) != PipeWrite::OtherLimit) return;
        cutAt = fragmentLimit();
    }
    const std::size_t data = f - rpcpdu::kResponseHeaderLength;
    const std::uint8_t* pdu = record->response;
    rpcpdu::ResponseHeader header = ownResponseHeader(pdu);
    const std::uint8_t originalFlags = header.pfcFlags;
    std::size_t piece = 0;
    std::uint16_t pieceLimit = 0;  // the limit `piece` was worked out for
    for (std::size_t offset = 0; offset < data;) {
        if (pieceLimit != cutAt) {
            const std::size_t limit = pieceLimit = cutAt;
            piece = limit > rpcpdu::kResponseHeaderLength ? limit - rpcpdu::kResponseHeaderLength : 1;
            while (piece > 1 && protectedLength(rpcpdu::kResponseHeaderLength + piece) > limit) --piece;
        }
        const std::size_t n = std::min(piece, data - offset);
        header.pfcFlags = static_cast<std::uint8_t>(offset == 0 ? originalFlags : originalFlags & ~rpcpdu::PFC_FIRST_FRAG);
        header.fragLength = static_cast<std::uint16_t>(rpcpdu::kResponseHeaderLength + n);
        header.allocHint = static_cast<std::uint32_t>(n);
        const auto head = rpcpdu::writeResponseHeader(header);
        pipePieceRecord_.reserveResponse(header.fragLength);
        std::memcpy(pipePieceRecord_.response, head.data(), head.size());
        std::memcpy(pipePieceRecord_.response + head.size(), pdu + rpcpdu::kResponseHeaderLength + offset, n);
        pipePieceRecord_.responseLength = header.fragLength;
        switch (writePipePdu(&pipePieceRecord_, cutAt)) {
            case PipeWrite::Written: offset += n; break;
            case PipeWrite::OtherLimit: cutAt = fragmentLimit(); break;  // this piece cut again
            case PipeWrite::Stopped: return;
        }
    }
}

RpcProxy::PipeWrite RpcProxy::writePipePdu(RPCRequest* record, std::uint16_t cutAt) {
    const std::size_t need = wireLength(record, cutAt);
    {
        using Take = rpcpdu::OutWindow::Take;
        std::unique_lock<std::mutex> lock(flowMutex);
        Take taken = Take::NoRoom;
        windowChanged_.wait(lock, [&] {
            if (closing.load() || recycleFailed.load() || !pipeOpen_) return true;
            if (!pipeReady_) return false;
            taken = outWindow_.take(need, clientMaxRecvFrag_.load(), cutAt);
            return taken != Take::NoRoom;
        });
        if (taken == Take::Taken) {
            lock.unlock();
            writeRDPReplyPacket(*record, need, Reply::PipeData, cutAt);
            return PipeWrite::Written;
        }
        if (taken == Take::OtherLimit) return PipeWrite::OtherLimit;
        if (closing.load() || !pipeOpen_) return PipeWrite::Stopped;  // nothing written; the record stays its owner's
    }
    writeRDPReplyPacket(*record);  // the recycling failed: raises
    return PipeWrite::Stopped;
}

void RpcProxy::giveBackRoom(std::size_t taken) {
    if (taken == 0) return;
    std::lock_guard<std::mutex> lock(flowMutex);
    carryOut(outWindow_.giveBack(taken));
}

// The one place where a change of the client's window wakes the writers
// that wait for it. Held: flowMutex.
void RpcProxy::carryOut(rpcpdu::OutWindow::Wake wake) {
    if (wake == rpcpdu::OutWindow::Wake::Writers) windowChanged_.notify_all();
}

void RpcProxy::writeFinalPipePacket(RPCRequest* record) {
    finalPipeSent = true;
    if (recycleFailed.load()) return;
    if (finalPipeSeam_) finalPipeSeam_();
    writeRDPReplyPacket(*record, 0, Reply::FinalPipe);
}

// The packer writes a final PDU only for a pipe (or a SetupReceivePipe
// call) that has none yet.
void RpcProxy::finishReceivePipeBeforeClose() { packer_.finishReceivePipe(1236); }

void RpcProxy::openPipe() {
    std::lock_guard<std::mutex> lock(flowMutex);
    pipeOpen_ = pipeReady_ = true;
    windowChanged_.notify_all();
}

void RpcProxy::closePipe() {
    std::lock_guard<std::mutex> lock(flowMutex);
    pipeOpen_ = pipeReady_ = false;
    windowChanged_.notify_all();
}

void RpcProxy::setPipeReady(bool ready) {
    std::lock_guard<std::mutex> lock(flowMutex);
    pipeReady_ = ready;
    if (ready) windowChanged_.notify_all();
}

// ---- the gateway's receive window ----------------------------------------------------------

// What the counters decide (rpc/wire/inwindow.h) is carried out once
// flowMutex is let go: the acknowledgement written, the IN channel read again.
void RpcProxy::consumeReceiveWindow(std::uint32_t n, std::uint64_t memory) {
    rpcpdu::InWindow::Decision decision;
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        decision = inWindow_.consume(n, memory);
    }
    carryOut(decision);
}

void RpcProxy::passReceiveWindow(std::uint32_t n) {
    rpcpdu::InWindow::Decision decision;
    {
        std::lock_guard<std::mutex> lock(flowMutex);
        decision = inWindow_.pass(n);
    }
    carryOut(decision);
}

void RpcProxy::carryOut(const rpcpdu::InWindow::Decision& decision) {
    if (decision.acknowledge) sendFlowControlAck();
    if (decision.resume) resumeInChannel();
}

// The counts are read when the acknowledgement is queued (under
// outChannelMutex), not taken from the decision: the server thread (kept
// fragments) and the processing thread (answers) both decide
// acknowledgements, and one queued behind another must not carry an older
// count, or the client takes back room and the connection stalls.
void RpcProxy::sendFlowControlAck() {
    Cookie channelCookie;
    {
        // During an IN channel recycling the acknowledgement names the new
        // channel already.
        std::lock_guard<std::recursive_mutex> lock(inChannelMutex);
        channelCookie = successorInChannel_.connection ? successorInChannel_.cookie : inChannel_.cookie;
    }
    std::lock_guard<std::recursive_mutex> lock(outChannelMutex);
    rpcpdu::InWindow::Acknowledgement counts;
    {
        std::lock_guard<std::mutex> flow(flowMutex);
        counts = inWindow_.acknowledge();
    }
    const auto ack = rts::flowControlAck(counts.bytesReceived, counts.availableWindow, channelCookie);
    queueOnOutChannel(ack.data(), ack.size());
}

// ---- packet security ------------------------------------------------------------------

bool RpcProxy::inboundSecurity(RPCRequest& request, std::int32_t& status) {
    return security_.processPdu(true, request, status);
}

// An answer that cannot be protected on a protected connection would only
// be refused by the client: it does not go out, and the connection ends.
bool RpcProxy::protectAnswer(RPCRequest& request) {
    std::int32_t status = 0;
    security_.processPdu(false, request, status);
    return status == 0;
}

std::size_t RpcProxy::protectedLength(std::size_t fragLength) {
    return fragLength + security_.answerGrowth(fragLength);
}

}  // namespace kwq
