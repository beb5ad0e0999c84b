/*
 * Converts between the admin interface's wire structs and the gateway's configuration records, in
 * both directions. Texts go out as UTF-16 Base64 fields and addresses as low-byte text, and each
 * decoder checks what it reads before it returns a record. Decoding checks that every text can be
 * stored in the XML configuration file, that each enumeration is 1..3 and that ports and limits
 * are in range. A bad value throws std::invalid_argument, with the field named and any quoted text
 * cut short. decodeAddressList maps a sent address back to the kept entry it was sent as, so an
 * unchanged address is taken over as stored, without being decoded again.
 */
#include "admin/configforms.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "admin/textforms.h"
#include "appcontext/servicetime.h"
#include "common/base64.h"
#include "common/textconv.h"
#include "radu/wire/answertypes.h"

namespace kwq {

namespace {

// Texts quoted in an error: at most this many bytes.
constexpr std::size_t kQuotedLimit = 64;

// Printable ASCII only: the text goes back to the client, and into logs.
std::string quoted(const std::string& text) {
    std::string shown;
    // Stops after kQuotedLimit bytes and turns each byte outside 0x20..0x7E into '?', a byte of a
    // multi-byte UTF-8 character included.
    for (std::size_t at = 0; at < text.size() && at < kQuotedLimit; ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        shown.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    // A 70-byte text shows its first 64 bytes, then "...", after the closing quote.
    return "\"" + shown + (text.size() > kQuotedLimit ? "\"..." : "\"");
}

// Keeps the low 16 bits, read as a signed value: 40000 becomes -25536, 70000 becomes 4464.
std::int16_t low16(std::int32_t value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFF));
}

// The configuration file is XML 1.0, which carries neither NUL nor a
// control character other than TAB, LF and CR, nor U+FFFE and U+FFFF: a
// text holding one would end the reading of the file at the next start.
bool fileCarries(wchar_t c) {
    // Below 0x20 only TAB, LF and CR pass; at or above it every character passes except the two
    // noncharacters.
    if (c < 0x20) return c == L'\t' || c == L'\n' || c == L'\r';
    return c != 0xFFFE && c != 0xFFFF;
}

// Returns the text unchanged, or throws at the first character the file cannot hold. The error
// gives its code in hex and its 1-based position: a NUL at index 2 reads "U+0000 at position 3".
std::wstring storable(std::wstring text, const std::string& what) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (fileCarries(text[at])) continue;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(text[at]));
        throw std::invalid_argument("The " + what + " holds the character " + code + " at position " +
                                    std::to_string(at + 1) + ", which the configuration file cannot hold.");
    }
    return text;
}

std::vector<std::wstring> storable(std::vector<std::wstring> texts, const std::string& what) {
    // Each entry is named by its 1-based index in the error, e.g. "userGroups entry 2".
    for (std::size_t at = 0; at < texts.size(); ++at) storable(texts[at], what + " entry " + std::to_string(at + 1));
    return texts;
}

// An enumeration of the interface: 1, 2 or 3. A tool that leaves the field
// unset sends 0.
template <typename Enum>
Enum enumeration(std::int32_t value, const std::string& what, const char* names) {
    // Refuses the unset 0, negatives and anything above 3; the values 1..3 are cast straight to
    // Enum.
    if (value < 1 || value > 3) {
        throw std::invalid_argument("The " + what + " " + std::to_string(value) + " is none of " + names + ".");
    }
    return static_cast<Enum>(value);
}

std::string connectionPolicyName(const kwqgateway::ConnectionAuthorizationPolicy& policy, const char* field) {
    return std::string("connection policy ") + std::to_string(policy.uid) + " " + field;
}

std::string resourcePolicyName(const kwqgateway::ResourceAuthorizationPolicy& policy, const char* field) {
    return std::string("resource policy ") + std::to_string(policy.uid) + " " + field;
}

