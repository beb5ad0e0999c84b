/*
 * Parses and prints SIDs in their text form and resolves the well-known SIDs through one fixed
 * table. Each row gives a creation type, authority, sub-authorities, domain and name;
 * createWellKnownSid searches it by type, lookupWellKnownSid by SID and findWellKnownSid by domain
 * and name, each taking the first matching row. Rows with type ~0u can be found by SID or name but
 * never created by type.
 */
#include "platform/accounts/sid.h"

#include <tuple>

#include "platform/accounts/textcase.h"

namespace kwq::platform {
namespace {

constexpr std::uint64_t kWorldAuthority = 1;
constexpr std::uint64_t kLocalAuthority = 2;
constexpr std::uint64_t kNtAuthority = 5;

struct WellKnown {
    std::uint32_t type;
    std::uint64_t authority;
    std::vector<std::uint32_t> subs;
    const wchar_t* domain;
    const wchar_t* name;
};

const std::vector<WellKnown>& wellKnownTable() {
    static const std::vector<WellKnown> table = {
        {0, 0, {0}, L"", L"NULL SID"},
        {1, kWorldAuthority, {0}, L"", L"Everyone"},
        {2, kLocalAuthority, {0}, L"", L"LOCAL"},
        {9, kNtAuthority, {2}, L"NT AUTHORITY", L"NETWORK"},
        {11, kNtAuthority, {4}, L"NT AUTHORITY", L"INTERACTIVE"},
        {13, kNtAuthority, {7}, L"NT AUTHORITY", L"ANONYMOUS LOGON"},
        {17, kNtAuthority, {11}, L"NT AUTHORITY", L"Authenticated Users"},
        {22, kNtAuthority, {18}, L"NT AUTHORITY", L"SYSTEM"},
        {25, kNtAuthority, {32}, L"BUILTIN", L"BUILTIN"},
        {26, kNtAuthority, {32, 544}, L"BUILTIN", L"Administrators"},
        {27, kNtAuthority, {32, 545}, L"BUILTIN", L"Users"},
        {28, kNtAuthority, {32, 546}, L"BUILTIN", L"Guests"},
        {29, kNtAuthority, {32, 547}, L"BUILTIN", L"Power Users"},
        {30, kNtAuthority, {32, 548}, L"BUILTIN", L"Account Operators"},
        {31, kNtAuthority, {32, 549}, L"BUILTIN", L"Server Operators"},
        {32, kNtAuthority, {32, 550}, L"BUILTIN", L"Print Operators"},
        {33, kNtAuthority, {32, 551}, L"BUILTIN", L"Backup Operators"},
        {34, kNtAuthority, {32, 552}, L"BUILTIN", L"Replicator"},
        {36, kNtAuthority, {32, 555}, L"BUILTIN", L"Remote Desktop Users"},
        // Aliases without a creation type of their own here.
        {~0u, kNtAuthority, {32, 556}, L"BUILTIN", L"Network Configuration Operators"},
        {~0u, kNtAuthority, {32, 558}, L"BUILTIN", L"Performance Monitor Users"},
        {~0u, kNtAuthority, {32, 559}, L"BUILTIN", L"Performance Log Users"},
        {~0u, kNtAuthority, {32, 562}, L"BUILTIN", L"Distributed COM Users"},
        {~0u, kNtAuthority, {32, 573}, L"BUILTIN", L"Event Log Readers"},
        {~0u, kNtAuthority, {32, 580}, L"BUILTIN", L"Remote Management Users"},
        {~0u, kNtAuthority, {15}, L"NT AUTHORITY", L"This Organization"},
        {~0u, kNtAuthority, {64, 10}, L"NT AUTHORITY", L"NTLM Authentication"},
    };
    return table;
}

// Reads decimal, or hexadecimal after 0x or 0X; only digits are accepted, so signs, spaces and
// empty text fail. "0x" alone is shorter than three characters, so it is read as decimal and fails
// at the x.
bool parseNumber(const std::wstring& text, std::uint64_t limit, std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    std::size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        i = 2;
    }
    for (; i < text.size(); ++i) {
        const wchar_t c = text[i];
        unsigned d;
        if (c >= L'0' && c <= L'9') d = static_cast<unsigned>(c - L'0');
        else if (base == 16 && c >= L'a' && c <= L'f') d = static_cast<unsigned>(c - L'a' + 10);
        else if (base == 16 && c >= L'A' && c <= L'F') d = static_cast<unsigned>(c - L'A' + 10);
        else return false;
        // Rejects any value above limit before it can overflow: with limit 255 and v = 25, digit 5
        // gives (255-5)/10 = 25, not exceeded, so 255 passes; digit 6 gives 24, exceeded, so 256
        // fails.
        if (v > (limit - d) / static_cast<unsigned>(base)) return false;
        v = v * static_cast<unsigned>(base) + d;
    }
    out = v;
    return true;
}

}  // namespace

