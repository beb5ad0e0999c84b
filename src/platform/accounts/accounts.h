// The account store and the token functions that stand in for the Windows
// SAM, LogonUser, GetTokenInformation and LookupAccountSid.
//
// The store is the text file etc/kwqgateway/accounts under the machine root,
// UTF-8, one account a line:
//
//     DOMAIN\user:NT-hash-in-hex:group,group,...
//
// "." (or no domain at all) means the computer name. Groups are DOMAIN\name,
// BUILTIN\name (the local aliases, e.g. BUILTIN\Administrators) or a
// well-known name (Everyone, NT AUTHORITY\...). Blank lines and lines that
// start with '#' are skipped; a malformed line is logged (never its hash) and
// skipped. An account listed on more than one line takes its last line
// (accounts are added and changed by appending a line); the event log names
// the account and its lines. The file holds NT hashes, never passwords. It
// is read again whenever it changes, so adding an account needs no restart.
//
// SIDs are synthetic and stable: every domain has a SID S-1-5-21-a-b-c
// derived from its upper-cased name (the computer's own domain is the machine
// SID), and every account and group a RID derived from its upper-cased name.
// Built-in groups have their well-known SIDs. Every account is also a member
// of Everyone, BUILTIN\Users, NT AUTHORITY\NETWORK and
// NT AUTHORITY\Authenticated Users, and each logon adds a logon SID S-1-5-5-0-n that no
// lookup names.
//
// Failed logons lock an account by the lockout policy in the file "lockout"
// beside the store (lockout.h); it too is read again whenever it changes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/lockout.h"
#include "platform/accounts/sid.h"

namespace kwq::platform {

// TOKEN_GROUPS attributes (winnt.h).
constexpr std::uint32_t SE_GROUP_MANDATORY = 0x00000001;
constexpr std::uint32_t SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr std::uint32_t SE_GROUP_ENABLED = 0x00000004;
constexpr std::uint32_t SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;  // only matches deny entries: grants nothing
constexpr std::uint32_t SE_GROUP_LOGON_ID = 0xC0000000;

// Windows error numbers that the lookups report.
constexpr std::uint32_t ERROR_NONE_MAPPED = 1332;
constexpr std::uint32_t ERROR_LOGON_FAILURE = 1326;
constexpr std::uint32_t ERROR_INVALID_SID = 1337;

struct SidAndAttributes {
    Sid sid;
    std::uint32_t attributes = 0;
};

// What GetTokenInformation answers for TokenUser and TokenGroups, plus the
// names the token was made for.
struct AccessToken {
    SidAndAttributes user;
    std::vector<SidAndAttributes> groups;  // in token order, the logon SID last
    std::uint32_t logonId = 0;
    std::wstring domain;  // of the user, as the store spells it
    std::wstring name;

    bool hasGroup(const Sid& sid) const;  // EqualSid against every group, attributes not looked at
    std::wstring qualifiedName() const { return domain + L"\\" + name; }
};

struct Account {
    std::wstring domain;  // as in the file, "." replaced by the computer name
    std::wstring name;
    std::array<std::uint8_t, 16> ntHash{};
    Sid sid;
    std::vector<Sid> groups;  // the groups the line lists, resolved, in file order

    std::wstring qualifiedName() const { return domain + L"\\" + name; }
};

class AccountStore {
public:
    explicit AccountStore(std::filesystem::path file);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // The store of the machine: <machine root>/etc/kwqgateway/accounts. The
    // root is read on every call; one store is kept per file.
    static std::shared_ptr<AccountStore> machine();
    static std::filesystem::path machineFile();

    const std::filesystem::path& file() const { return file_; }

    // The account by domain and user name, without regard to case. An empty
    // domain or "." means the computer's own accounts; an empty domain also
    // finds the only account of that name in another domain.
    std::optional<Account> findAccount(const std::wstring& domain, const std::wstring& user);

    // The one form in which names of accounts are compared: DOMAIN\NAME in
    // upper case, with the domain of the account that a logon with the name
    // finds (findAccount): the name alone, ".\name" and the computer name in
    // any case before the name all give the computer's account, the name
    // alone also the only account of that name in another domain. A name
    // that finds no account (one removed since its logon) is taken as it is
    // written, "." and no domain meaning the computer. Two names name the
    // same account when their keys are equal. Nothing for a name without
    // its user part.
    std::optional<std::wstring> accountKey(const std::wstring& qualifiedName);

