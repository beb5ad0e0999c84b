/*
 * Keeps a file of local accounts, one DOMAIN\name:NT-hash:groups per line, as an immutable
 * snapshot that current() reloads whenever the file's stat identity changes, and answers name, SID
 * and logon questions from it. Each load gives every account and every group that is not
 * well-known a SID derived from a digest of its upper-cased name, so SIDs do not depend on line
 * order. Logons go through findAccount, a constant-time hash comparison and the lockout tracker,
 * whose policy is reread from a "lockout" file beside the store when it changes. mutex_ guards the
 * snapshot, policy, clock and sink.
 */
#include "platform/accounts/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "common/log.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/messagetable.h"
#include "platform/accounts/ntcrypto.h"
#include "platform/accounts/textcase.h"
#include "platform/system.h"

namespace kwq::platform {
namespace {

auto logger() { return getLogger("Accounts"); }

// Attributes of every group in a created token; the logon SID adds SE_GROUP_LOGON_ID.
constexpr std::uint32_t kGroupDefault = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
// RIDs are kFirstRid plus a value below kRidSpan, so they run from 1000 to 1000 + 2^30 - 1.
constexpr std::uint32_t kFirstRid = 1000;
constexpr std::uint32_t kRidSpan = 1u << 30;

// Four digest bytes from `at` read little-endian: bytes 01 02 03 04 give 0x04030201.
std::uint32_t le32(const ntcrypto::Digest16& d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
           static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

// MD5 over the purpose text followed by the UTF-16LE of the upper-cased text, so names differing
// only in case get the same digest and the two purposes give unrelated values for one name.
ntcrypto::Digest16 nameDigest(const char* purpose, const std::wstring& text) {
    const std::string p(purpose);
    const auto utf16 = toUtf16le(upperCase(text));
    return ntcrypto::md5({ntcrypto::ConstSpan(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()), utf16});
}

// S-1-5-21-a-b-c, derived from the domain's upper-cased name.
Sid domainSid(const std::wstring& domain) {
    // The first twelve digest bytes make the three sub-authorities after 21.
    const auto d = nameDigest("kwq domain sid\n", domain);
    return Sid(5, {21, le32(d, 0), le32(d, 4), le32(d, 8)});
}

// Strips spaces, tabs, CR and LF at both ends; all-white text gives an empty string.
std::wstring trim(const std::wstring& s) {
    const auto first = s.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) return L"";
    const auto last = s.find_last_not_of(L" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Map key of an account or group: both parts upper-cased, so lookups ignore case.
std::wstring key(const std::wstring& domain, const std::wstring& name) {
    return upperCase(domain) + L"\\" + upperCase(name);
}

// Exactly 32 hex digits of either case, two per byte in order: "0aFF..." starts 0x0A, 0xFF.
// Anything else fails, and out may be partly written.
bool parseHash(const std::wstring& text, std::array<std::uint8_t, 16>& out) {
    if (text.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const wchar_t c = text[2 * i + j];
            unsigned d;
            if (c >= L'0' && c <= L'9') d = static_cast<unsigned>(c - L'0');
            else if (c >= L'a' && c <= L'f') d = static_cast<unsigned>(c - L'a' + 10);
            else if (c >= L'A' && c <= L'F') d = static_cast<unsigned>(c - L'A' + 10);
            else return false;
            v = v * 16 + d;
        }
        out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

// Splits DOMAIN\name; no backslash gives an empty domain.
void splitQualified(const std::wstring& text, std::wstring& domain, std::wstring& name) {
    // Only the first backslash splits, so "A\b\c" gives domain A and name "b\c".
    const auto bs = text.find(L'\\');
    if (bs == std::wstring::npos) {
        domain.clear();
        name = text;
    } else {
        domain = text.substr(0, bs);
        name = text.substr(bs + 1);
    }
}

// Domains whose members are all well-known: a name there that the table
// does not know is an error, not a new group.
bool isReservedDomain(const std::wstring& domain) {
    return equalsNoCase(domain, L"BUILTIN") || equalsNoCase(domain, L"NT AUTHORITY");
}

// Stat identity of a file; current() and lockoutPolicy() reload when it changes, so an edit, a
// replacement with another inode or a mode change gives a new identity.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;  // a change of mode (a store made readable) as well
    bool operator==(const FileId& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs;
    }
};

FileId statFile(const std::filesystem::path& path) {
    struct stat st {};
    FileId id;
    // A file that cannot be stat'ed gives the default identity, equal to that of any other missing
    // file.
    if (::stat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    id.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return id;
}

}  // namespace

// One load of the store, not changed after loadSnapshot returns, so a caller's shared copy stays
// consistent while a newer load replaces snapshot_.
struct AccountStore::Snapshot {
    FileId id;
    std::wstring computer;
    Sid machine;
    std::map<std::wstring, Account> accounts;  // by key(domain, name)
    struct Named {
        std::wstring domain;
        std::wstring name;
    };
    // Holds accounts and the non-well-known groups named in the file, with the spelling first
    // added for each key.
    std::map<Sid, Named> names;            // accounts and groups of the file
    std::map<std::wstring, Sid> sidByKey;  // the reverse
};

namespace {

// Assigns the SIDs of one load: a RID derived from the name, moved on past
// any RID already taken in the same domain (names taken in sorted order).
class SidAssigner {
public:
    explicit SidAssigner(std::wstring computer) : computer_(std::move(computer)) {}

    // Empty or "." means the local computer's domain.
    std::wstring resolveDomain(const std::wstring& domain) const {
        return (domain.empty() || domain == L".") ? computer_ : domain;
    }

    // A name already wanted keeps the spelling it was first added with.
    void add(const std::wstring& domain, const std::wstring& name) {
        const auto k = key(domain, name);
        if (!wanted_.count(k)) wanted_.emplace(k, std::make_pair(domain, name));
    }

    // Walks wanted_ in key order, so collisions are settled the same way whatever the line order.
    // Example: if two names in one domain both hash to RID 5000, the one whose key sorts first
    // gets 5000 and the other 5001; probing past 1000 + 2^30 - 1 wraps back to 1000.
    void assign(AccountStore::Snapshot& snap) {
        std::map<std::wstring, std::set<std::uint32_t>> taken;
        for (const auto& [k, dn] : wanted_) {
            const auto& [domain, name] = dn;
            const auto dk = upperCase(domain);
            std::uint32_t rid = kFirstRid + le32(nameDigest("kwq rid\n", dk + L"\\" + name), 0) % kRidSpan;
            auto& used = taken[dk];
            while (used.count(rid)) rid = kFirstRid + (rid - kFirstRid + 1) % kRidSpan;
            used.insert(rid);
            // The SID is the domain's derived SID plus the RID; RIDs are kept apart per
            // upper-cased domain in taken.
            const Sid sid = domainSid(domain).withRid(rid);
            snap.names[sid] = {domain, name};
            snap.sidByKey[k] = sid;
        }
    }

private:
    std::wstring computer_;
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> wanted_;
};

// One accepted line before SIDs exist; its domain already resolved, group domains still as
// written.
struct ParsedLine {
    std::size_t lineNo = 0;
    std::wstring domain, name;
    std::array<std::uint8_t, 16> hash{};
    std::vector<std::pair<std::wstring, std::wstring>> groups;  // domain, name as written
};

// "5 and 10", "5, 10 and 12".
std::string lineList(const std::vector<std::size_t>& numbers) {
    // A single number stands alone; none gives an empty string.
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
        text += std::to_string(numbers[i]);
    }
    return text;
}

// An account on more than one line: once per load of the file (so once per
// change of it), to the log and the event log, which is on by default.
void reportRepeatedAccounts(const std::filesystem::path& file, const AccountStore::Snapshot& snap,
                            const std::map<std::wstring, std::vector<std::size_t>>& lineNumbers) {
    // Only keys seen on two or more lines are reported; at() cannot miss, as every key here was
    // inserted into accounts in the same loop.
    for (const auto& [k, numbers] : lineNumbers) {
        if (numbers.size() < 2) continue;
        const Account& account = snap.accounts.at(k);
        const std::string text = "Account store " + file.string() + ": account " + toUtf8(account.qualifiedName()) +
                                 " is listed on lines " + lineList(numbers) + "; line " +
                                 std::to_string(numbers.back()) + " counts";
        LOG4CPLUS_WARN(logger(), text);
        reportWarningEvent(kCategoryGeneral, text);
    }
}

// `readable`: whether the file may be opened at all (a directory or a
// file that cannot be read gives a store without accounts).
std::shared_ptr<AccountStore::Snapshot> loadSnapshot(const std::filesystem::path& file, const FileId& id,
                                                     bool readable) {
    // The computer name and machine SID are set before any return, so an unreadable store still
    // answers machineSid and local-domain lookups.
    auto snap = std::make_shared<AccountStore::Snapshot>();
    snap->id = id;
    snap->computer = fromUtf8(computerName());
    snap->machine = domainSid(snap->computer);
    SidAssigner assigner(snap->computer);
    std::vector<ParsedLine> lines;

    if (!readable) return snap;
    std::ifstream in(file, std::ios::binary);
    // An open that fails here, after accountFileProblem passed, also gives a store without
    // accounts.
    if (!in) return snap;
    std::string raw;
    std::size_t lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        // Lines are UTF-8; blank lines and those starting with # after trimming are skipped.
        const std::wstring line = trim(fromUtf8(raw));
        if (line.empty() || line[0] == L'#') continue;
        // First colon ends the name, second ends the hash; the rest, colons included, is the group
        // list. Without a second colon the hash runs to the line's end and there are no groups.
        const auto c1 = line.find(L':');
        const auto c2 = c1 == std::wstring::npos ? c1 : line.find(L':', c1 + 1);
        ParsedLine p;
        p.lineNo = lineNo;
        std::wstring hash;
        std::wstring groups;
        if (c1 != std::wstring::npos) {
            splitQualified(trim(line.substr(0, c1)), p.domain, p.name);
            hash = trim(line.substr(c1 + 1, c2 == std::wstring::npos ? std::wstring::npos : c2 - c1 - 1));
            if (c2 != std::wstring::npos) groups = line.substr(c2 + 1);
        }
        // Resolved before the check, so an account written without a domain, or with ".", is
        // stored under the computer's name.
        p.domain = assigner.resolveDomain(trim(p.domain));
        p.name = trim(p.name);
        // A line is dropped when it has no colon, an empty name, a backslash left in the name, or
        // a hash that is not 32 hex digits.
        if (c1 == std::wstring::npos || p.name.empty() || p.name.find(L'\\') != std::wstring::npos ||
            !parseHash(hash, p.hash)) {
            LOG4CPLUS_WARN(logger(), "Account store " << file.string() << " line " << lineNo
                                                      << ": not DOMAIN\\user:NT-hash:groups; line skipped");
            continue;
        }
        std::wstringstream gs(groups);
        std::wstring g;
        // Comma-separated groups, each optionally DOMAIN\name; empty entries and entries with an
        // empty name are dropped silently.
        while (std::getline(gs, g, L',')) {
            g = trim(g);
            if (g.empty()) continue;
            std::wstring gd, gn;
            splitQualified(g, gd, gn);
            gd = trim(gd);
            gn = trim(gn);
            if (gn.empty()) continue;
            p.groups.emplace_back(gd, gn);
        }
        lines.push_back(std::move(p));
    }

    // First the names, so that SIDs do not depend on the order of the lines.
    for (const auto& p : lines) {
        // Accounts and the plain groups they name get SIDs here from every line, overridden ones
        // included; well-known names and anything in BUILTIN or NT AUTHORITY are left to the
        // well-known table.
        assigner.add(p.domain, p.name);
        for (const auto& [gd, gn] : p.groups)
            if (!findWellKnownSid(gd, gn) && !isReservedDomain(gd)) assigner.add(assigner.resolveDomain(gd), gn);
    }
    assigner.assign(*snap);

    // Accounts are added and changed by appending a line: the last line of
    // an account counts.
    std::map<std::wstring, std::vector<std::size_t>> lineNumbers;
    for (auto& p : lines) {
        const auto k = key(p.domain, p.name);
        // Every line of a key is counted, to report repeats once the map is complete.
        lineNumbers[k].push_back(p.lineNo);
        Account a;
        a.domain = p.domain;
        a.name = p.name;
        a.ntHash = p.hash;
        // at() cannot miss: every accepted line's key was added to the assigner above.
        a.sid = snap->sidByKey.at(k);
        for (const auto& [gd, gn] : p.groups) {
            // Well-known names first; in BUILTIN and NT AUTHORITY a name the table lacks stays
            // unresolved and is warned about, elsewhere it maps to the SID assigned above.
            std::optional<Sid> sid = findWellKnownSid(gd, gn);
            if (!sid && !isReservedDomain(gd)) {
                const auto it = snap->sidByKey.find(key(assigner.resolveDomain(gd), gn));
                if (it != snap->sidByKey.end()) sid = it->second;
            }
            if (!sid) {
                LOG4CPLUS_WARN(logger(), "Account store " << file.string() << ": unknown group " << toUtf8(gd) << "\\"
                                                          << toUtf8(gn) << " of " << toUtf8(a.qualifiedName())
                                                          << " left out");
                continue;
            }
            // A group listed twice on a line is kept once, in first-seen order.
            if (std::find(a.groups.begin(), a.groups.end(), *sid) == a.groups.end()) a.groups.push_back(*sid);
        }
        // Later lines replace earlier ones wholesale, groups included.
        snap->accounts.insert_or_assign(k, std::move(a));
    }
    reportRepeatedAccounts(file, *snap, lineNumbers);
    LOG4CPLUS_DEBUG(logger(), "Account store " << file.string() << " loaded, " << snap->accounts.size() << " accounts");
    return snap;
}

}  // namespace

bool AccessToken::hasGroup(const Sid& sid) const {
    for (const auto& g : groups)
        if (g.sid == sid) return true;
    return false;
}

struct AccountStore::PolicyFile {
    FileId id;
    LockoutPolicy policy;
};

// policy_ exists from the start, so lockoutPolicy always has an identity to compare against.
AccountStore::AccountStore(std::filesystem::path file)
    : file_(std::move(file)), policy_(std::make_unique<PolicyFile>()) {
    std::random_device rd;
    // Logon IDs start at 0x10000 plus a random multiple of 0x100 up to 0xFFFF00; random low bits
    // 0x0003 give 0x10300. createToken then counts up by one.
    nextLogonId_ = 0x10000 + (rd() & 0xFFFF) * 0x100;
}

AccountStore::~AccountStore() = default;

std::filesystem::path AccountStore::lockoutFile() const { return file_.parent_path() / "lockout"; }

LockoutPolicy AccountStore::lockoutPolicy() {
    const auto path = lockoutFile();
    const FileId id = statFile(path);
    std::lock_guard<std::mutex> lock(mutex_);
    // Reparse only on a change of identity. A missing file has the same identity as the initial
    // PolicyFile, so while none has been seen the default-constructed LockoutPolicy is kept; a
    // file that disappears later is parsed as empty text.
    if (!(policy_->id == id)) {
        std::vector<std::string> problems;
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        policy_->id = id;
        policy_->policy = parseLockoutPolicy(text, problems);
        for (const auto& problem : problems)
            LOG4CPLUS_WARN(logger(), "Lockout policy " << path.string() << " " << problem);
    }
    return policy_->policy;
}

void AccountStore::setClock(std::function<LogonLockout::Clock::time_point()> now) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(now);
}

LogonLockout::Clock::time_point AccountStore::now() {
    std::function<LogonLockout::Clock::time_point()> clock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The clock is copied under the lock and called outside it; without one set,
        // LogonLockout::Clock is read.
        clock = clock_;
    }
    return clock ? clock() : LogonLockout::Clock::now();
}

