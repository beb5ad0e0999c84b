/*
 * Encodes and decodes SPNEGO negotiation tokens over a minimal DER layer: readDer splits one
 * tag-length-value element off a ByteReader, and derEncode wraps content in a tag and a
 * shortest-form length. The parsers go down through nested elements by reading from a copy of each
 * element's content reader, so an outer reader only ever moves past whole elements. The builders
 * work inside out, encoding the innermost values first and wrapping them in successively outer
 * tags. Unknown context fields are skipped rather than rejected.
 */
#include "platform/secpkg/spnego.h"

namespace kwq::platform::spnego {

const Bytes kOidSpnego = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
const Bytes kOidNtlm = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

// On any failure the reader is put back where it started. On success it sits just past the
// element, and both out.content and out.encoded point into the reader's buffer, so they stay valid
// only as long as that buffer does.
bool readDer(ByteReader& r, DerElement& out) {
    const std::size_t start = r.position();
    std::uint8_t tag = 0, first = 0;
    // Also fails when fewer than two bytes are left, since a tag and a first length byte are both
    // required.
    if (!r.readU8(tag) || (tag & 0x1f) == 0x1f || !r.readU8(first)) {  // multi-byte tags are not used here
        r.seek(start);
        return false;
    }
    std::size_t length = first;
    // Long form: the low seven bits count the big-endian length bytes that follow. Example: 82 01
    // 2C gives count 2 and length 0x012C = 300.
    if (first & 0x80) {
        const unsigned count = first & 0x7f;
        if (count == 0 || count > 4) {  // indefinite or absurd lengths
            r.seek(start);
            return false;
        }
        length = 0;
        for (unsigned i = 0; i < count; ++i) {
            std::uint8_t b = 0;
            if (!r.readU8(b)) {
                r.seek(start);
                return false;
            }
            length = (length << 8) | b;
        }
    }
    const std::uint8_t* content = nullptr;
    // A declared length larger than what remains makes readSpan fail, so the element is refused
    // here.
    if (!r.readSpan(content, length)) {
        r.seek(start);
        return false;
    }
    out.tag = tag;
    out.content = ByteReader(content, length);
    // encoded spans tag, length and content, which lets a caller keep an element's bytes exactly
    // as received.
    out.encoded = r.data() + start;
    out.encodedSize = r.position() - start;
    return true;
}

// Short form for content under 128 bytes, otherwise 0x80 plus the number of big-endian length
// bytes, using as few as the size needs. Example: 5 bytes of content get the length 05, and 300
// bytes get 82 01 2C. The writer is pre-sized for the tag plus up to five length bytes.
Bytes derEncode(std::uint8_t tag, const Bytes& content) {
    ByteWriter w(content.size() + 6);
    w.writeU8(tag);
    const std::size_t n = content.size();
    if (n < 0x80) {
        w.writeU8(static_cast<std::uint8_t>(n));
    } else {
        unsigned count = 0;
        // Counts the significant bytes of n: 300 reaches zero after two shifts, so count is 2.
        for (std::size_t v = n; v; v >>= 8) ++count;
        w.writeU8(static_cast<std::uint8_t>(0x80 | count));
        // Emits the length bytes most significant first; the cast keeps the low byte of each
        // shift.
        for (unsigned i = count; i-- > 0;) w.writeU8(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    w.writeBytes(content);
    return w.take();
}

namespace {

// Fails both on a malformed element and on one with another tag; on a tag mismatch the reader has
// still moved past that element.
bool readExpected(ByteReader& r, std::uint8_t tag, DerElement& out) { return readDer(r, out) && out.tag == tag; }

// Copies the content so the result outlives the buffer the element points into.
Bytes contentOf(const DerElement& e) {
    return Bytes(e.content.data(), e.content.data() + e.content.size());
}

// [n] { OCTET STRING }
bool readOctetsField(const DerElement& field, std::optional<Bytes>& out) {
    // Works on a copy of the field's content, and only the first element inside the field is read.
    ByteReader inner = field.content;
    DerElement octets;
    if (!readExpected(inner, kTagOctetString, octets)) return false;
    out = contentOf(octets);
    return true;
}

}  // namespace

// Each OID content is wrapped as an OID element and the elements are concatenated inside one
// SEQUENCE; an empty list yields 30 00.
Bytes encodeMechTypeList(const std::vector<Bytes>& mechTypes) {
    Bytes list;
    for (const auto& oid : mechTypes) {
        const auto e = derEncode(kTagOid, oid);
        list.insert(list.end(), e.begin(), e.end());
    }
    return derEncode(kTagSequence, list);
}

// Fields may come in any order. A repeated [0] appends its OIDs to those already read but replaces
// mechTypesDer, while a repeated token or MIC overwrites the earlier one. Succeeds only if a [0]
// mechTypes field was present.
bool parseNegTokenInit(const std::uint8_t* data, std::size_t size, NegTokenInit& out) {
    ByteReader r(data, size);
    DerElement app, oid, init, seq;
    if (!readExpected(r, kTagApplication0, app)) return false;
    ByteReader appContent = app.content;
    if (!readExpected(appContent, kTagOid, oid) || contentOf(oid) != kOidSpnego) return false;
    if (!readExpected(appContent, kTagNegTokenInit, init)) return false;
    ByteReader initContent = init.content;
    if (!readExpected(initContent, kTagSequence, seq)) return false;
    // Reset only after the outer wrappers are accepted, so an early failure leaves out untouched,
    // while a later one leaves it partly filled.
    out = NegTokenInit{};
    bool haveMechTypes = false;
    ByteReader fields = seq.content;
    while (fields.remaining() > 0) {
        DerElement field;
        if (!readDer(fields, field)) return false;
        if (field.tag == contextTag(0)) {
            ByteReader inner = field.content;
            DerElement list;
            if (!readExpected(inner, kTagSequence, list)) return false;
            // Keeps the raw MechTypeList from its SEQUENCE tag onward, because the mechListMIC is
            // computed over the encoded list.
            out.mechTypesDer.assign(list.encoded, list.encoded + list.encodedSize);
            ByteReader oids = list.content;
            while (oids.remaining() > 0) {
                DerElement mech;
                if (!readExpected(oids, kTagOid, mech)) return false;
                out.mechTypes.push_back(contentOf(mech));
            }
            haveMechTypes = true;
        } else if (field.tag == contextTag(2)) {
            if (!readOctetsField(field, out.mechToken)) return false;
        } else if (field.tag == contextTag(3)) {
            if (!readOctetsField(field, out.mechListMic)) return false;
        }
        // [1] reqFlags and anything newer are not used.
    }
    return haveMechTypes;
}

// Produces mechTypes and an optional mechToken, with no reqFlags or MIC. When mechTypesDer is
// given, it receives the same MechTypeList bytes that go into the token.
Bytes buildNegTokenInit(const std::vector<Bytes>& mechTypes, const std::optional<Bytes>& mechToken,
                        Bytes* mechTypesDer) {
    const Bytes list = encodeMechTypeList(mechTypes);
    if (mechTypesDer) *mechTypesDer = list;
    Bytes fields = derEncode(contextTag(0), list);
    if (mechToken) {
        const auto t = derEncode(contextTag(2), derEncode(kTagOctetString, *mechToken));
        fields.insert(fields.end(), t.begin(), t.end());
    }
    // The SPNEGO OID element and the [0] NegTokenInit are concatenated as the content of
    // [APPLICATION 0].
    Bytes app = derEncode(kTagOid, kOidSpnego);
    const auto init = derEncode(kTagNegTokenInit, derEncode(kTagSequence, fields));
    app.insert(app.end(), init.begin(), init.end());
    return derEncode(kTagApplication0, app);
}

// Every field is optional, so an empty sequence parses successfully with every member unset.
bool parseNegTokenResp(const std::uint8_t* data, std::size_t size, NegTokenResp& out) {
    ByteReader r(data, size);
    DerElement resp, seq;
    if (!readExpected(r, kTagNegTokenResp, resp)) return false;
    ByteReader respContent = resp.content;
    if (!readExpected(respContent, kTagSequence, seq)) return false;
    out = NegTokenResp{};
    ByteReader fields = seq.content;
    while (fields.remaining() > 0) {
        DerElement field;
        if (!readDer(fields, field)) return false;
        ByteReader inner = field.content;
        DerElement value;
        if (field.tag == contextTag(0)) {
            std::uint8_t state = 0;
            // negState must be an ENUMERATED of exactly one byte with a value from 0 to 3, the
            // four NegState members; anything else fails the whole parse.
            if (!readExpected(inner, kTagEnumerated, value) || value.content.size() != 1 ||
                !value.content.readU8(state) || state > 3)
                return false;
            out.negState = static_cast<NegState>(state);
        } else if (field.tag == contextTag(1)) {
            if (!readExpected(inner, kTagOid, value)) return false;
            out.supportedMech = contentOf(value);
        } else if (field.tag == contextTag(2)) {
            if (!readOctetsField(field, out.responseToken)) return false;
        } else if (field.tag == contextTag(3)) {
            if (!readOctetsField(field, out.mechListMic)) return false;
        }
    }
    return true;
}

// Emits only the members that are set, in ascending tag order [0] to [3].
Bytes buildNegTokenResp(const NegTokenResp& resp) {
    Bytes fields;
    auto append = [&fields](const Bytes& b) { fields.insert(fields.end(), b.begin(), b.end()); };
    if (resp.negState)
        append(derEncode(contextTag(0), derEncode(kTagEnumerated, {static_cast<std::uint8_t>(*resp.negState)})));
    if (resp.supportedMech) append(derEncode(contextTag(1), derEncode(kTagOid, *resp.supportedMech)));
    if (resp.responseToken) append(derEncode(contextTag(2), derEncode(kTagOctetString, *resp.responseToken)));
    if (resp.mechListMic) append(derEncode(contextTag(3), derEncode(kTagOctetString, *resp.mechListMic)));
    return derEncode(kTagNegTokenResp, derEncode(kTagSequence, fields));
}

}  // namespace kwq::platform::spnego
