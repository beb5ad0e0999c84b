// NDR of the answer types: the flat parts of the structures in their IDL
// member order (MS-TSGU 6), with every range and size checked.
#include "radu/wire/answertypes.h"

#include "common/textconv.h"
#include "radu/wire/typecodec.h"

namespace kwq::tsproxy {
namespace {

// msgBytes counts bytes with the terminating zero unit, so the text may have at most 65536 / 2 - 1
// = 32767 UTF-16 units; with its zero that is 32768 units, exactly 65536 bytes.
constexpr std::size_t kMaxMessageUnits = kMaxMessageBytes / 2 - 1;

// The three integers are aligned and read in the reader's byte order; the eight data4 bytes are
// copied as they stand, with no alignment or swapping.
void readGuid(NdrReader& r, Guid& v) {
    v.data1 = r.u32();
    v.data2 = r.u16();
    v.data3 = r.u16();
    r.raw(v.data4.data(), v.data4.size());
}

void writeGuid(NdrWriter& w, const Guid& v) {
    w.u32(v.data1);
    w.u16(v.data2);
    w.u16(v.data3);
    w.raw(v.data4.data(), v.data4.size());
}

// The consent and the service message share the string arm of the union; the MsgResponse reader
// and writer use this to choose that arm.
bool isStringMessage(std::uint32_t msgType) {
    return msgType == TSG_ASYNC_MESSAGE_CONSENT_MESSAGE || msgType == TSG_ASYNC_MESSAGE_SERVICE_MESSAGE;
}

}  // namespace

// Counts the units of the UTF-16 form rather than wide characters, so the limit matches what goes
// on the wire.
bool messageTextFits(const std::wstring& text) { return toUtf16(text).size() <= kMaxMessageUnits; }

// On failure `out` is left as it was. For example, "Hi" is 2 units, so msgBytes is 2 x 2 + 2 = 6.
WireStatus makeStringMessage(const std::wstring& text, bool displayMandatory, bool consentMandatory,
                             StringMessage& out) {
    const std::size_t units = toUtf16(text).size();
    if (units > kMaxMessageUnits) {
        return WireStatus::failure("a message text of " + std::to_string(units) +
                                   " UTF-16 units is longer than the " + std::to_string(kMaxMessageUnits) +
                                   " a string message holds");
    }
    out.isDisplayMandatory = displayMandatory ? 1 : 0;
    out.isConsentMandatory = consentMandatory ? 1 : 0;
    // At most 2 x 32767 + 2 = 65536, so the value passes the writer's msgBytes range check.
    out.msgBytes = static_cast<std::uint32_t>(2 * units + 2);
    out.msgBuffer = text;
    return {};
}

// ---- TSG_PACKET_RESPONSE ------------------------------------------------------

void readFlat(NdrReader& r, PacketResponse& v, Deferred& deferred) {
    // The flat members are read in IDL order. The array's referent is queued in `deferred` so that
    // it follows the flat parts, as NDR places it. The closure keeps references to `r` and `v`, so
    // both must outlive the run of `deferred`.
    v.flags = r.u32();
    v.reserved = r.u32();
    const bool data = r.pointer();
    // A length over 24000 fails the reader and gives 0.
    const std::uint32_t dataLen = r.count(kMaxResponseData, "TSG_PACKET_RESPONSE.responseDataLen");
    auto& f = v.redirectionFlags;
    for (std::int32_t* flag : {&f.enableAllRedirections, &f.disableAllRedirections, &f.driveRedirectionDisabled,
                               &f.printerRedirectionDisabled, &f.portRedirectionDisabled, &f.reserved,
                               &f.clipboardRedirectionDisabled, &f.pnpRedirectionDisabled})
        *flag = r.i32();
    // A null pointer with a nonzero length is refused; a non-null pointer with length 0 is
    // accepted.
    r.checkAbsentArray(data, dataLen, "TSG_PACKET_RESPONSE.responseData");
    if (data) {
        // The deferred read requires the array's MaxCount to equal dataLen.
        deferred.add(
            [&r, &v, dataLen] { v.responseData = r.byteArray(dataLen, "TSG_PACKET_RESPONSE.responseData"); });
    }
}

void writeFlat(NdrWriter& w, const PacketResponse& v, Deferred& deferred) {
    w.u32(v.flags);
    w.u32(v.reserved);
    w.pointer(v.responseData.has_value());
    // The length is taken from the optional's size, so it always agrees with the data written
    // later.
    w.count(v.responseData ? v.responseData->size() : 0, kMaxResponseData, "TSG_PACKET_RESPONSE.responseDataLen");
    const auto& f = v.redirectionFlags;
    for (std::int32_t flag : {f.enableAllRedirections, f.disableAllRedirections, f.driveRedirectionDisabled,
                              f.printerRedirectionDisabled, f.portRedirectionDisabled, f.reserved,
                              f.clipboardRedirectionDisabled, f.pnpRedirectionDisabled})
        w.i32(flag);
    if (v.responseData) deferred.add([&w, &v] { w.byteArray(*v.responseData); });
}

// ---- TSG_PACKET_QUARENC_RESPONSE ------------------------------------------------

void readFlat(NdrReader& r, QuarEncResponse& v, Deferred& deferred) {
    v.flags = r.u32();
    // Here the length comes before the pointer, unlike TSG_PACKET_RESPONSE, following the IDL
    // member order.
    v.certChainLen = r.count(kMaxCertChainLength, "TSG_PACKET_QUARENC_RESPONSE.certChainLen");
    const bool chain = r.pointer();
    readGuid(r, v.nonce);
    const bool caps = r.pointer();
    r.checkAbsentArray(chain, v.certChainLen, "TSG_PACKET_QUARENC_RESPONSE.certChainData");
    if (chain) {
        deferred.add([&r, &v] {
            // The string's MaxCount must equal certChainLen, a count of units that includes the
            // zero.
            v.certChainData = r.string("TSG_PACKET_QUARENC_RESPONSE.certChainData", v.certChainLen);
        });
    }
    // The optional is emplaced at once, while its referent is filled only when `deferred` runs.
    if (caps) deferReferent(r, v.versionCaps.emplace(), deferred);
}

void writeFlat(NdrWriter& w, const QuarEncResponse& v, Deferred& deferred) {
    w.u32(v.flags);
    w.count(v.certChainLen, kMaxCertChainLength, "TSG_PACKET_QUARENC_RESPONSE.certChainLen");
    w.pointer(v.certChainData.has_value());
    writeGuid(w, v.nonce);
    w.pointer(v.versionCaps.has_value());
    // certChainLen is written as given, so a nonzero length with no chain is refused here, as the
    // reader refuses it.
    w.checkAbsentArray(v.certChainData.has_value(), v.certChainLen, "TSG_PACKET_QUARENC_RESPONSE.certChainData");
    if (v.certChainData) {
        deferred.add([&w, &v] {
            w.string(*v.certChainData, "TSG_PACKET_QUARENC_RESPONSE.certChainData", v.certChainLen);
        });
    }
    if (v.versionCaps) deferReferent(w, *v.versionCaps, deferred);
}

// ---- TSG_PACKET_STRING_MESSAGE, TSG_PACKET_REAUTH_MESSAGE -----------------------

void readFlat(NdrReader& r, StringMessage& v, Deferred& deferred) {
    v.isDisplayMandatory = r.i32();
    v.isConsentMandatory = r.i32();
    v.msgBytes = r.count(kMaxMessageBytes, "TSG_PACKET_STRING_MESSAGE.msgBytes");
    const bool buffer = r.pointer();
    r.checkAbsentArray(buffer, v.msgBytes, "TSG_PACKET_STRING_MESSAGE.msgBuffer");
    // MaxCount must equal msgBytes, while ActualCount may be smaller: a message the gateway builds
    // has about twice as many units of buffer as text.
    if (buffer)
        deferred.add([&r, &v] { v.msgBuffer = r.string("TSG_PACKET_STRING_MESSAGE.msgBuffer", v.msgBytes); });
}

void writeFlat(NdrWriter& w, const StringMessage& v, Deferred& deferred) {
    w.i32(v.isDisplayMandatory);
    w.i32(v.isConsentMandatory);
    w.count(v.msgBytes, kMaxMessageBytes, "TSG_PACKET_STRING_MESSAGE.msgBytes");
    w.pointer(v.msgBuffer.has_value());
    w.checkAbsentArray(v.msgBuffer.has_value(), v.msgBytes, "TSG_PACKET_STRING_MESSAGE.msgBuffer");
    // makeStringMessage sets msgBytes to 2u + 2, which is at least u + 1, so the writer's size
    // check passes.
    if (v.msgBuffer)
        deferred.add([&w, &v] { w.string(*v.msgBuffer, "TSG_PACKET_STRING_MESSAGE.msgBuffer", v.msgBytes); });
}

void readFlat(NdrReader& r, ReauthMessage& v, Deferred&) {
    r.align(kAlign8);
    v.tunnelContext = r.u64();
}

void writeFlat(NdrWriter& w, const ReauthMessage& v, Deferred&) {
    w.align(kAlign8);
    w.u64(v.tunnelContext);
}

// ---- TSG_PACKET_MSG_RESPONSE, TSG_PACKET_CAPS_RESPONSE --------------------------

void readFlat(NdrReader& r, MsgResponse& v, Deferred& deferred) {
    v.msgID = r.u32();
    v.msgType = r.u32();
    v.isMsgPresent = r.i32();
    readDiscriminant(r, v.msgType, "TSG_PACKET_MSG_RESPONSE");
    const bool arm = r.pointer();
    // Once the reader has failed, no arm is emplaced or deferred.
    if (!r.ok()) return;
    if (isStringMessage(v.msgType)) {
        if (arm) deferReferent(r, v.stringMessage.emplace(), deferred);
    } else if (v.msgType == TSG_ASYNC_MESSAGE_REAUTH) {
        if (arm) deferReferent(r, v.reauthMessage.emplace(), deferred);
    } else {
        // Any other message type fails, even when its arm pointer is null.
        r.fail("TSG_PACKET_MSG_RESPONSE: unknown message type " + std::to_string(v.msgType));
    }
}

void writeFlat(NdrWriter& w, const MsgResponse& v, Deferred& deferred) {
    w.u32(v.msgID);
    w.u32(v.msgType);
    w.i32(v.isMsgPresent);
    w.u32(v.msgType);
    if (isStringMessage(v.msgType)) {
        w.pointer(v.stringMessage.has_value());
        if (v.stringMessage) deferReferent(w, *v.stringMessage, deferred);
    } else if (v.msgType == TSG_ASYNC_MESSAGE_REAUTH) {
        w.pointer(v.reauthMessage.has_value());
        if (v.reauthMessage) deferReferent(w, *v.reauthMessage, deferred);
    } else {
        // For an unknown type, no arm pointer is written.
        w.fail("TSG_PACKET_MSG_RESPONSE: unknown message type " + std::to_string(v.msgType));
    }
}

void readFlat(NdrReader& r, CapsResponse& v, Deferred& deferred) {
    // Both structures are embedded, so their flat parts follow one another. Their referents are
    // queued in that order, the quarantine response's chain and caps before the consent message's
    // buffer.
    readFlat(r, v.pktQuarEncResponse, deferred);
    readFlat(r, v.pktConsentMessage, deferred);
}

void writeFlat(NdrWriter& w, const CapsResponse& v, Deferred& deferred) {
    writeFlat(w, v.pktQuarEncResponse, deferred);
    writeFlat(w, v.pktConsentMessage, deferred);
}

}  // namespace kwq::tsproxy