    // LookupAccountSid: accounts, groups of the store and well-known SIDs.
    // Returns 0, or ERROR_NONE_MAPPED (logon SIDs and unknown SIDs).
    std::uint32_t lookupSid(const Sid& sid, std::wstring& domain, std::wstring& name);
    // The SID of an account or group name (DOMAIN\name or name).
    std::optional<Sid> lookupName(const std::wstring& qualifiedName);

    // The token of a new logon of the account (a new logon SID each time).
    AccessToken createToken(const Account& account);

    // LogonUser: the account exists, is not locked out and the NT hash of
    // the password matches (compared in constant time). Returns the token of
    // the new logon. Counts the attempt for the lockout.
    std::optional<AccessToken> logonUser(const std::wstring& user, const std::wstring& domain,
                                         const std::wstring& password);

    // The lockout's verdict on one logon attempt of the account whose
    // password did or did not match; every logon path reports each attempt
    // of an existing account here. Logs (once) when the attempt locks it.
    LogonVerdict recordLogonAttempt(const Account& account, bool passwordMatches);
    bool isLockedOut(const Account& account);
    // The lockout policy file beside the store, and its policy now.
    std::filesystem::path lockoutFile() const;
    LockoutPolicy lockoutPolicy();
    // The clock of the lockout (tests move it).
    void setClock(std::function<LogonLockout::Clock::time_point()> now);
    // The administrator logon of the administration interface: the password
    // matches and the account is a member of BUILTIN\Administrators.
    bool isAdministratorLogon(const std::wstring& user, const std::wstring& domain, const std::wstring& password);

    // The SID of the computer's own domain.
    Sid machineSid();

    // A failed logon of a name that no account has (wrong passwords and
    // locked accounts are counted by recordLogonAttempt).
    void recordUnknownAccountLogon();
    // Whether the store file could be read, as of now.
    bool readable();

    // What an operator must see without a log file: the store that cannot
    // be read (once per change of the reason), an account locked out (once
    // per lock), a rate of failed logons far above normal (at most once a
    // minute). Each also goes to the log at WARN. The machine's stores
    // report to the event log; others report nowhere unless given a sink.
    enum class Warning { StoreUnreadable, AccountLockedOut, FailedLogonRate };
    using WarningSink = std::function<void(Warning, const std::string& text)>;
    void setWarningSink(WarningSink sink);

    struct Snapshot;  // one load of the file (internal)

private:
    std::shared_ptr<const Snapshot> current();
    LogonLockout::Clock::time_point now();
    void countFailedLogon();
    void warn(Warning kind, const std::string& text);

    const std::filesystem::path file_;
    std::mutex mutex_;
    std::shared_ptr<const Snapshot> snapshot_;
    std::atomic<std::uint32_t> nextLogonId_;

    LogonLockout lockout_;
    struct PolicyFile;  // the lockout file as last read (internal)
    std::unique_ptr<PolicyFile> policy_;  // under mutex_
    std::function<LogonLockout::Clock::time_point()> clock_;  // under mutex_; empty: steady_clock
    FailedLogonRate failedLogons_;
    std::string storeProblem_;  // under mutex_: the reason last reported, empty while readable
    WarningSink sink_;          // under mutex_
};

// Why the store file cannot be read ("No account store at ...", "... is a
// directory ...", "... cannot be read: <reason> ..."); nothing when it can.
std::optional<std::string> accountFileProblem(const std::filesystem::path& file);

// A warning when the store file can be read by its group or by others (it
// holds NT hashes); nothing when it cannot, does not exist or is no file.
std::optional<std::string> accountFileModeWarning(const std::filesystem::path& file);

// Windows-named helpers over the machine's store.
std::wstring ConvertSidToStringSid(const Sid& sid);
// Returns 0 or the Windows error (ERROR_NONE_MAPPED).
std::uint32_t LookupAccountSid(const Sid& sid, std::wstring& name, std::wstring& domain);

}  // namespace kwq::platform