LogonVerdict AccountStore::recordLogonAttempt(const Account& account, bool passwordMatches) {
    // The policy is reread for each attempt, so edits to the lockout file take effect on the next
    // logon.
    const LockoutPolicy policy = lockoutPolicy();
    // Keyed by the upper-cased domain and name, so every spelling of one account shares its
    // lockout state.
    const auto result = lockout_.attempt(key(account.domain, account.name), passwordMatches, now(), policy);
    if (result.lockedNow) {
        warn(Warning::AccountLockedOut, "Account " + toUtf8(account.qualifiedName()) + " locked out after " +
                                            std::to_string(policy.threshold) + " failed logons within " +
                                            std::to_string(policy.window.count()) +
                                            " seconds; its logons are refused for " +
                                            std::to_string(policy.duration.count()) + " seconds");
    }
    // Every verdict other than Accepted counts toward the failed-logon rate.
    if (result.verdict != LogonVerdict::Accepted) countFailedLogon();
    return result.verdict;
}

void AccountStore::recordUnknownAccountLogon() { countFailedLogon(); }

void AccountStore::countFailedLogon() {
    // A result of 0 means no warning is due; otherwise it is the number to report.
    const std::uint64_t failed = failedLogons_.count(now());
    if (failed == 0) return;
    warn(Warning::FailedLogonRate,
         "Failed logons far above normal: more than " + std::to_string(FailedLogonRate::kDefaultThreshold) +
             " within one minute, " + std::to_string(failed) +
             " since the last such warning. Someone may be trying passwords; accounts are locked out by the "
             "lockout policy, unknown names are refused");
}