std::wstring messageText(const std::string& field, const char* what) {
    // Decoded first, then checked for storable characters, then for the length a client can be
    // sent.
    std::wstring text = storable(readBase64Utf16(field, what), what);
    if (!tsproxy::messageTextFits(text)) {
        throw std::invalid_argument(std::string("The ") + what +
                                    " is longer than 32767 UTF-16 units, more than a client can be sent.");
    }
    return text;
}

boost::posix_time::ptime messageTime(const std::string& field, const char* name) {
    try {
        // Any failure of the conversion or the parse becomes one invalid_argument that quotes the
        // field.
        return timeFromText(fromLowByteText(field));
    } catch (const std::exception&) {
        throw std::invalid_argument(std::string("The ") + name + " " + quoted(field) +
                                    " is not a date and time such as 2024-Mar-05 14:30:00.");
    }
}

}  // namespace

std::vector<std::string> encodeTextList(const std::vector<std::wstring>& texts) {
    std::vector<std::string> fields;
    fields.reserve(texts.size());
    // Each text goes out with its terminator, in the order given.
    for (const auto& text : texts) fields.push_back(toBase64Utf16WithTerminator(text));
    return fields;
}

std::vector<std::wstring> decodeTextList(const std::vector<std::string>& fields, const std::string& what) {
    std::vector<std::wstring> texts;
    texts.reserve(fields.size());
    for (const auto& field : fields)
        texts.push_back(readBase64Utf16(field, what + " entry " + std::to_string(texts.size() + 1)));
    return texts;
}

// Decides whether an address field is UTF-16 Base64 or plain text. It must be non-empty strict
// Base64. An odd number of decoded bytes counts as Base64 only when the field is padded: "AAAA"
// decodes to three bytes with no padding, so it is read as plain text.
bool isBase64Address(const std::string& field) {
    if (field.empty() || !isStrictBase64(field)) return false;
    const bool padded = field.back() == '=';
    const auto bytes = base64Decode(field);
    if (bytes.size() % 2 != 0) return padded;
    const std::size_t units = bytes.size() / 2;
    bool ascii = true;
    bool nulSeen = false;
    for (std::size_t at = 0; at < units; ++at) {
        // UTF-16 little-endian: low byte first.
        const unsigned unit = bytes[2 * at] | (bytes[2 * at + 1] << 8);
        if (unit == 0) {
            nulSeen = true;
        } else if (nulSeen || unit > 0x7F) {
            // Text stays ASCII while every non-zero unit is at most 0x7F and no non-zero unit
            // follows a NUL.
            ascii = false;
        }
    }
    // Terminated when the last unit is zero; any one of ASCII, terminated or padded is enough.
    const bool terminated = units > 0 && bytes[2 * units - 2] == 0 && bytes[2 * units - 1] == 0;
    return ascii || terminated || padded;
}

namespace {

// One address field that matched no kept entry (decodeAddressList).
std::wstring readAddress(const std::string& field, const std::string& what) {
    // Base64 fields are decoded and other fields read byte by byte; either way the result must be
    // ASCII.
    const bool base64 = isBase64Address(field);
    std::wstring text = base64 ? readBase64Utf16(field, what) : fromLowByteText(field);
    if (std::any_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) > 0x7F; })) {
        throw std::invalid_argument("The " + what +
                                    " is not ASCII text: host names and addresses are ASCII (an international name "
                                    "is given in its ASCII form).");
    }
    // Such an address goes out as low-byte text that isBase64Address would take for Base64 on the
    // way back in, so the next read would decode it into another text.
    if (base64 && isBase64Address(narrow16(text))) {
        throw std::invalid_argument("The " + what + " " + quoted(narrow16(text)) +
                                    " would read back as the UTF-16 Base64 of another text, so it could not be sent "
                                    "back as it is read.");
    }
    return text;
}

}  // namespace

