// SPNEGO tokens (RFC 4178, MS-SPNG) over a small DER reader and writer: the
// client's NegTokenInit inside the GSS-API InitialContextToken, and
// NegTokenResp in both directions. Pure codecs over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace kwq::platform::spnego {

using Bytes = std::vector<std::uint8_t>;

// DER identifiers used here.
constexpr std::uint8_t kTagEnumerated = 0x0a;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagApplication0 = 0x60;
constexpr std::uint8_t kTagNegTokenInit = 0xa0;
constexpr std::uint8_t kTagNegTokenResp = 0xa1;
inline constexpr std::uint8_t contextTag(unsigned n) { return static_cast<std::uint8_t>(0xa0 + n); }

// The content bytes of the object identifiers (without tag and length).
extern const Bytes kOidSpnego;  // 1.3.6.1.5.5.2
extern const Bytes kOidNtlm;    // 1.3.6.1.4.1.311.2.2.10

// One DER element: its tag, its content and its whole encoding.
struct DerElement {
    std::uint8_t tag = 0;
    ByteReader content;
    const std::uint8_t* encoded = nullptr;  // tag, length and content
    std::size_t encodedSize = 0;
};

// Reads the next element (single-byte tags, definite lengths of at most four
// length bytes, every length checked against what is left).
bool readDer(ByteReader& reader, DerElement& out);
// Tag, DER length and content.
Bytes derEncode(std::uint8_t tag, const Bytes& content);

struct NegTokenInit {
    std::vector<Bytes> mechTypes;  // OID contents, in the client's order
    Bytes mechTypesDer;            // the MechTypeList exactly as received, from its 30 tag
    std::optional<Bytes> mechToken;
    std::optional<Bytes> mechListMic;
};
// The InitialContextToken [APPLICATION 0] { SPNEGO OID, [0] NegTokenInit }.
bool parseNegTokenInit(const std::uint8_t* data, std::size_t size, NegTokenInit& out);
Bytes buildNegTokenInit(const std::vector<Bytes>& mechTypes, const std::optional<Bytes>& mechToken,
                        Bytes* mechTypesDer = nullptr);

enum class NegState : std::uint8_t { AcceptCompleted = 0, AcceptIncomplete = 1, Reject = 2, RequestMic = 3 };

struct NegTokenResp {
    std::optional<NegState> negState;
    std::optional<Bytes> supportedMech;  // OID content
    std::optional<Bytes> responseToken;
    std::optional<Bytes> mechListMic;
};
bool parseNegTokenResp(const std::uint8_t* data, std::size_t size, NegTokenResp& out);
Bytes buildNegTokenResp(const NegTokenResp& resp);

// The DER MechTypeList (SEQUENCE OF OID) of a list of OID contents.
Bytes encodeMechTypeList(const std::vector<Bytes>& mechTypes);

}  // namespace kwq::platform::spnego
