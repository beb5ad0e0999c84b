/*
 * Reads and writes the three NTLMSSP messages and the AV pair lists inside them, on top of
 * ByteReader and ByteWriter. Each parser checks the eight-byte signature and the message type,
 * reads the fixed 8-byte field descriptors, then fetches each payload through readPayload, which
 * checks its range against the message. Each builder writes the fixed part with zeroed
 * descriptors, then appends the payloads through writeField, which patches each descriptor to
 * point at the bytes it appends. The order of writeField calls therefore sets the payload order.
 * buildNegotiate, parseChallenge and buildAuthenticate cover the direction opposite to the one the
 * acceptor uses.
 */
#include "platform/secpkg/ntlmmessages.h"

#include <cstring>

namespace kwq::platform::ntlm {
namespace {

const std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Reads the signature and the message type.
bool readHeader(ByteReader& r, std::uint32_t expectedType) {
    // A wrong message type fails here, which is how step tells a NEGOTIATE from an AUTHENTICATE.
    std::uint8_t sig[8];
    std::uint32_t type = 0;
    return r.readBytes(sig, sizeof sig) && std::memcmp(sig, kSignature, sizeof sig) == 0 && r.readU32LE(type) &&
           type == expectedType;
}

struct Field {
    std::uint16_t length = 0;
    std::uint32_t offset = 0;
};

bool readField(ByteReader& r, Field& f) {
    std::uint16_t maxLength = 0;  // ignored on input (MS-NLMP 2.2.1)
    return r.readU16LE(f.length) && r.readU16LE(maxLength) && r.readU32LE(f.offset);
}

// The payload of a field, checked against the whole message.
bool readPayload(const ByteReader& message, const Field& f, Bytes& out) {
    // A zero-length field is accepted whatever its offset.
    if (f.length == 0) {
        out.clear();
        return true;
    }
    ByteReader sub;
    if (!message.sub(f.offset, f.length, sub)) return false;
    return sub.readBytes(out, f.length);
}

// Lays out a payload: the descriptor goes at `descriptorPos`, the data is
// appended at the end of the writer.
void writeField(ByteWriter& w, std::size_t descriptorPos, const Bytes& data) {
    // Length and MaxLength are both the data size; the offset is the writer's size before the
    // append, which is where the data begins.
    const auto len = static_cast<std::uint16_t>(data.size());
    w.patchU16LE(descriptorPos, len);
    w.patchU16LE(descriptorPos + 2, len);
    w.patchU32LE(descriptorPos + 4, static_cast<std::uint32_t>(w.size()));
    w.writeBytes(data);
}

}  // namespace

bool hasNtlmSignature(const std::uint8_t* data, std::size_t size) {
    // Only the eight signature bytes are checked, not the type.
    return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

bool parseAvList(ByteReader r, AvList& out) {
    out.clear();
    for (;;) {
        std::uint16_t id = 0, len = 0;
        // Running out of bytes before MsvAvEOL fails. The EOL pair's value is read but not stored,
        // and bytes after it are ignored.
        if (!r.readU16LE(id) || !r.readU16LE(len)) return false;
        AvPair pair;
        pair.id = id;
        if (!r.readBytes(pair.value, len)) return false;
        if (id == MsvAvEOL) return true;
        out.push_back(std::move(pair));
    }
}

Bytes writeAvList(const AvList& list) {
    ByteWriter w;
    for (const auto& p : list) {
        // Any EOL entries passed in are skipped, so exactly one terminator ends the list.
        if (p.id == MsvAvEOL) continue;
        w.writeU16LE(p.id);
        w.writeU16LE(static_cast<std::uint16_t>(p.value.size()));
        w.writeBytes(p.value);
    }
    w.writeU32LE(0);  // MsvAvEOL, length 0
    return w.take();
}

const AvPair* findAv(const AvList& list, std::uint16_t id) {
    for (const auto& p : list)
        if (p.id == id) return &p;
    return nullptr;
}

bool parseNegotiate(const std::uint8_t* data, std::size_t size, NegotiateMessage& out) {
    ByteReader r(data, size);
    if (!readHeader(r, kMessageNegotiate) || !r.readU32LE(out.flags)) return false;
    // Domain and workstation fields are optional in practice (some clients
    // send only the 16-byte head); when present they must lie inside.
    Field domain, workstation;
    // A bare 16-byte head (signature, type, flags) is accepted; anything longer must hold both
    // 8-byte descriptors.
    if (r.remaining() == 0) return true;
    if (!readField(r, domain) || !readField(r, workstation)) return false;
    Bytes ignored;
    return readPayload(r, domain, ignored) && readPayload(r, workstation, ignored);
}

Bytes buildNegotiate(std::uint32_t flags) {
    ByteWriter w;
    w.writeBytes(kSignature, sizeof kSignature);
    w.writeU32LE(kMessageNegotiate);
    w.writeU32LE(flags);
    const bool version = flags & NTLMSSP_NEGOTIATE_VERSION;
    // The fixed part is 32 bytes (signature, type, flags, two descriptors), or 40 with the
    // version, so the empty fields point just past it.
    const std::uint32_t payload = version ? 40 : 32;
    for (int i = 0; i < 2; ++i) {  // empty domain and workstation
        w.writeU16LE(0);
        w.writeU16LE(0);
        w.writeU32LE(payload);
    }
    if (version) {
        const std::uint8_t v[8] = {10, 0, 0x7c, 0x4f, 0, 0, 0, 0x0f};
        w.writeBytes(v, sizeof v);
    }
    return w.take();
}

Bytes buildChallenge(const ChallengeMessage& m) {
    // The fixed part is 56 bytes: signature 8, type 4, TargetName descriptor 8, flags 4, challenge
    // 8, reserved 8, TargetInfo descriptor 8, version 8. TargetName's payload starts at 56, and
    // TargetInfo follows it.
    ByteWriter w(56 + m.targetName.size() + m.targetInfo.size());
    w.writeBytes(kSignature, sizeof kSignature);
    w.writeU32LE(kMessageChallenge);
    const std::size_t targetNamePos = w.size();
    w.writeZeros(8);
    w.writeU32LE(m.flags);
    w.writeBytes(m.serverChallenge.data(), m.serverChallenge.size());
    w.writeZeros(8);  // Reserved
    const std::size_t targetInfoPos = w.size();
    w.writeZeros(8);
    w.writeBytes(m.version.data(), m.version.size());
    writeField(w, targetNamePos, m.targetName);
    writeField(w, targetInfoPos, m.targetInfo);
    return w.take();
}

bool parseChallenge(const std::uint8_t* data, std::size_t size, ChallengeMessage& out) {
    ByteReader r(data, size);
    Field targetName, targetInfo;
    if (!readHeader(r, kMessageChallenge) || !readField(r, targetName) || !r.readU32LE(out.flags) ||
        !r.readBytes(out.serverChallenge.data(), out.serverChallenge.size()) || !r.skip(8) ||
        !readField(r, targetInfo))
        return false;
    out.version = {};
    // The version is read only when its flag is set; otherwise it stays zero.
    if (out.flags & NTLMSSP_NEGOTIATE_VERSION) {
        if (!r.readBytes(out.version.data(), out.version.size())) return false;
    }
    if (!readPayload(r, targetName, out.targetName) || !readPayload(r, targetInfo, out.targetInfo)) return false;
    AvList avs;
    // A non-empty TargetInfo must be a well-formed AV list; the parsed list itself is discarded.
    return out.targetInfo.empty() || parseAvList(ByteReader(out.targetInfo), avs);
}

bool parseAuthenticate(const std::uint8_t* data, std::size_t size, AuthenticateMessage& out) {
    ByteReader r(data, size);
    Field lm, nt, domain, user, workstation, key;
    if (!readHeader(r, kMessageAuthenticate) || !readField(r, lm) || !readField(r, nt) || !readField(r, domain) ||
        !readField(r, user) || !readField(r, workstation) || !readField(r, key) || !r.readU32LE(out.flags))
        return false;
    out.version = {};
    // The version is read whenever 8 bytes follow the 64-byte fixed part, whatever the flags say;
    // with fewer bytes it stays zero.
    if (r.canRead(out.version.size())) r.readBytes(out.version.data(), out.version.size());
    if (!readPayload(r, lm, out.lmResponse) || !readPayload(r, nt, out.ntResponse) ||
        !readPayload(r, domain, out.domain) || !readPayload(r, user, out.user) ||
        !readPayload(r, workstation, out.workstation) || !readPayload(r, key, out.encryptedRandomSessionKey))
        return false;
    // This is the lowest offset of any non-empty field, or the message size when all fields are
    // empty. The acceptor compares it with the end of the MIC.
    out.lowestPayloadOffset = size;
    for (const Field* f : {&lm, &nt, &domain, &user, &workstation, &key})
        if (f->length != 0 && f->offset < out.lowestPayloadOffset) out.lowestPayloadOffset = f->offset;
    return true;
}

Bytes buildAuthenticate(const AuthenticateMessage& m, bool withMic) {
    ByteWriter w;
    w.writeBytes(kSignature, sizeof kSignature);
    w.writeU32LE(kMessageAuthenticate);
    // Six descriptors follow at offsets 12 to 52, in the order LM, NT, domain, user, workstation,
    // session key.
    const std::size_t fields = w.size();
    w.writeZeros(6 * 8);
    w.writeU32LE(m.flags);
    // The version is always written, so the payloads start at 72, or at 88 behind the zeroed MIC
    // space.
    w.writeBytes(m.version.data(), m.version.size());
    if (withMic) w.writeZeros(kMicSize);
    // Payload order as Windows and FreeRDP write it.
    writeField(w, fields + 16, m.domain);
    writeField(w, fields + 24, m.user);
    writeField(w, fields + 32, m.workstation);
    writeField(w, fields + 0, m.lmResponse);
    writeField(w, fields + 8, m.ntResponse);
    writeField(w, fields + 40, m.encryptedRandomSessionKey);
    return w.take();
}

}  // namespace kwq::platform::ntlm
