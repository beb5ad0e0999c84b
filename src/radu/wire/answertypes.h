// The TsProxy types the gateway answers with (MS-TSGU IDL): the
// response arms of TSG_PACKET. Null pointers as in requesttypes.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "radu/wire/requesttypes.h"

namespace kwq::tsproxy {

// Ranges of the MS-TSGU IDL.
constexpr std::uint32_t kMaxResponseData = 24000;
constexpr std::uint32_t kMaxCertChainLength = 24000;
constexpr std::uint32_t kMaxMessageBytes = 65536;  // TSG_MESSAGING_MAX_MESSAGE_LENGTH

constexpr std::uint32_t TSG_ASYNC_MESSAGE_CONSENT_MESSAGE = 1;
constexpr std::uint32_t TSG_ASYNC_MESSAGE_SERVICE_MESSAGE = 2;
constexpr std::uint32_t TSG_ASYNC_MESSAGE_REAUTH = 3;

// A GUID as NDR carries it: Data1, Data2 and Data3 as integers, Data4 as bytes.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
};

// TSG_REDIRECTION_FLAGS (eight BOOLs).
struct RedirectionFlags {
    std::int32_t enableAllRedirections = 0;
    std::int32_t disableAllRedirections = 0;
    std::int32_t driveRedirectionDisabled = 0;
    std::int32_t printerRedirectionDisabled = 0;
    std::int32_t portRedirectionDisabled = 0;
    std::int32_t reserved = 0;
    std::int32_t clipboardRedirectionDisabled = 0;
    std::int32_t pnpRedirectionDisabled = 0;
};

// TSG_PACKET_RESPONSE; responseDataLen is responseData's size.
struct PacketResponse {
    std::uint32_t flags = 0;
    std::uint32_t reserved = 0;
    std::optional<Bytes> responseData;
    RedirectionFlags redirectionFlags;
};

// TSG_PACKET_QUARENC_RESPONSE. certChainLen is the size of the chain's
// buffer in units with its zero.
struct QuarEncResponse {
    std::uint32_t flags = 0;
    std::uint32_t certChainLen = 0;
    std::optional<std::wstring> certChainData;
    Guid nonce;
    std::optional<VersionCaps> versionCaps;
};

// TSG_PACKET_STRING_MESSAGE. msgBuffer is a zero-terminated wide string in
// a buffer of msgBytes units (MaxCount = msgBytes on the wire); the
// messages the gateway sends set msgBytes to the text's size in bytes with
// its zero unit, which is more units than the text has and so valid.
struct StringMessage {
    std::int32_t isDisplayMandatory = 0;
    std::int32_t isConsentMandatory = 0;
    std::uint32_t msgBytes = 0;
    std::optional<std::wstring> msgBuffer;
};

// TSG_PACKET_REAUTH_MESSAGE
struct ReauthMessage {
    std::uint64_t tunnelContext = 0;
};

// TSG_PACKET_MSG_RESPONSE with its TSG_PACKET_TYPE_MESSAGE_UNION: msgType
// selects the arm, a string message for the consent and the service
// message, a reauthentication message for TSG_ASYNC_MESSAGE_REAUTH. An arm
// may be null.
struct MsgResponse {
    std::uint32_t msgID = 0;
    std::uint32_t msgType = 0;
    std::int32_t isMsgPresent = 0;
    std::optional<StringMessage> stringMessage;
    std::optional<ReauthMessage> reauthMessage;
};

// TSG_PACKET_CAPS_RESPONSE
struct CapsResponse {
    QuarEncResponse pktQuarEncResponse;
    MsgResponse pktConsentMessage;
};

// Whether a text fits a string message: msgBytes, its size in bytes with
// the terminating zero unit, is at most 65536, so the text has at most
// 32767 UTF-16 units.
bool messageTextFits(const std::wstring& text);

// The string message of a text as the gateway sends it: msgBytes = 2 x
// (UTF-16 units) + 2. Fails for a text that does not fit.
WireStatus makeStringMessage(const std::wstring& text, bool displayMandatory, bool consentMandatory,
                             StringMessage& out);

}  // namespace kwq::tsproxy
