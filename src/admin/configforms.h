// The policy, server and message settings as they cross the administration
// interface: conversions between the wire structs and the context's records,
// and the checks that a setting must pass before anything is changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appcontext/appcontexttsgw.h"
#include "common/policy.h"
#include "kwqgateway/kwqgateway_types.h"
#include "radu/tunnelservices.h"

namespace kwq {

// Each text as UTF-16 Base64 with terminator, in order.
std::vector<std::string> encodeTextList(const std::vector<std::wstring>& texts);
// Each field read as UTF-16 Base64, in order, strictly (readBase64Utf16):
// an entry that cannot be read raises std::invalid_argument naming
// "<what> entry <n>".
std::vector<std::wstring> decodeTextList(const std::vector<std::string>& fields,
                                         const std::string& what = "text list");

// The resource policies' computerIps coming in. getServerPolicy sends them
// as plain (low-byte) text, while a client writes new ones as UTF-16 Base64;
// a tool that sends back what it read, under the policy's uid or a new one,
// must store what it read. A field is taken as UTF-16 Base64 when it is
// Base64 in its strict form (isStrictBase64) and its bytes are either
// UTF-16LE ASCII text (NUL units only at its end), or end with the NUL unit
// that a client's UTF-16 Base64 fields carry, or are padded with '=' (no
// host name or address holds '='); such a field is read strictly
// (readBase64Utf16). Any other field is the plain form. A host name or
// address is ASCII: an entry with a character outside ASCII, in either
// form, is refused; and so is an entry taken from UTF-16 Base64 whose own
// text would be taken as UTF-16 Base64 (such as "YQBiAAAA", itself the
// UTF-16 Base64 of "ab"), which could not be sent back as it is read. So
// every entry stored reads back as itself in the plain form. Each field, in
// order, is
//   - the first entry of `kept` (the addresses the policy holds now) whose
//     outgoing text it is, when there is one (entries read from an older
//     file are kept as they are);
//   - else read as above; a refusal names "<what> entry <n>".
// Each field and each kept entry is looked at once (a hash table of the
// fields), so sending back a policy of many addresses costs no more than
// sending it new.
std::vector<std::wstring> decodeAddressList(const std::vector<std::string>& fields,
                                            const std::vector<std::wstring>& kept,
                                            const std::string& what = "address list");
// Whether an address field is taken as UTF-16 Base64 (above).
bool isBase64Address(const std::string& field);

kwqgateway::ConnectionAuthorizationPolicy toWire(const ConnectionPolicy& policy);
kwqgateway::ResourceAuthorizationPolicy toWire(const ResourcePolicy& policy);
// New records; uids are taken as sent. Raises std::invalid_argument for
// what the configuration file could not hold and read back as it was sent:
// an enumeration other than 1, 2 or 3 (0 from a tool that left it unset),
// a text field that is not UTF-16 Base64 or holds a NUL character inside
// its text, a port list that is not UTF-8, a text with a control character
// other than TAB, LF and CR, or U+FFFE or U+FFFF. The exception's text
// names the policy and the field. A port list goes out as its UTF-8, so
// that it reads back as it was sent. `kept` is the record with the same uid
// that the context holds now, or null.
std::shared_ptr<ConnectionPolicy> fromWire(const kwqgateway::ConnectionAuthorizationPolicy& policy);
std::shared_ptr<ResourcePolicy> fromWire(const kwqgateway::ResourceAuthorizationPolicy& policy,
                                         const ResourcePolicy* kept);

// Raises std::invalid_argument "The port <n> is outside 1..65535." unless
// 1 <= port <= 65535.
void requirePort(std::int32_t port);

// The HTTPS port and the connection limit of saveServerConfig. Raises
// std::invalid_argument for a port outside 1..65535 (the i16 is sign-
// extended, as startServer takes it) or a limit below 1.
struct ServerSettings {
    std::int32_t port = 0;
    std::int32_t maxConnections = 0;
};
ServerSettings fromWire(const kwqgateway::ServerConfig& config);
// Both as their low 16 bits.
kwqgateway::ServerConfig toWire(const ServerSettings& settings);

// The consent and service-message settings of setMessageConfig, checked
// whole: both texts fit a TsProxy string message and the configuration file
// (the characters above), and both times are read.
// Raises std::invalid_argument otherwise.
struct MessageSettings {
    ConsentSettings consent;
    ServiceMessageSettings serviceMessage;
};
MessageSettings fromWire(const kwqgateway::MessageConfig& config);
kwqgateway::MessageConfig toWire(const MessageSettings& settings);

}  // namespace kwq