void AccountStore::setWarningSink(WarningSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

// The sink is copied under the lock and called after it, so a sink that calls back into the store
// cannot deadlock on mutex_.
void AccountStore::warn(Warning kind, const std::string& text) {
    LOG4CPLUS_WARN(logger(), text);
    WarningSink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
    }
    if (sink) sink(kind, text);
}

bool AccountStore::readable() {
    // current() first, so storeProblem_ reflects the file as it is now.
    current();
    std::lock_guard<std::mutex> lock(mutex_);
    return storeProblem_.empty();
}

bool AccountStore::isLockedOut(const Account& account) {
    return lockout_.isLocked(key(account.domain, account.name), now());
}

std::filesystem::path AccountStore::machineFile() { return underRoot("etc/kwqgateway/accounts"); }

std::shared_ptr<AccountStore> AccountStore::machine() {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<AccountStore>> stores;
    const auto file = machineFile();
    std::lock_guard<std::mutex> lock(mutex);
    // One store per account-file path, made once and kept for the process; its sink sends
    // unreadable-store warnings to the general event category and all others to authorisation.
    auto& store = stores[file];
    if (!store) {
        store = std::make_shared<AccountStore>(file);
        store->setWarningSink([](Warning kind, const std::string& text) {
            reportWarningEvent(kind == Warning::StoreUnreadable ? kCategoryGeneral : kCategoryAuthorisation, text);
        });
    }
    return store;
}

