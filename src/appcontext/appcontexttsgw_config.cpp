// The configuration file KwqTsGateWay.cfg: load, save and first-start defaults.
#include <cstring>
#include <exception>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "appcontext/appcontexttsgw.h"
#include "appcontext/servicetime.h"
#include "common/filelock.h"
#include "common/log.h"
#include "common/textconv.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/messagetable.h"
#include "platform/system.h"

namespace kwq {

namespace {

// Logger shared by the loading and saving code below; loadConfig and keepFileReadInPart write
// their messages to it.
log4cplus::Logger logApp = getLogger("appcontext");

// Used when server.cipher is absent and by setDefaults; buildConfigTree writes whatever cipher is
// held, so after the next save this text is in the file explicitly.
const wchar_t* const kDefaultCipher = L"ALL:+HIGH:!EXPORT:!LOW:!MEDIUM";

// A value that cannot be read: nothing after it is read.
struct LoadEnded {};
// A required element is missing: the rest of its block is not read.
struct BlockEnded {};

// A value quoted in a message: at most this many characters.
constexpr std::size_t kQuotedValueLimit = 200;

// Returns the text as UTF-8 in double quotes; past 200 characters only the first 200 are kept and
// an ellipsis follows the closing quote, so a 500-character value shows as 200 characters in
// quotes plus "...".
std::string quotedValue(const std::wstring& text) {
    if (text.size() <= kQuotedValueLimit) return "\"" + toUtf8(text) + "\"";
    return "\"" + toUtf8(text.substr(0, kQuotedValueLimit)) + "\"...";
}

}  // namespace

// Reads values of the tree and notes, in a form an administrator can act on
// (the file, the key and the value), why something was not loaded.
class ConfigReader {
public:
    // Keeps a reference to the caller's problem list, which must outlive the reader; the file name
    // is turned into narrow text once for every message.
    ConfigReader(std::vector<std::string>& problems, const std::filesystem::path& file)
        : problems_(problems), file_(file.string()) {}

    // A problem that belongs to no single key, such as a file that could not be parsed, is added
    // as given.
    void note(const std::string& text) { problems_.push_back(text); }
    // A problem with one key of the file.
    void noteKey(const std::string& text) { note("Configuration file " + file_ + ": " + text); }

    // The child, or BlockEnded when it is missing.
    const WTree& required(const WTree& parent, const std::wstring& key, const std::wstring& path,
                          const std::string& consequence) {
        // The consequence text tells the administrator what is skipped; the throw leaves the
        // enclosing block, whose caller catches BlockEnded, while values already assigned stay.
        auto child = parent.get_child_optional(key);
        if (!child) {
            noteKey("element " + toUtf8(path) + " is missing; " + consequence);
            throw BlockEnded();
        }
        return *child;
    }

    // The node's value as T, or LoadEnded when it is malformed.
    template <typename T>
    T value(const WTree& node, const std::wstring& path, const char* kind) {
        // Text that does not parse as T gives no value, including empty text.
        auto parsed = node.get_value_optional<T>();
        if (!parsed) {
            endLoad(path, node.data(), std::string("is not ") + kind);
        }
        // Reached only with a value, since endLoad never returns.
        return *parsed;
    }

