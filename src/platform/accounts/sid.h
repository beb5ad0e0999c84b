// Security identifiers (MS-DTYP 2.4.2) and the well-known ones the gateway
// meets: the world, the NT AUTHORITY groups of a network logon, the BUILTIN
// aliases and the logon-session SID S-1-5-5-0-n.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kwq::platform {

struct Sid {
    std::uint8_t revision = 1;
    std::uint64_t authority = 0;  // 48-bit identifier authority
    std::vector<std::uint32_t> subAuthorities;

    Sid() = default;
    Sid(std::uint64_t auth, std::vector<std::uint32_t> subs) : authority(auth), subAuthorities(std::move(subs)) {}

    // The "S-1-5-32-544" form (ConvertSidToStringSidW); an authority of 2^32
    // or more is written in hexadecimal, as Windows does.
    std::wstring toString() const;
    // Parses the text form; nullopt for anything malformed (at most 15
    // sub-authorities, each a 32-bit number; S and the numbers only).
    static std::optional<Sid> fromString(const std::wstring& text);

    // This SID followed by one more sub-authority (domain SID + RID).
    Sid withRid(std::uint32_t rid) const;

    bool operator==(const Sid& o) const {
        return revision == o.revision && authority == o.authority && subAuthorities == o.subAuthorities;
    }
    bool operator!=(const Sid& o) const { return !(*this == o); }
    bool operator<(const Sid& o) const;
};

// WELL_KNOWN_SID_TYPE values of Windows that CreateWellKnownSid builds here
// without a domain SID.
enum class WellKnownSidType : std::uint32_t {
    Null = 0,
    World = 1,
    Local = 2,
    Network = 9,
    Interactive = 11,
    Anonymous = 13,
    AuthenticatedUser = 17,
    LocalSystem = 22,
    BuiltinDomain = 25,
    BuiltinAdministrators = 26,
    BuiltinUsers = 27,
    BuiltinGuests = 28,
    BuiltinPowerUsers = 29,
    BuiltinAccountOperators = 30,
    BuiltinSystemOperators = 31,
    BuiltinPrintOperators = 32,
    BuiltinBackupOperators = 33,
    BuiltinReplicator = 34,
    BuiltinRemoteDesktopUsers = 36,
};

// CreateWellKnownSid for the types above; nullopt for any other type.
std::optional<Sid> createWellKnownSid(std::uint32_t type);

// The logon-session SID S-1-5-5-0-n of logon n.
Sid logonSid(std::uint32_t logonId);
bool isLogonSid(const Sid& sid);

// Names of the SIDs that exist on every machine ("" domain for Everyone and
// LOCAL, "NT AUTHORITY", "BUILTIN"). False for every other SID.
bool lookupWellKnownSid(const Sid& sid, std::wstring& domain, std::wstring& name);
// The reverse: a well-known SID by domain and name, without regard to case.
// An empty domain matches the names of every well-known domain.
std::optional<Sid> findWellKnownSid(const std::wstring& domain, const std::wstring& name);

}  // namespace kwq::platform