std::shared_ptr<const AccountStore::Snapshot> AccountStore::current() {
    // Stat outside the lock; the snapshot is swapped only when it is missing or its identity
    // differs.
    const FileId id = statFile(file_);
    std::shared_ptr<const Snapshot> snapshot;
    std::string newProblem;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!snapshot_ || !(snapshot_->id == id)) {
            // The file's problem is checked before loading; an unusable file gives a snapshot
            // without accounts, and an empty problem means readable.
            const std::string problem = accountFileProblem(file_).value_or("");
            snapshot_ = loadSnapshot(file_, id, problem.empty());
            // A reason is told once, until the store is read again.
            if (problem != storeProblem_) newProblem = problem;
            storeProblem_ = problem;
        }
        snapshot = snapshot_;
    }
    // Warned after the lock is let go; a problem that clears gives no message.
    if (!newProblem.empty()) warn(Warning::StoreUnreadable, newProblem);
    return snapshot;
}

std::optional<Account> AccountStore::findAccount(const std::wstring& domain, const std::wstring& user) {
    const auto snap = current();
    const bool local = domain.empty() || domain == L".";
    const auto it = snap->accounts.find(key(local ? snap->computer : domain, user));
    if (it != snap->accounts.end()) return it->second;
    // Only an empty domain falls back to a search by name alone; "." and named domains do not.
    if (!domain.empty()) return std::nullopt;
    const Account* only = nullptr;
    // Example: user "bob" with accounts HOST\BOB and OTHER\BOB finds neither, being ambiguous;
    // with only OTHER\BOB it finds that one.
    for (const auto& [k, a] : snap->accounts) {
        if (!equalsNoCase(a.name, user)) continue;
        if (only) return std::nullopt;  // ambiguous without a domain
        only = &a;
    }
    if (only) return *only;
    return std::nullopt;
}

