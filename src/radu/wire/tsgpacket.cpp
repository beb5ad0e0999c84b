/*
 * Maps TsgPacket's variant to and from the NDR union: a packet id, the same value again as the
 * union discriminant, then a pointer whose referent is the arm. kArmIds ties each variant index to
 * its id, so packetId() and readFlat's reverse lookup share one table. The arm's referent is only
 * queued on `deferred`, and the queued reader refers to the arm in place, so the body must stay
 * unchanged until the queue runs.
 */
#include "radu/wire/tsgpacket.h"

#include <cstdio>

#include "radu/wire/typecodec.h"

namespace kwq::tsproxy {
namespace {

using Body = TsgPacket::Body;

// The packet id of each arm, in the order of TsgPacket::Body.
constexpr std::array<std::uint32_t, std::variant_size_v<Body>> kArmIds = {
    TSG_PACKET_TYPE_HEADER,           TSG_PACKET_TYPE_VERSIONCAPS,   TSG_PACKET_TYPE_QUARCONFIGREQUEST,
    TSG_PACKET_TYPE_QUARREQUEST,      TSG_PACKET_TYPE_RESPONSE,      TSG_PACKET_TYPE_QUARENC_RESPONSE,
    TSG_PACKET_TYPE_CAPS_RESPONSE,    TSG_PACKET_TYPE_MSGREQUEST_PACKET, TSG_PACKET_TYPE_MESSAGE_PACKET,
    TSG_PACKET_TYPE_AUTH,             TSG_PACKET_TYPE_REAUTH};

// Makes `body` hold a fresh arm number `index`.
template <std::size_t I = 0>
void emplaceArm(Body& body, std::size_t index) {
    // Recursion over the indices turns a runtime index into the compile-time one that emplace
    // needs. An index past the last arm leaves the body as it was.
    if constexpr (I < std::variant_size_v<Body>) {
        if (index == I) {
            body.emplace<I>();
            return;
        }
        emplaceArm<I + 1>(body, index);
    }
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

}  // namespace

std::uint32_t TsgPacket::packetId() const { return kArmIds[body.index()]; }

void readDiscriminant(NdrReader& r, std::uint32_t switchValue, const char* field) {
    const std::uint32_t discriminant = r.u32();
    // The comparison runs only after a successful read, so a stub that ended is not also reported
    // as a discriminant mismatch.
    if (r.ok() && discriminant != switchValue) {
        r.fail(std::string(field) + ": union discriminant " + hex(discriminant) + " differs from its switch " +
               hex(switchValue));
    }
}

void readFlat(NdrReader& r, TsgPacket& v, Deferred& deferred) {
    const std::uint32_t packetId = r.u32();
    readDiscriminant(r, packetId, "TSG_PACKET");
    const bool arm = r.pointer();
    if (!r.ok()) return;
    std::size_t index = 0;
    while (index < kArmIds.size() && kArmIds[index] != packetId) ++index;
    // An unknown id is reported before the null check, so an unknown id with a null pointer fails
    // as unknown.
    if (index == kArmIds.size()) {
        r.fail("TSG_PACKET: unknown packet id " + hex(packetId));
        return;
    }
    if (!arm) {
        r.fail("TSG_PACKET: null packet for id " + hex(packetId));
        return;
    }
    // Emplacing replaces whatever arm `v` held before with a default-constructed one, which the
    // deferred read then fills.
    emplaceArm(v.body, index);
    std::visit([&](auto& packet) { deferReferent(r, packet, deferred); }, v.body);
}

void writeFlat(NdrWriter& w, const TsgPacket& v, Deferred& deferred) {
    w.u32(v.packetId());
    // The id is written twice, as the switch and as the discriminant. The pointer is always
    // non-null because the variant always holds an arm.
    w.u32(v.packetId());
    w.pointer(true);
    std::visit([&](const auto& packet) { deferReferent(w, packet, deferred); }, v.body);
}

void readPacket(NdrReader& r, TsgPacket& packet) { readReferent(r, kAlign4, packet); }

void writePacket(NdrWriter& w, const TsgPacket& packet) { writeReferent(w, kAlign4, packet); }

}  // namespace kwq::tsproxy
