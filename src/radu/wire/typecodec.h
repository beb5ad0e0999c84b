// The flat parts of the TsProxy structures, shared by the codec files of
// this folder (not used outside it). `readFlat` reads a structure's own
// fields, including the structures embedded in it, and queues the
// referents of its non-null pointers on `deferred`; `writeFlat` mirrors it.
// A referent itself is read with readReferent (ndr.h), which aligns it to
// the alignment given here: the largest alignment of its members.
#pragma once

#include "radu/wire/answertypes.h"
#include "radu/wire/ndr.h"
#include "radu/wire/requesttypes.h"
#include "radu/wire/tsgpacket.h"

namespace kwq::tsproxy {

constexpr std::size_t kAlign2 = 2;  // TSG_PACKET_HEADER
constexpr std::size_t kAlign4 = 4;  // every structure of 32-bit members and pointers
constexpr std::size_t kAlign8 = 8;  // structures with a 64-bit member (the reauth ones)

void readFlat(NdrReader& r, PacketHeader& v, Deferred& deferred);
void readFlat(NdrReader& r, VersionCaps& v, Deferred& deferred);
void readFlat(NdrReader& r, QuarConfigRequest& v, Deferred& deferred);
void readFlat(NdrReader& r, QuarRequest& v, Deferred& deferred);
void readFlat(NdrReader& r, MsgRequest& v, Deferred& deferred);
void readFlat(NdrReader& r, PacketAuth& v, Deferred& deferred);
void readFlat(NdrReader& r, PacketReauth& v, Deferred& deferred);
void readFlat(NdrReader& r, EndpointInfo& v, Deferred& deferred);
void readFlat(NdrReader& r, PacketResponse& v, Deferred& deferred);
void readFlat(NdrReader& r, QuarEncResponse& v, Deferred& deferred);
void readFlat(NdrReader& r, StringMessage& v, Deferred& deferred);
void readFlat(NdrReader& r, ReauthMessage& v, Deferred& deferred);
void readFlat(NdrReader& r, MsgResponse& v, Deferred& deferred);
void readFlat(NdrReader& r, CapsResponse& v, Deferred& deferred);
void readFlat(NdrReader& r, TsgPacket& v, Deferred& deferred);

void writeFlat(NdrWriter& w, const PacketHeader& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const VersionCaps& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const QuarConfigRequest& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const QuarRequest& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const MsgRequest& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const PacketAuth& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const PacketReauth& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const EndpointInfo& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const PacketResponse& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const QuarEncResponse& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const StringMessage& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const ReauthMessage& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const MsgResponse& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const CapsResponse& v, Deferred& deferred);
void writeFlat(NdrWriter& w, const TsgPacket& v, Deferred& deferred);

// The discriminant that NDR puts in front of the arm of a non-encapsulated
// union; it must repeat the switch field that selects the arm.
void readDiscriminant(NdrReader& r, std::uint32_t switchValue, const char* field);

// The alignment of a structure as the referent of a pointer.
inline std::size_t referentAlignment(const PacketHeader&) { return kAlign2; }
inline std::size_t referentAlignment(const PacketReauth&) { return kAlign8; }
inline std::size_t referentAlignment(const ReauthMessage&) { return kAlign8; }
template <typename T>
std::size_t referentAlignment(const T&) {
    return kAlign4;
}

// Queues the referent of a non-null pointer to `value`.
template <typename T>
void deferReferent(NdrReader& r, T& value, Deferred& deferred) {
    deferred.add([&r, &value] { readReferent(r, referentAlignment(value), value); });
}
template <typename T>
void deferReferent(NdrWriter& w, const T& value, Deferred& deferred) {
    deferred.add([&w, &value] { writeReferent(w, referentAlignment(value), value); });
}

}  // namespace kwq::tsproxy