std::optional<std::wstring> AccountStore::accountKey(const std::wstring& qualifiedName) {
    std::wstring domain, name;
    splitQualified(qualifiedName, domain, name);
    if (name.empty()) return std::nullopt;
    // A known account gives its own stored key, so every spelling that finds it maps to one key;
    // an unknown name still gets a key, with the computer for an empty or "." domain.
    if (const auto account = findAccount(domain, name)) return key(account->domain, account->name);
    const bool local = domain.empty() || domain == L".";
    return key(local ? current()->computer : domain, name);
}

std::uint32_t AccountStore::lookupSid(const Sid& sid, std::wstring& domain, std::wstring& name) {
    // Logon SIDs are refused before the tables; well-known SIDs are answered without loading the
    // store.
    if (isLogonSid(sid)) return ERROR_NONE_MAPPED;
    if (lookupWellKnownSid(sid, domain, name)) return 0;
    const auto snap = current();
    const auto it = snap->names.find(sid);
    if (it == snap->names.end()) return ERROR_NONE_MAPPED;
    domain = it->second.domain;
    name = it->second.name;
    return 0;
}

std::optional<Sid> AccountStore::lookupName(const std::wstring& qualifiedName) {
    std::wstring domain, name;
    splitQualified(qualifiedName, domain, name);
    if (auto wk = findWellKnownSid(domain, name)) return wk;
    const auto snap = current();
    const auto it = snap->sidByKey.find(key((domain.empty() || domain == L".") ? snap->computer : domain, name));
    if (it == snap->sidByKey.end()) return std::nullopt;
    return it->second;
}

