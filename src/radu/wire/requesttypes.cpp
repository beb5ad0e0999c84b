// NDR of the request types: the flat parts of the structures in their IDL
// member order (MS-TSGU 6), with every range and size checked.
#include "radu/wire/requesttypes.h"

#include "radu/wire/typecodec.h"

namespace kwq::tsproxy {
namespace {

constexpr std::size_t kCapabilitySize = 12;  // capabilityType, discriminant, TSG_CAPABILITY_NAP

// The MaxCount must match numCapabilities. fits() then checks that n elements of 12 bytes remain
// before resize, so a count larger than the stub allows allocates nothing.
void readCapabilities(NdrReader& r, std::vector<Capability>& caps, std::uint32_t n) {
    r.conformance(n, "TSG_PACKET_VERSIONCAPS.tsgCaps");
    if (!r.fits(n, kCapabilitySize, "TSG_PACKET_VERSIONCAPS.tsgCaps")) return;
    caps.resize(n);
    for (auto& cap : caps) {
        // Each element is the capability type, then the union's discriminant checked against that
        // type, then the NAP arm's 32-bit value. Once the reader has failed, these reads yield
        // zero.
        cap.capabilityType = r.u32();
        readDiscriminant(r, cap.capabilityType, "TSG_PACKET_CAPABILITIES");
        // The r.ok() guard keeps an earlier failure's reason as the one reported.
        if (r.ok() && cap.capabilityType != TSG_CAPABILITY_TYPE_NAP)
            r.fail("TSG_PACKET_CAPABILITIES: unknown capability type " + std::to_string(cap.capabilityType));
        cap.capabilities = r.u32();
    }
}

void writeCapabilities(NdrWriter& w, const std::vector<Capability>& caps) {
    // This is the array's MaxCount; VersionCaps has already written the same size as
    // numCapabilities.
    w.u32(static_cast<std::uint32_t>(caps.size()));
    for (const auto& cap : caps) {
        if (cap.capabilityType != TSG_CAPABILITY_TYPE_NAP)
            w.fail("TSG_PACKET_CAPABILITIES: unknown capability type " + std::to_string(cap.capabilityType));
        // The type is written twice, once as capabilityType and once as the union discriminant.
        w.u32(cap.capabilityType);
        w.u32(cap.capabilityType);
        w.u32(cap.capabilities);
    }
}

// An array of [string] pointers: MaxCount, the pointers, then the strings.
void readNames(NdrReader& r, std::vector<std::wstring>& names, std::uint32_t n, const char* field) {
    // The pointers all come first and the strings follow in the same order. fits() checks 4 bytes
    // per pointer before the loop.
    r.conformance(n, field);
    if (!r.fits(n, 4, field)) return;
    for (std::uint32_t i = 0; i < n; ++i) {
        // A null name is rejected only while the reader is still ok, so the first failure reason
        // is kept.
        if (!r.pointer() && r.ok()) r.fail(std::string(field) + ": null name at index " + std::to_string(i));
    }
    names.resize(n);
    for (auto& name : names) name = r.string(field);
}

void writeNames(NdrWriter& w, const std::vector<std::wstring>& names, const char* field) {
    w.u32(static_cast<std::uint32_t>(names.size()));
    // Every name pointer is non-null and takes the next referent id in turn.
    for (std::size_t i = 0; i < names.size(); ++i) w.pointer(true);
    for (const auto& name : names) w.string(name, field);
}

}  // namespace

std::uint32_t PacketReauth::initialPacketId() const {
    // Any alternative other than VersionCaps maps to TSG_PACKET_TYPE_AUTH.
    return std::holds_alternative<VersionCaps>(initialPacket) ? TSG_PACKET_TYPE_VERSIONCAPS : TSG_PACKET_TYPE_AUTH;
}

// ---- TSG_PACKET_HEADER, TSG_PACKET_VERSIONCAPS ------------------------------

void readFlat(NdrReader& r, PacketHeader& v, Deferred&) {
    r.align(kAlign2);
    v.componentId = r.u16();
    v.packetId = r.u16();
}

void writeFlat(NdrWriter& w, const PacketHeader& v, Deferred&) {
    w.align(kAlign2);
    w.u16(v.componentId);
    w.u16(v.packetId);
}

void readFlat(NdrReader& r, VersionCaps& v, Deferred& deferred) {
    // The struct is 4-aligned because it holds a pointer and a 32-bit count.
    r.align(kAlign4);
    readFlat(r, v.tsgHeader, deferred);
    const bool caps = r.pointer();
    const std::uint32_t n = r.count(kMaxCapabilities, "TSG_PACKET_VERSIONCAPS.numCapabilities");
    v.majorVersion = r.u16();
    v.minorVersion = r.u16();
    v.quarantineCapabilities = r.u16();
    r.checkAbsentArray(caps, n, "TSG_PACKET_VERSIONCAPS.tsgCaps");
    // The lambda holds `r` and `v` by reference. It runs in deferred.run() after the enclosing
    // flat part, so both must still be alive then, as they are inside readReferent.
    if (caps) deferred.add([&r, &v, n] { readCapabilities(r, v.tsgCaps, n); });
}

void writeFlat(NdrWriter& w, const VersionCaps& v, Deferred& deferred) {
    w.align(kAlign4);
    writeFlat(w, v.tsgHeader, deferred);
    // An empty capability list gives a null pointer with count 0, which meets the null-array rule
    // on the reading side.
    w.pointer(!v.tsgCaps.empty());
    w.count(v.tsgCaps.size(), kMaxCapabilities, "TSG_PACKET_VERSIONCAPS.numCapabilities");
    w.u16(v.majorVersion);
    w.u16(v.minorVersion);
    w.u16(v.quarantineCapabilities);
    if (!v.tsgCaps.empty()) deferred.add([&w, &v] { writeCapabilities(w, v.tsgCaps); });
}

// ---- TSG_PACKET_QUARCONFIGREQUEST, TSG_PACKET_QUARREQUEST, TSG_PACKET_MSG_REQUEST

void readFlat(NdrReader& r, QuarConfigRequest& v, Deferred&) { v.flags = r.u32(); }

void writeFlat(NdrWriter& w, const QuarConfigRequest& v, Deferred&) { w.u32(v.flags); }

// The two referents are queued in the order of their pointers, machine name before data.
void readFlat(NdrReader& r, QuarRequest& v, Deferred& deferred) {
    v.flags = r.u32();
    const bool name = r.pointer();
    v.nameLength = r.count(kMaxMachineNameLength, "TSG_PACKET_QUARREQUEST.nameLength");
    const bool data = r.pointer();
    const std::uint32_t dataLen = r.count(kMaxQuarRequestData, "TSG_PACKET_QUARREQUEST.dataLen");
    r.checkAbsentArray(name, v.nameLength, "TSG_PACKET_QUARREQUEST.machineName");
    r.checkAbsentArray(data, dataLen, "TSG_PACKET_QUARREQUEST.data");
    if (name)
        deferred.add([&r, &v] { v.machineName = r.string("TSG_PACKET_QUARREQUEST.machineName", v.nameLength); });
    if (data) deferred.add([&r, &v, dataLen] { v.data = r.byteArray(dataLen, "TSG_PACKET_QUARREQUEST.data"); });
}

void writeFlat(NdrWriter& w, const QuarRequest& v, Deferred& deferred) {
    w.u32(v.flags);
    w.pointer(v.machineName.has_value());
    w.count(v.nameLength, kMaxMachineNameLength, "TSG_PACKET_QUARREQUEST.nameLength");
    w.pointer(v.data.has_value());
    w.count(v.data ? v.data->size() : 0, kMaxQuarRequestData, "TSG_PACKET_QUARREQUEST.dataLen");
    // Only the name is checked here; dataLen comes from the data itself, so a missing data array
    // always writes 0.
    w.checkAbsentArray(v.machineName.has_value(), v.nameLength, "TSG_PACKET_QUARREQUEST.machineName");
    if (v.machineName)
        deferred.add([&w, &v] { w.string(*v.machineName, "TSG_PACKET_QUARREQUEST.machineName", v.nameLength); });
    if (v.data) deferred.add([&w, &v] { w.byteArray(*v.data); });
}

void readFlat(NdrReader& r, MsgRequest& v, Deferred&) { v.maxMessagesPerBatch = r.u32(); }

void writeFlat(NdrWriter& w, const MsgRequest& v, Deferred&) { w.u32(v.maxMessagesPerBatch); }

// ---- TSG_PACKET_AUTH, TSG_PACKET_REAUTH ------------------------------------

void readFlat(NdrReader& r, PacketAuth& v, Deferred& deferred) {
    // The embedded VersionCaps shares this Deferred, so its capability array is read before the
    // cookie, in pointer order.
    readFlat(r, v.tsgVersionCaps, deferred);
    const std::uint32_t cookieLen = r.count(kMaxCookieLength, "TSG_PACKET_AUTH.cookieLen");
    const bool cookie = r.pointer();
    r.checkAbsentArray(cookie, cookieLen, "TSG_PACKET_AUTH.cookie");
    if (cookie) deferred.add([&r, &v, cookieLen] { v.cookie = r.byteArray(cookieLen, "TSG_PACKET_AUTH.cookie"); });
}

void writeFlat(NdrWriter& w, const PacketAuth& v, Deferred& deferred) {
    writeFlat(w, v.tsgVersionCaps, deferred);
    w.count(v.cookie.size(), kMaxCookieLength, "TSG_PACKET_AUTH.cookieLen");
    w.pointer(!v.cookie.empty());
    // An empty cookie gives a null pointer with cookieLen 0.
    if (!v.cookie.empty()) deferred.add([&w, &v] { w.byteArray(v.cookie); });
}

void readFlat(NdrReader& r, PacketReauth& v, Deferred& deferred) {
    // The struct is 8-aligned for its 64-bit tunnelContext.
    r.align(kAlign8);
    v.tunnelContext = r.u64();
    const std::uint32_t packetId = r.u32();
    readDiscriminant(r, packetId, "TSG_PACKET_REAUTH");
    const bool arm = r.pointer();
    // After a failure packetId reads as zero, so this return keeps "unknown initial packet id"
    // from replacing the real reason.
    if (!r.ok()) return;
    if (packetId == TSG_PACKET_TYPE_VERSIONCAPS) {
        v.initialPacket.emplace<VersionCaps>();
    } else if (packetId == TSG_PACKET_TYPE_AUTH) {
        v.initialPacket.emplace<PacketAuth>();
    } else {
        r.fail("TSG_PACKET_REAUTH: unknown initial packet id " + std::to_string(packetId));
        return;
    }
    if (!arm) {
        r.fail("TSG_PACKET_REAUTH: null initial packet");
        return;
    }
    // The chosen arm's referent is queued behind this flat part, together with any pointers still
    // pending from it.
    std::visit([&](auto& packet) { deferReferent(r, packet, deferred); }, v.initialPacket);
}

void writeFlat(NdrWriter& w, const PacketReauth& v, Deferred& deferred) {
    w.align(kAlign8);
    w.u64(v.tunnelContext);
    // The id is written twice, first as the packetId member and then as the discriminant of the
    // non-encapsulated union.
    w.u32(v.initialPacketId());
    w.u32(v.initialPacketId());
    w.pointer(true);
    std::visit([&](const auto& packet) { deferReferent(w, packet, deferred); }, v.initialPacket);
}

// ---- TSENDPOINTINFO ---------------------------------------------------------

void readFlat(NdrReader& r, EndpointInfo& v, Deferred& deferred) {
    const bool names = r.pointer();
    // The resource-name count is 32-bit, while the alternate count that follows is 16-bit.
    const std::uint32_t numNames = r.count(kMaxResourceNames, "TSENDPOINTINFO.numResourceNames");
    const bool alternates = r.pointer();
    const std::uint16_t numAlternates =
        r.count16(kMaxAlternateResourceNames, "TSENDPOINTINFO.numAlternateResourceNames");
    v.Port = r.u32();
    r.checkAbsentArray(names, numNames, "TSENDPOINTINFO.resourceName");
    r.checkAbsentArray(alternates, numAlternates, "TSENDPOINTINFO.alternateResourceNames");
    // The resource names are queued before the alternates, matching the order of their pointers.
    if (names)
        deferred.add([&r, &v, numNames] { readNames(r, v.resourceName, numNames, "TSENDPOINTINFO.resourceName"); });
    if (alternates) {
        deferred.add([&r, &v, numAlternates] {
            readNames(r, v.alternateResourceNames, numAlternates, "TSENDPOINTINFO.alternateResourceNames");
        });
    }
}

void writeFlat(NdrWriter& w, const EndpointInfo& v, Deferred& deferred) {
    w.pointer(!v.resourceName.empty());
    w.count(v.resourceName.size(), kMaxResourceNames, "TSENDPOINTINFO.numResourceNames");
    w.pointer(!v.alternateResourceNames.empty());
    w.count16(v.alternateResourceNames.size(), kMaxAlternateResourceNames,
              "TSENDPOINTINFO.numAlternateResourceNames");
    w.u32(v.Port);
    if (!v.resourceName.empty())
        deferred.add([&w, &v] { writeNames(w, v.resourceName, "TSENDPOINTINFO.resourceName"); });
    if (!v.alternateResourceNames.empty()) {
        deferred.add([&w, &v] {
            writeNames(w, v.alternateResourceNames, "TSENDPOINTINFO.alternateResourceNames");
        });
    }
}

// The flat part is read at 4-byte alignment, and then both name arrays are read in turn.
void readEndpointInfo(NdrReader& r, EndpointInfo& endpoint) { readReferent(r, kAlign4, endpoint); }

void writeEndpointInfo(NdrWriter& w, const EndpointInfo& endpoint) { writeReferent(w, kAlign4, endpoint); }

}  // namespace kwq::tsproxy