std::vector<std::wstring> decodeAddressList(const std::vector<std::string>& fields,
                                            const std::vector<std::wstring>& kept, const std::string& what) {
    // Each text sent, and the first kept entry that goes out as it: one pass
    // over the fields and one over the kept entries, whatever their number.
    std::unordered_map<std::string_view, const std::wstring*> sameAs;
    // With no kept entries the map stays empty, and every field goes through readAddress.
    if (!kept.empty()) {
        sameAs.reserve(fields.size());
        for (const auto& field : fields) sameAs.emplace(field, nullptr);
        for (const auto& entry : kept) {
            // Kept entries are compared in their outgoing form, the form toWire sends.
            const auto found = sameAs.find(toReadableLowByteText(entry));
            // Only the first kept entry with that form is taken; later ones leave it.
            if (found != sameAs.end() && found->second == nullptr) found->second = &entry;
        }
    }
    std::vector<std::wstring> texts;
    texts.reserve(fields.size());
    for (const auto& field : fields) {
        const auto found = sameAs.find(field);
        if (found != sameAs.end() && found->second != nullptr) {
            // A match takes the kept text as it is, so it is not decoded or checked again.
            texts.push_back(*found->second);
        } else {
            texts.push_back(readAddress(field, what + " entry " + std::to_string(texts.size() + 1)));
        }
    }
    return texts;
}

kwqgateway::ConnectionAuthorizationPolicy toWire(const ConnectionPolicy& policy) {
    kwqgateway::ConnectionAuthorizationPolicy out;
    out.uid = policy.uid;
    // Policy names and group lists go out with the terminator, which readBase64Utf16 reads back.
    out.policyName = toBase64Utf16WithTerminator(policy.policyName);
    out.policyOrder = policy.policyOrder;
    out.enabled = policy.enabled;
    out.methodes = static_cast<kwqgateway::AuthenticationMethodes::type>(policy.methodes);
    out.userGroupMemebership = encodeTextList(policy.userGroups);
    out.clientComputerGroupMembership = encodeTextList(policy.computerGroups);
    out.redirection = static_cast<kwqgateway::DeviceRedirection::type>(policy.redirection);
    out.customDeviceOptions = policy.customDeviceOptions;
    return out;
}

kwqgateway::ResourceAuthorizationPolicy toWire(const ResourcePolicy& policy) {
    kwqgateway::ResourceAuthorizationPolicy out;
    out.uid = policy.uid;
    out.policyName = toBase64Utf16WithTerminator(policy.policyName);
    out.policyDescription = toBase64Utf16WithTerminator(policy.policyDescription);
    out.enabled = policy.enabled;
    out.userGroups = encodeTextList(policy.userGroups);
    // Addresses go out as low-byte text, not Base64. decodeAddressList matches this form on the
    // way back in.
    for (const auto& address : policy.computerIPs) out.computerIps.push_back(toReadableLowByteText(address));
    out.portList = toUtf8(policy.portList);
    return out;
}

std::shared_ptr<ConnectionPolicy> fromWire(const kwqgateway::ConnectionAuthorizationPolicy& policy) {
    const auto what = [&](const char* field) { return connectionPolicyName(policy, field); };
    auto record = std::make_shared<ConnectionPolicy>();
    record->uid = policy.uid;
    // Error names take the form "connection policy 7 policyName".
    record->policyName = storable(readBase64Utf16(policy.policyName, what("policyName")), what("policyName"));
    record->policyOrder = policy.policyOrder;
    record->enabled = policy.enabled;
    record->methodes =
        enumeration<AuthenticationMethodes>(policy.methodes, what("methodes"), "PASSWORD (1), SMARTCARD (2), BOTH (3)");
    record->userGroups =
        storable(decodeTextList(policy.userGroupMemebership, what("userGroupMemebership")), what("userGroupMemebership"));
    record->computerGroups = storable(
        decodeTextList(policy.clientComputerGroupMembership, what("clientComputerGroupMembership")),
        what("clientComputerGroupMembership"));
    record->redirection = enumeration<DeviceRedirection>(policy.redirection, what("redirection"),
                                                         "ENABLED (1), DISABLEDEXSMARTCARD (2), CUSTOM (3)");
    record->customDeviceOptions = policy.customDeviceOptions;
    return record;
}