AccessToken AccountStore::createToken(const Account& account) {
    AccessToken token;
    token.domain = account.domain;
    token.name = account.name;
    token.user = {account.sid, 0};
    token.logonId = nextLogonId_.fetch_add(1);
    // Adds a group once; a SID already present keeps its first attributes and position.
    auto add = [&token](const Sid& sid, std::uint32_t attributes) {
        if (!token.hasGroup(sid)) token.groups.push_back({sid, attributes});
    };
    // Order: World, the account's own groups, then Users, Network, Authenticated Users and the
    // logon SID.
    add(*createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::World)), kGroupDefault);
    for (const auto& g : account.groups) add(g, kGroupDefault);
    add(*createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::BuiltinUsers)), kGroupDefault);
    add(*createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::Network)), kGroupDefault);
    add(*createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::AuthenticatedUser)), kGroupDefault);
    add(logonSid(token.logonId), kGroupDefault | SE_GROUP_LOGON_ID);
    return token;
}

std::optional<AccessToken> AccountStore::logonUser(const std::wstring& user, const std::wstring& domain,
                                                   const std::wstring& password) {
    const auto account = findAccount(domain, user);
    // The hash is computed and compared before the account check, so known and unknown names take
    // the same path to this point.
    const auto hash = ntcrypto::ntHash(password);
    // The comparison runs for unknown users too, against a hash nobody has.
    static const std::array<std::uint8_t, 16> noAccount{};
    const bool match = ntcrypto::equalConstantTime(hash, account ? account->ntHash : noAccount);
    if (!account) {
        recordUnknownAccountLogon();
        return std::nullopt;
    }
    // A matching password is still refused when the lockout tracker does not accept it.
    if (recordLogonAttempt(*account, match) != LogonVerdict::Accepted) return std::nullopt;
    return createToken(*account);
}

bool AccountStore::isAdministratorLogon(const std::wstring& user, const std::wstring& domain,
                                        const std::wstring& password) {
    const auto token = logonUser(user, domain, password);
    if (!token) return false;
    // A full logon, so failures count toward lockout; true only when the account's own groups hold
    // BUILTIN\Administrators, as createToken adds it from no other source.
    return token->hasGroup(*createWellKnownSid(static_cast<std::uint32_t>(WellKnownSidType::BuiltinAdministrators)));
}

Sid AccountStore::machineSid() { return current()->machine; }

std::optional<std::string> accountFileProblem(const std::filesystem::path& file) {
    const std::string suffix = "; no account can log on";
    struct stat st {};
    // Names why no account can log on from the file: missing, not stat-able, a directory, not a
    // regular file, or not openable for reading; nothing when it opens.
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return "No account store at " + file.string() + suffix;
        return "The account store " + file.string() + " cannot be read: " + std::strerror(errno) + suffix;
    }
    if (S_ISDIR(st.st_mode)) return "The account store " + file.string() + " is a directory, not a file" + suffix;
    if (!S_ISREG(st.st_mode)) return "The account store " + file.string() + " is not a regular file" + suffix;
    // Opened and closed at once, only to test that the file can be opened for reading.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "The account store " + file.string() + " cannot be read: " + std::strerror(errno) + suffix;
    ::close(fd);
    return std::nullopt;
}

std::optional<std::string> accountFileModeWarning(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Warns only for a regular file with a group or other read bit; mode 0640 gives "has mode
    // 0640: it is readable by group".
    const bool group = st.st_mode & S_IRGRP;
    const bool others = st.st_mode & S_IROTH;
    if (!group && !others) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "The account store " + file.string() + " has mode " + mode + ": it is readable by " +
           (group && others ? "group and others" : group ? "group" : "others") +
           ", but it holds NT hashes, which log on like passwords; make it readable by its owner only (chmod 600)";
}

std::wstring ConvertSidToStringSid(const Sid& sid) { return sid.toString(); }

// This takes name before domain, lookupSid domain before name; answered by the machine store.
std::uint32_t LookupAccountSid(const Sid& sid, std::wstring& name, std::wstring& domain) {
    return AccountStore::machine()->lookupSid(sid, domain, name);
}

}  // namespace kwq::platform
