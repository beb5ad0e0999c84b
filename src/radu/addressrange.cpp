/*
 * Decides whether an address text lies in a "network/prefix" range by parsing both into 16-byte
 * network-order arrays and comparing their leading prefix bits. The range is checked before the
 * address, so a bad range is reported even when the address is bad too. The address is then folded
 * to IPv4 when it embeds one, and only an address of the range's family can match. Every rejection
 * returns false.
 */
#include "radu/addressrange.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/log.h"
#include "radu/radulog.h"
#include "common/textconv.h"

namespace kwq {
namespace {

struct IpAddress {
    bool v6 = false;
    // For IPv4 the other twelve bytes stay zero and are never compared, since the prefix is capped
    // at 32.
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4

    std::size_t bits() const { return v6 ? 128 : 32; }
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An IPv6 text (a scope suffix after "%" is dropped), else a dotted IPv4 text.
std::optional<IpAddress> parseAddress(const std::wstring& wide) {
    const std::string text = trimmed(narrow16(wide));
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    IpAddress a;
    const std::string unscoped = text.substr(0, text.find('%'));
    if (::inet_pton(AF_INET6, unscoped.c_str(), a.bytes.data()) == 1) {
        a.v6 = true;
        return a;
    }
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

// ::ffff:a.b.c.d and ::a.b.c.d (other than :: and ::1) as a.b.c.d.
IpAddress asIpv4IfEmbedded(const IpAddress& a) {
    if (!a.v6) return a;
    const auto& b = a.bytes;
    const bool zero80 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t v) { return v == 0; });
    const bool mapped = zero80 && b[10] == 0xff && b[11] == 0xff;
    const bool compatibleHigh = zero80 && b[10] == 0 && b[11] == 0;
    const bool lowIsNoneOrOne = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1;
    if (!mapped && !(compatibleHigh && !lowIsNoneOrOne)) return a;
    IpAddress v4;
    std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
    return v4;
}

// One to three decimal digits, nothing else.
std::optional<std::size_t> parsePrefix(const std::string& text) {
    // At most three digits bounds the value at 999, so it cannot overflow; leading zeros such as
    // "024" pass.
    if (text.empty() || text.size() > 3) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, std::size_t bits) {
    const std::size_t whole = bits / 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
    const std::size_t rest = bits % 8;
    if (rest == 0) return true;
    // For 20 bits: two whole bytes compare outright, then mask 0xf0 on byte 2. Zero bits compare
    // nothing and match every address of the family; 128 bits give rest 0 and never read past the
    // array.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool refuse(const std::wstring& range, const char* why) {
    LOG4CPLUS_WARN(raduLogger(), "Address range \"" << toUtf8(range) << "\" matches nothing: " << why);
    return false;
}

}  // namespace

bool isInAddressRange(const std::wstring& address, const std::wstring& range) {
    const auto slash = range.find(L'/');
    // A text without "/" is no range and logs nothing.
    if (slash == std::wstring::npos) return false;
    if (range.find(L'/', slash + 1) != std::wstring::npos) return refuse(range, "it holds more than one \"/\"");

    const auto network = parseAddress(range.substr(0, slash));
    if (!network) return refuse(range, "its network part is not an IP address");
    const auto prefix = parsePrefix(trimmed(narrow16(range.substr(slash + 1))));
    if (!prefix || *prefix > network->bits())
        return refuse(range, network->v6 ? "its prefix is not a number of 0 to 128" : "its prefix is not a number of 0 to 32");

    const auto parsed = parseAddress(address);
    if (!parsed) {
        LOG4CPLUS_WARN(raduLogger(), "\"" << toUtf8(address) << "\" is not an IP address: it lies in no range");
        return false;
    }
    const IpAddress candidate = asIpv4IfEmbedded(*parsed);
    // A v6 address left after folding never meets a v4 range, nor the other way round.
    if (candidate.v6 != network->v6) return false;
    return samePrefix(candidate, *network, *prefix);
}

}  // namespace kwq