std::wstring Sid::toString() const {
    std::wstring s = L"S-" + std::to_wstring(revision) + L"-";
    // Authorities from 2^32 upward print as twelve hex digits, 2^32 giving 0x000100000000; smaller
    // ones print in decimal.
    if (authority >= (1ull << 32)) {
        wchar_t buf[24];
        swprintf(buf, 24, L"0x%012llX", static_cast<unsigned long long>(authority));
        s += buf;
    } else {
        s += std::to_wstring(authority);
    }
    for (auto sub : subAuthorities) s += L"-" + std::to_wstring(sub);
    return s;
}

std::optional<Sid> Sid::fromString(const std::wstring& text) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        // Splits at every dash and keeps empty pieces, so "S-1--5" yields an empty part that
        // parseNumber then rejects.
        const auto dash = text.find(L'-', start);
        parts.push_back(text.substr(start, dash == std::wstring::npos ? std::wstring::npos : dash - start));
        if (dash == std::wstring::npos) break;
        start = dash + 1;
    }
    // The first three parts are S, revision and authority, so 18 parts allow at most 15
    // sub-authorities; "S-1-5" passes with none.
    if (parts.size() < 3 || parts.size() > 18 || (parts[0] != L"S" && parts[0] != L"s")) return std::nullopt;
    std::uint64_t rev = 0, auth = 0;
    if (!parseNumber(parts[1], 255, rev) || rev != 1) return std::nullopt;
    if (!parseNumber(parts[2], (1ull << 48) - 1, auth)) return std::nullopt;
    Sid sid;
    sid.revision = static_cast<std::uint8_t>(rev);
    sid.authority = auth;
    for (std::size_t i = 3; i < parts.size(); ++i) {
        std::uint64_t sub = 0;
        if (!parseNumber(parts[i], 0xFFFFFFFFull, sub)) return std::nullopt;
        sid.subAuthorities.push_back(static_cast<std::uint32_t>(sub));
    }
    return sid;
}

Sid Sid::withRid(std::uint32_t rid) const {
    Sid s = *this;
    s.subAuthorities.push_back(rid);
    return s;
}

bool Sid::operator<(const Sid& o) const {
    // Orders by revision, then authority, then sub-authorities lexicographically, so S-1-5-32
    // sorts before S-1-5-32-544, and that before S-1-5-33.
    return std::tie(revision, authority, subAuthorities) < std::tie(o.revision, o.authority, o.subAuthorities);
}

std::optional<Sid> createWellKnownSid(std::uint32_t type) {
    // ~0u marks table rows that have no creation type, so it must never match one of them.
    if (type == ~0u) return std::nullopt;
    for (const auto& w : wellKnownTable())
        if (w.type == type) return Sid(w.authority, w.subs);
    return std::nullopt;
}

Sid logonSid(std::uint32_t logonId) { return Sid(kNtAuthority, {5, 0, logonId}); }

bool isLogonSid(const Sid& sid) {
    // Checks authority 5, three sub-authorities and a first one of 5; the second sub-authority and
    // the revision are not looked at.
    return sid.authority == kNtAuthority && sid.subAuthorities.size() == 3 && sid.subAuthorities[0] == 5;
}

bool lookupWellKnownSid(const Sid& sid, std::wstring& domain, std::wstring& name) {
    // Every table SID has revision 1, so any other revision cannot match.
    if (sid.revision != 1) return false;
    for (const auto& w : wellKnownTable()) {
        // Rows with type ~0u are searched too, so aliases such as Event Log Readers get names.
        if (w.authority == sid.authority && w.subs == sid.subAuthorities) {
            domain = w.domain;
            name = w.name;
            return true;
        }
    }
    return false;
}

std::optional<Sid> findWellKnownSid(const std::wstring& domain, const std::wstring& name) {
    for (const auto& w : wellKnownTable()) {
        if (w.type == 0 || w.type == 25) continue;  // NULL SID and the BUILTIN domain are no groups
        // An empty domain skips this test; a non-empty one must equal the row's domain, so
        // Everyone and LOCAL, whose domain is empty, are found only with an empty domain.
        if (!domain.empty() && !equalsNoCase(domain, w.domain)) continue;
        if (equalsNoCase(name, w.name)) return Sid(w.authority, w.subs);
    }
    return std::nullopt;
}

}  // namespace kwq::platform