    // The message names the key, its quoted text and the reason; LoadEnded is not a
    // std::exception, so it passes every catch below except loadConfig's, and nothing after this
    // value is read.
    [[noreturn]] void endLoad(const std::wstring& path, const std::wstring& text, const std::string& why) {
        noteKey("value " + toUtf8(path) + " = " + quotedValue(text) + " " + why + "; the rest of the file is not read");
        throw LoadEnded();
    }

private:
    std::vector<std::string>& problems_;
    const std::string file_;
};

namespace {

// A TCP port: 1 to 65535. Anything else is malformed (never wrapped into
// 16 bits).
std::int32_t readPort(ConfigReader& reader, const WTree& node) {
    // Reading as 32 bits lets the range test see the value: 65536 or 0 parses and then fails it,
    // ending the load before readServerKeys assigns port, so port keeps its earlier value.
    const auto value = reader.value<std::int32_t>(node, L"server.port", "an integer");
    if (value < 1 || value > 65535) reader.endLoad(L"server.port", node.data(), "is not a port number from 1 to 65535");
    return value;
}

// Each problem of a load goes to the log, the event log and syslog (and, in
// the foreground run, the terminal): the service still starts, with what was
// read, so nothing else would tell the administrator.
void reportConfigProblems(const std::vector<std::string>& problems) {
    // An empty list leaves the event log untouched.
    if (problems.empty()) return;
    platform::EventLogWriter events(L"KWQGateway");
    // Each problem becomes its own error event, with its text, converted back to wide characters,
    // as the only insertion string.
    for (const std::string& problem : problems) {
        LOG4CPLUS_ERROR(logApp, problem);
        events.reportEvent(platform::kEventError, platform::kCategoryGeneral, platform::kMsgGeneralError,
                           {fromUtf8(problem)});
    }
}

// Example: listPath server.config.policy.resourceAuthorizations, name resourceAuthorization, index
// 2 gives server.config.policy.resourceAuthorizations.resourceAuthorization[2]; readPolicyList
// counts every child from 1, whatever its name.
std::wstring indexed(const std::wstring& listPath, const std::wstring& name, std::size_t index) {
    return listPath + L"." + name + L"[" + std::to_wstring(index) + L"]";
}

// Takes the text of each child in file order; child names are not checked, so any child counts as
// an entry, and a list element with no children gives an empty vector.
std::vector<std::wstring> readList(const WTree& list) {
    std::vector<std::wstring> entries;
    for (const auto& entry : list) entries.push_back(entry.second.data());
    return entries;
}

// add, unlike put, appends a new child each time, so entries keep their order and a duplicate
// entry is written twice.
WTree listTree(const std::vector<std::wstring>& entries, const wchar_t* childName) {
    WTree list;
    for (const auto& entry : entries) list.add(childName, entry);
    return list;
}

// readPolicyList catches BlockEnded and ends its loop, which makes this text true.
const char* const kPolicyDropped = "this policy and the ones after it in the list are dropped";

std::shared_ptr<ConnectionPolicy> readConnectionPolicy(ConfigReader& reader, const WTree& element,
                                                       const std::wstring& path) {
    // The policy is built apart from the list: a missing element throws BlockEnded before
    // readPolicyList pushes it, so a half-read policy is never kept, and a malformed value throws
    // LoadEnded out of both lists.
    auto policy = std::make_shared<ConnectionPolicy>();
    // Each missing key is reported with its full indexed path, such as
    // ...connectionAuthorization[2].uid.
    auto req = [&](const wchar_t* key) -> const WTree& {
        return reader.required(element, key, path + L"." + key, kPolicyDropped);
    };
    policy->uid = reader.value<std::int32_t>(req(L"uid"), path + L".uid", "an integer");
    // Taken as text with no check; an empty element gives an empty name.
    policy->policyName = req(L"policyName").data();
    policy->policyOrder = reader.value<std::int16_t>(req(L"policyOrder"), path + L".policyOrder", "a 16-bit integer");
    policy->enabled = reader.value<bool>(req(L"enabled"), path + L".enabled", "a boolean");
    // An enumeration that is not exactly "1", "2" or "3" ends the load.
    auto enumeration = [&](const wchar_t* key, auto& field, auto fromString) {
        // This name hides the policy element only inside the lambda; req still looks in the policy
        // element it captured.
        const WTree& element = req(key);
        // Only a std::runtime_error from the conversion is turned into a load end; its text is
        // quoted in parentheses after the reason.
        try {
            field = fromString(element.data());
        } catch (const std::runtime_error& e) {
            reader.endLoad(path + L"." + key, element.data(), std::string("is not 1, 2 or 3 (") + e.what() + ")");
        }
    };
    enumeration(L"methodes", policy->methodes, authenticationMethodesFromString);
    // Both group lists must be present but may be empty.
    policy->userGroups = readList(req(L"userGroups"));
    policy->computerGroups = readList(req(L"computerGroups"));
    enumeration(L"redirection", policy->redirection, deviceRedirectionFromString);
    policy->customDeviceOptions =
        reader.value<std::int16_t>(req(L"customDeviceOptions"), path + L".customDeviceOptions", "a 16-bit integer");
    return policy;
}

std::shared_ptr<ResourcePolicy> readResourcePolicy(ConfigReader& reader, const WTree& element,
                                                   const std::wstring& path) {
    // Same rules as readConnectionPolicy: a missing element drops this policy and the ones after
    // it, a malformed value ends the load; portList is kept as raw text, unparsed.
    auto policy = std::make_shared<ResourcePolicy>();
    auto req = [&](const wchar_t* key) -> const WTree& {
        return reader.required(element, key, path + L"." + key, kPolicyDropped);
    };
    policy->uid = reader.value<std::int32_t>(req(L"uid"), path + L".uid", "an integer");
    policy->policyName = req(L"policyName").data();
    policy->policyDescription = req(L"policyDescription").data();
    policy->enabled = reader.value<bool>(req(L"enabled"), path + L".enabled", "a boolean");
    policy->userGroups = readList(req(L"userGroups"));
    policy->computerIPs = readList(req(L"computerIPs"));
    policy->portList = req(L"portList").data();
    return policy;
}

// Reads one policy list; records read before a missing element stay. The
// counter is set to the largest uid only when the list was read to its end.
template <typename Policy, typename ReadOne>
void readPolicyList(ConfigReader& reader, const WTree& tree, const std::wstring& listPath,
                    std::vector<std::shared_ptr<Policy>>& list, std::int32_t& uidCounter, ReadOne readOne) {
    // An absent list leaves the vector as loadConfig cleared it and the counter unchanged.
    auto element = tree.get_child_optional(listPath);
    if (!element) return;
    try {
        // Starting at 0, an empty list element, or one whose uids are all at most 0, sets the
        // counter to 0.
        std::int32_t largest = 0;
        std::size_t index = 0;
        for (const auto& child : *element) {
            ++index;
            auto policy = readOne(reader, child.second, indexed(listPath, child.first, index));
            // Pushed at once, so policies read before a missing element stay in the list.
            list.push_back(policy);
            if (policy->uid > largest) largest = policy->uid;
        }
        // Reached only when no element was missing; after BlockEnded or LoadEnded the counter
        // keeps its earlier value, and nextUid still raises it above every uid in the list before
        // handing one out.
        uidCounter = largest;
    } catch (const BlockEnded&) {
    }
}

}  // namespace

// The keys directly under server: port, TLS switches, cipher and limit.
void AppContextTsGateway::readServerKeys(ConfigReader& reader, const WTree& tree) {
    // Absent gives 443; malformed ends the load with port as it was.
    if (auto node = tree.get_child_optional(L"server.port")) {
        port = readPort(reader, *node);
    } else {
        port = 443;
    }

    // Each entry binds a key to its member by reference, so one loop sets all four switches.
    struct Switch {
        const wchar_t* path;
        bool& member;
        bool fallback;
    };
    for (const Switch& tls : {Switch{L"server.enableTLSv1", enableTLSv1, false},
                              Switch{L"server.enableTLSv1_1", enableTLSv1_1, true},
                              Switch{L"server.enableTLSv1_2", enableTLSv1_2, true},
                              Switch{L"server.enableTLSv1_3", enableTLSv1_3, true}}) {
        // The fallback is set first, so an absent key and a bad value both end with it: TLS 1.0
        // off, 1.1 to 1.3 on.
        tls.member = tls.fallback;
        auto node = tree.get_child_optional(tls.path);
        if (!node) continue;
        if (auto value = node->get_value_optional<bool>()) {
            tls.member = *value;
        } else {
            // Unlike other values, a bad switch is only noted and reading goes on, naming the
            // fallback it got.
            reader.noteKey("value " + toUtf8(tls.path) + " = " + quotedValue(node->data()) + " is not a boolean; " +
                           (tls.fallback ? "true" : "false") + " is used");
        }
    }

    auto cipherNode = tree.get_child_optional(L"server.cipher");
    // A present cipher is taken as text unchecked, also when empty.
    cipher = cipherNode ? cipherNode->data() : std::wstring(kDefaultCipher);

    // Absent gives 30; malformed ends the load with the limit as it was.
    if (auto node = tree.get_child_optional(L"server.maxConnections")) {
        maxConnections = reader.value<std::int32_t>(*node, L"server.maxConnections", "an integer");
    } else {
        maxConnections = 30;
    }
}

// server.config.consent. A disabled block written before its settings were
// kept holds only its enabled element: its settings are then left as they
// are.
void AppContextTsGateway::readConsentBlock(ConfigReader& reader, const WTree& tree) {
    const std::wstring base = L"server.config.consent";
    auto consent = tree.get_child_optional(base);
    // Without the block or its enabled element no consent setting is touched.
    auto enabled = consent ? consent->get_child_optional(L"enabled") : boost::none;
    if (!enabled) return;
    consentEnabled = reader.value<bool>(*enabled, base + L".enabled", "a boolean");
    // A disabled block without forced is the short form buildConfigTree writes when settings were
    // not kept; consentSettingsKept then stays as it was.
    if (!consentEnabled && !consent->get_child_optional(L"forced")) return;
    // Set before the reads, so the next save writes forced and message back even when one of them
    // is missing here.
    consentSettingsKept = true;
    try {
        const char* const dropped = "the consent message is not read";
        const WTree& forced = reader.required(*consent, L"forced", base + L".forced", dropped);
        // A malformed forced ends the whole load, not only this block.
        consentForced = reader.value<bool>(forced, base + L".forced", "a boolean");
        consentMessage = reader.required(*consent, L"message", base + L".message", dropped).data();
    } catch (const BlockEnded&) {
    }
}

// server.config.serviceMessage; true when an enabled message was read whole
// (its timer is then armed once the lock is released). A disabled block is
// read as the consent block is; its message is not numbered.
bool AppContextTsGateway::readServiceMessageBlock(ConfigReader& reader, const WTree& tree) {
    const std::wstring base = L"server.config.serviceMessage";
    auto block = tree.get_child_optional(base);
    auto enabled = block ? block->get_child_optional(L"enabled") : boost::none;
    if (!enabled) return false;
    serviceMessageEnabled = reader.value<bool>(*enabled, base + L".enabled", "a boolean");
    // A disabled block without message is the short form written when settings were not kept.
    if (!serviceMessageEnabled && !block->get_child_optional(L"message")) return false;
    serviceMessageSettingsKept = true;
    try {
        const char* const dropped = "the service message settings after it are not read";
        serviceMessage = reader.required(*block, L"message", base + L".message", dropped).data();
        // start is read before end through pointers to the members, so a missing or malformed end
        // leaves the new start already assigned.
        const std::pair<const wchar_t*, boost::posix_time::ptime*> times[] = {{L"start", &serviceMessageStart},
                                                                              {L"end", &serviceMessageEnd}};
        for (const auto& [key, member] : times) {
            const WTree& node = reader.required(*block, key, base + L"." + key, dropped);
            try {
                *member = timeFromText(node.data());
            } catch (const std::exception&) {
                // LoadEnded is thrown outside the inner try, so the catch of std::exception does
                // not swallow it.
                reader.endLoad(base + L"." + key, node.data(), "is not a time");
            }
        }
    } catch (const BlockEnded&) {
        // A missing element arms no timer, even when enabled.
        return false;
    }
    if (!serviceMessageEnabled) return false;
    // A message read from the file is numbered 1, so isServiceMessageDue gives it only to
    // connections whose last id is 0.
    serviceMessageID = 1;
    return true;
}

// Order: parse under the file lock, read the settings under configMutex, arm the timer after that
// lock is let go, read logging, mark a partial read, report.
void AppContextTsGateway::loadConfig(const std::filesystem::path& path) {
    std::vector<std::string> problems;
    ConfigReader reader(problems, path);
    WTree tree;
    bool armTimer = false;
    bool fileRead = true;
    const std::string unread = "; no setting or policy was loaded from it";
    try {
        // saveConfig holds the same file lock for its whole write, so a parse never overlaps a
        // save of this path.
        std::lock_guard<std::mutex> fileGuard(fileLock(path));
        readXmlFile(tree, path);
    } catch (const boost::property_tree::xml_parser_error& e) {
        fileRead = false;
        const std::string where = e.line() > 0 ? "line " + std::to_string(e.line()) + ": " : std::string();
        reader.note("Configuration file " + path.string() + " could not be read (" + where + e.message() + ")" +
                    unread);
        // The cleared tree is still handed to readLoggingConfig below.
        tree.clear();
    } catch (const std::exception& e) {
        fileRead = false;
        reader.note("Configuration file " + path.string() + " could not be read (" + e.what() + ")" + unread);
        tree.clear();
    }

    // Such a file is still read: every server key takes its fallback and both policy lists end up
    // empty.
    if (fileRead && !tree.get_child_optional(L"server")) {
        reader.note("Configuration file " + path.string() + " is empty or holds no server element" + unread);
    }
    if (fileRead) {
        std::lock_guard<std::mutex> guard(configMutex);
        try {
            // Cleared first, so the file's lists replace those of setDefaults or an earlier load,
            // even when reading stops early.
            connectionPolicies.clear();
            resourcePolicies.clear();
            readServerKeys(reader, tree);
            readConsentBlock(reader, tree);
            // Assigned before the policies are read, so a LoadEnded in them still lets the timer
            // be armed.
            armTimer = readServiceMessageBlock(reader, tree);
            readPolicyList<ConnectionPolicy>(reader, tree, L"server.config.policy.connectionAuthorizations",
                                             connectionPolicies, capUidCounter, readConnectionPolicy);
            readPolicyList<ResourcePolicy>(reader, tree, L"server.config.policy.resourceAuthorizations",
                                           resourcePolicies, rapUidCounter, readResourcePolicy);
        } catch (const LoadEnded&) {
        }
    }

    // Outside configMutex; armServiceMessageTimer only posts, and its handler takes configMutex
    // itself.
    if (armTimer) armServiceMessageTimer();
    std::vector<std::string> loggingProblems;
    // Runs also for an unreadable file, with the empty tree.
    readLoggingConfig(tree, &loggingProblems);
    // Logging problems get the file name in front, as key problems do.
    for (const std::string& problem : loggingProblems) reader.noteKey(problem);
    // What was not read would be gone with the next save.
    if (!problems.empty()) {
        // Set for any noted problem, an unreadable file included; keepFileReadInPart then keeps
        // the file before the first save to this path.
        std::lock_guard<std::mutex> guard(configMutex);
        readInPart = path;
    }
    // Reported once the file's own appenders are in place.
    reportConfigProblems(problems);
}

// Pushes one default policy on each list without clearing them; the TLS switches and the
// service-message id and times are left as they are.
void AppContextTsGateway::setDefaults() {
    std::lock_guard<std::mutex> guard(configMutex);
    port = 443;
    maxConnections = 30;
    consentEnabled = false;
    consentForced = false;
    cipher = kDefaultCipher;
    consentMessage = L"standard consent message";
    serviceMessage = L"standard service message";
    serviceMessageEnabled = false;
    connectionPolicies.push_back(defaultConnectionPolicy());
    resourcePolicies.push_back(defaultResourcePolicy());
    setLoggingDefaults();
}

WTree AppContextTsGateway::buildConfigTree() {
    // One consistent snapshot; the tree is built without the lock.
    std::int32_t portValue, limit;
    TlsSettings tls;
    ConsentSettings consent;
    ServiceMessageSettings message;
    bool keepConsent = false, keepMessage = false;
    ConnectionPolicyList connections;
    ResourcePolicyList resources;
    {
        std::lock_guard<std::mutex> guard(configMutex);
        portValue = port;
        limit = maxConnections;
        tls = TlsSettings{cipher, enableTLSv1, enableTLSv1_1, enableTLSv1_2, enableTLSv1_3};
        consent = ConsentSettings{consentEnabled, consentForced, consentMessage};
        message = ServiceMessageSettings{serviceMessageEnabled, serviceMessage, serviceMessageID, serviceMessageStart,
                                         serviceMessageEnd};
        // A block that is enabled, or whose settings were read or set, is written whole; otherwise
        // only enabled, the short form the readers skip.
        keepConsent = consent.enabled || consentSettingsKept;
        keepMessage = message.enabled || serviceMessageSettingsKept;
        // Copies the shared pointers only; merges replace records instead of changing them, so
        // each copied record stays whole.
        connections = connectionPolicies;
        resources = resourcePolicies;
    }

    WTree tree;
    tree.put(L"server.port", portValue);
    tree.put(L"server.maxConnections", limit);
    tree.put(L"server.cipher", tls.cipher);
    // Only switches that differ from readServerKeys' fallbacks are written, so a file without them
    // reads back the same.
    if (tls.enableTLSv1) tree.put(L"server.enableTLSv1", true);
    if (!tls.enableTLSv1_1) tree.put(L"server.enableTLSv1_1", false);
    if (!tls.enableTLSv1_2) tree.put(L"server.enableTLSv1_2", false);
    if (!tls.enableTLSv1_3) tree.put(L"server.enableTLSv1_3", false);

    WTree consentTree;
    consentTree.put(L"enabled", consent.enabled);
    if (keepConsent) {
        consentTree.put(L"forced", consent.forced);
        consentTree.put(L"message", consent.message);
    }
    tree.add_child(L"server.config.consent", consentTree);

    WTree messageTree;
    messageTree.put(L"enabled", message.enabled);
    if (keepMessage) {
        messageTree.put(L"message", message.message);
        messageTree.put(L"start", timeToText(message.start));
        messageTree.put(L"end", timeToText(message.end));
    }
    tree.add_child(L"server.config.serviceMessage", messageTree);

    for (const auto& policy : connections) {
        WTree element;
        element.put(L"uid", policy->uid);
        element.put(L"policyName", policy->policyName);
        element.put(L"policyOrder", policy->policyOrder);
        element.put(L"enabled", policy->enabled);
        // Written as its integer value, the text the enumeration reader expects to be 1, 2 or 3.
        element.put(L"methodes", static_cast<std::int32_t>(policy->methodes));
        element.add_child(L"userGroups", listTree(policy->userGroups, L"userGroup"));
        element.add_child(L"computerGroups", listTree(policy->computerGroups, L"computerGroup"));
        element.put(L"redirection", static_cast<std::int32_t>(policy->redirection));
        element.put(L"customDeviceOptions", policy->customDeviceOptions);
        // add_child appends one element per policy, so order is kept; an empty list writes no list
        // element, and the next load then leaves the counter unchanged.
        tree.add_child(L"server.config.policy.connectionAuthorizations.connectionAuthorization", element);
    }
    for (const auto& policy : resources) {
        WTree element;
        element.put(L"uid", policy->uid);
        element.put(L"policyName", policy->policyName);
        element.put(L"policyDescription", policy->policyDescription);
        element.put(L"enabled", policy->enabled);
        element.add_child(L"userGroups", listTree(policy->userGroups, L"userGroup"));
        element.add_child(L"computerIPs", listTree(policy->computerIPs, L"ipRange"));
        element.put(L"portList", policy->portList);
        tree.add_child(L"server.config.policy.resourceAuthorizations.resourceAuthorization", element);
    }

    // Adds the logging settings to the same tree.
    writeLoggingConfig(tree);
    return tree;
}

void AppContextTsGateway::keepFileReadInPart(const std::filesystem::path& path) {
    {
        std::lock_guard<std::mutex> guard(configMutex);
        // Nothing is kept unless the last load of this same path noted a problem.
        if (!readInPart || *readInPart != path) return;
    }
    std::error_code ec;
    // symlink_status counts a dangling link as present; an error set in ec counts as absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        const auto kept = platform::keepAsOldFile(path);
        // The throw comes before any write, so saveConfig leaves the file as it is; readInPart
        // stays set and the next save tries again.
        if (!kept) {
            throw boost::property_tree::xml_parser_error(
                std::string("write error: the file was read only in part at the start and could not be kept (") +
                    std::strerror(errno) + "), so it is not replaced",
                path.string(), 0);
        }
        const std::string text = "Configuration file " + path.string() +
                                 " was read only in part at the start; it was kept as " + kept->string() +
                                 " before the first save replaced it";
        LOG4CPLUS_WARN(logApp, text);
        platform::reportWarningEvent(platform::kCategoryGeneral, text);
    }
    std::lock_guard<std::mutex> guard(configMutex);
    // Also reset when the file no longer exists, so only the first save after a partial read keeps
    // the file.
    readInPart.reset();
}

void AppContextTsGateway::saveConfig(const std::filesystem::path& path) {
    // One save at a time: the later one writes the later settings.
    std::lock_guard<std::mutex> fileGuard(fileLock(path));
    // Built while the file lock is held, so of two saves the later one builds and writes the later
    // settings.
    const WTree tree = buildConfigTree();
    keepFileReadInPart(path);
    // Written only after the partly read file was kept or found absent.
    writeXmlFile(tree, path);
}

}  // namespace kwq