// `kept` is the stored record the addresses are matched against and may be null; only its
// computerIPs are read.
std::shared_ptr<ResourcePolicy> fromWire(const kwqgateway::ResourceAuthorizationPolicy& policy,
                                         const ResourcePolicy* kept) {
    const auto what = [&](const char* field) { return resourcePolicyName(policy, field); };
    auto record = std::make_shared<ResourcePolicy>();
    record->uid = policy.uid;
    record->policyName = storable(readBase64Utf16(policy.policyName, what("policyName")), what("policyName"));
    record->policyDescription =
        storable(readBase64Utf16(policy.policyDescription, what("policyDescription")), what("policyDescription"));
    record->enabled = policy.enabled;
    record->userGroups = storable(decodeTextList(policy.userGroups, what("userGroups")), what("userGroups"));
    // The kept addresses are looked at where they are, never copied.
    static const std::vector<std::wstring> noAddresses;
    record->computerIPs = storable(
        decodeAddressList(policy.computerIps, kept ? kept->computerIPs : noAddresses, what("computerIps")),
        what("computerIps"));
    // The port list is UTF-8 on the wire, not Base64.
    record->portList = storable(readUtf8(policy.portList, what("portList")), what("portList"));
    return record;
}

void requirePort(std::int32_t port) {
    if (port < 1 || port > 65535) throw std::invalid_argument("The port " + std::to_string(port) + " is outside 1..65535.");
}

ServerSettings fromWire(const kwqgateway::ServerConfig& config) {
    // The upper bound on maxConnections is not checked here, only that it is at least 1.
    ServerSettings settings{config.port, config.maxConnections};
    requirePort(settings.port);
    if (settings.maxConnections < 1) {
        throw std::invalid_argument("The connection limit " + std::to_string(settings.maxConnections) +
                                    " is below 1.");
    }
    return settings;
}

kwqgateway::ServerConfig toWire(const ServerSettings& settings) {
    kwqgateway::ServerConfig out;
    // Values above 32767 wrap through low16 into the 16-bit fields.
    out.port = low16(settings.port);
    out.maxConnections = low16(settings.maxConnections);
    return out;
}

MessageSettings fromWire(const kwqgateway::MessageConfig& config) {
    MessageSettings settings;
    settings.consent.enabled = config.consentEnabled;
    settings.consent.forced = config.consentForced;
    settings.consent.message = messageText(config.consentMessage, "consent message");
    auto& message = settings.serviceMessage;
    message.enabled = config.serviceMessageEnabled;
    // A negative ID sign-extends: -1 becomes 4294967295, and toWire's low16 turns it back into -1.
    message.id = static_cast<std::uint32_t>(static_cast<std::int32_t>(config.serviceMessageID));
    message.message = messageText(config.serviceMessage, "service message");
    // The end time is parsed before the start, so a bad end time is the one reported when both are
    // bad.
    message.end = messageTime(config.serviceMessageEndString, "service message end");
    message.start = messageTime(config.serviceMessageStartString, "service message start");
    return settings;
}

kwqgateway::MessageConfig toWire(const MessageSettings& settings) {
    kwqgateway::MessageConfig out;
    out.consentEnabled = settings.consent.enabled;
    out.consentForced = settings.consent.forced;
    // Messages go out without the terminator, unlike policy texts.
    out.consentMessage = toBase64Utf16(settings.consent.message);
    const auto& message = settings.serviceMessage;
    out.serviceMessageEnabled = message.enabled;
    out.serviceMessageID = low16(static_cast<std::int32_t>(message.id));
    out.serviceMessage = toBase64Utf16(message.message);
    // Times go out as timeToText's text in low-byte form. messageTime reads that form back through
    // fromLowByteText and timeFromText.
    out.serviceMessageStartString = toReadableLowByteText(timeToText(message.start));
    out.serviceMessageEndString = toReadableLowByteText(timeToText(message.end));
    return out;
}

}  // namespace kwq
