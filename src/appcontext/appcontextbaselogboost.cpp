/*
 * Builds the application context's logging on log4cplus. Five LogAppenderSettings records are
 * filled from the server.config.logging part of a property tree by readLoggingConfig, or reset by
 * setLoggingDefaults, and written back by writeLoggingConfig. rebuildRootLogger turns the enabled
 * records into appenders on the root logger through createAppender. File appenders are wrapped so
 * each log file they open loses read rights for others. log4cplus is initialized once on first
 * use, and the root logger gets a null appender whenever nothing else is attached; the file also
 * finds the properties file, the local application data folder and the debug folder beneath it.
 */
#include "appcontext/appcontextbaselogboost.h"

#include <log4cplus/nullappender.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include <log4cplus/config.hxx>
#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/factory.h>

#include "common/log.h"
#include "common/textconv.h"
#include "platform/system.h"

namespace kwq {

const wchar_t* const kDefaultLogPattern = L"%d{%Y.%m.%d %H:%M:%S.%q} [%-15.15x] %-15.15c %-5.5p - %m%n";
const wchar_t* const kDefaultLogLayout = L"log4cplus::PatternLayout";
const wchar_t* const kDefaultLogFileName = L"RADU.log";

namespace {

log4cplus::Logger logLR = getLogger("appContextLR");

const wchar_t* const kConsoleClass = L"log4cplus::ConsoleAppender";
const wchar_t* const kWin32DebugClass = L"log4cplus::Win32DebugAppender";
const wchar_t* const kFileClass = L"log4cplus::FileAppender";
const wchar_t* const kRollingFileClass = L"log4cplus::RollingFileAppender";
const wchar_t* const kDailyRollingFileClass = L"log4cplus::DailyRollingFileAppender";

// Used when logLevel is absent from the file and by setLoggingDefaults.
constexpr std::int32_t kDefaultLogLevel = 20000;
constexpr std::uint32_t kDefaultBackupIndex = 10;
// A rollingfile element without maxFileSize reads as this size, while setLoggingDefaults and the
// record's initializer give kDefaultMaxFileSize, so a first start writes the larger value.
constexpr std::uint32_t kReadMaxFileSize = 1048576;
constexpr std::uint32_t kDefaultMaxFileSize = 10485760;

// Indexed by a LogSchedule value, so the order must match the enum from MONTHLY (0) to MINUTELY
// (5).
const char* const kScheduleNames[] = {"MONTHLY", "WEEKLY", "DAILY", "TWICE_DAILY", "HOURLY", "MINUTELY"};

// log4cplus keeps its factories in a registry that initialize() fills.
// Gives a root logger without appenders a silent one: a run without
// configured appenders logs nothing, and log4cplus then has no cause to
// print its "no appenders" complaint on the console.
void keepRootQuiet() {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    // The check is for an empty list, so the null appender is added only when no real appender is
    // attached; rebuildRootLogger calls this again after it has replaced the appenders.
    if (root.getAllAppenders().empty()) root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
}

void ensureLog4cplus() {
    // A function-local static is initialized once even under concurrent first calls, so
    // log4cplus::initialize and keepRootQuiet run a single time however many callers reach this.
    static const bool done = [] {
        log4cplus::initialize();
        keepRootQuiet();
        return true;
    }();
    (void)done;
}

// At DEBUG the log holds connection cookies: a log file is created readable
// by its owner only, and one that exists loses the right of others to read
// it. log4cplus itself would create it with the process's umask.
void restrictLogFile(const std::string& file) {
    // O_APPEND without O_TRUNC never shortens an existing log; O_CREAT gives a new file mode 0600,
    // further narrowed by the umask.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;  // the appender reports what it cannot open
    struct stat st {};
    // Clears every bit for others and keeps owner and group bits, e.g. 0644 becomes 0640; a file
    // already without bits for others is left as it is.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0007) != 0) ::fchmod(fd, st.st_mode & 0770);
    ::close(fd);
}

// A file appender of log4cplus whose files, those it starts after a
// roll-over included, are made by restrictLogFile.
template <typename Base>
class PrivateFileAppender : public Base {
public:
    explicit PrivateFileAppender(const log4cplus::helpers::Properties& properties)
        : Base((restrictLogFile(properties.getProperty(LOG4CPLUS_TEXT("File"))), properties)) {}

protected:
    void open(std::ios_base::openmode mode) override {
        // Runs on every open, including those after a roll-over, so each new file is created or
        // restricted before Base::open reaches it.
        restrictLogFile(this->filename);
        Base::open(mode);
    }
};

// The file appenders, made private; null for the other classes.
log4cplus::SharedAppenderPtr createPrivateFileAppender(const std::string& className,
                                                       const log4cplus::helpers::Properties& properties) {
    // Exact, case-sensitive class names; any other class gets null here and falls back to the
    // registry's factory in createAppender.
    if (className == "log4cplus::FileAppender")
        return log4cplus::SharedAppenderPtr(new PrivateFileAppender<log4cplus::FileAppender>(properties));
    if (className == "log4cplus::RollingFileAppender")
        return log4cplus::SharedAppenderPtr(new PrivateFileAppender<log4cplus::RollingFileAppender>(properties));
    if (className == "log4cplus::DailyRollingFileAppender")
        return log4cplus::SharedAppenderPtr(new PrivateFileAppender<log4cplus::DailyRollingFileAppender>(properties));
    return log4cplus::SharedAppenderPtr();
}

}  // namespace

// ---------------------------------------------------------------------------
// LogAppenderSettings

LogAppenderSettings::LogAppenderSettings(std::wstring appenderClass, std::optional<std::wstring> filename,
                                         std::uint32_t maxBackupIndex, std::uint32_t schedule)
    : appenderClass_(std::move(appenderClass)),
      layout_(kDefaultLogLayout),
      conversationPattern_(kDefaultLogPattern),
      filename_(std::move(filename)),
      maxBackupIndex_(maxBackupIndex),
      schedule_(schedule) {}

// Each generated getter returns a copy taken under lock_ and each setter assigns under it, so no
// caller holds a reference into the record.
#define KWQ_LOCKED_GETTER(type, name, field)       \
    type LogAppenderSettings::name() const {       \
        std::lock_guard<std::mutex> guard(lock_); \
        return field;                              \
    }
#define KWQ_LOCKED_SETTER(type, name, field)       \
    void LogAppenderSettings::name(type value) {   \
        std::lock_guard<std::mutex> guard(lock_); \
        field = std::move(value);                  \
    }

KWQ_LOCKED_GETTER(std::wstring, getAppenderClass, appenderClass_)
KWQ_LOCKED_SETTER(const std::wstring&, setAppenderClass, appenderClass_)
KWQ_LOCKED_GETTER(std::wstring, getLayout, layout_)
KWQ_LOCKED_SETTER(const std::wstring&, setLayout, layout_)
KWQ_LOCKED_GETTER(std::wstring, getConversationPattern, conversationPattern_)
KWQ_LOCKED_SETTER(const std::wstring&, setConversationPattern, conversationPattern_)
KWQ_LOCKED_GETTER(std::optional<std::wstring>, getFilename, filename_)
KWQ_LOCKED_SETTER(std::optional<std::wstring>, setFilename, filename_)
KWQ_LOCKED_GETTER(std::uint32_t, getMaxFileSize, maxFileSize_)
KWQ_LOCKED_SETTER(std::uint32_t, setMaxFileSize, maxFileSize_)
KWQ_LOCKED_GETTER(std::uint32_t, getMaxBackupIndex, maxBackupIndex_)
KWQ_LOCKED_SETTER(std::uint32_t, setMaxBackupIndex, maxBackupIndex_)
KWQ_LOCKED_GETTER(std::uint32_t, getSchedule, schedule_)
KWQ_LOCKED_SETTER(std::uint32_t, setSchedule, schedule_)
KWQ_LOCKED_GETTER(bool, getEnabled, enabled_)
KWQ_LOCKED_SETTER(bool, setEnabled, enabled_)

#undef KWQ_LOCKED_GETTER
#undef KWQ_LOCKED_SETTER

log4cplus::SharedAppenderPtr LogAppenderSettings::createAppender() const {
    ensureLog4cplus();
    std::lock_guard<std::mutex> guard(lock_);
    // The registry lookup comes first even for the file classes, so a class without a factory
    // fails before any private appender is made.
    const std::string className = toUtf8(appenderClass_);
    log4cplus::spi::AppenderFactory* factory = log4cplus::spi::getAppenderFactoryRegistry().get(className);
    if (factory == nullptr) {
        log4cplus::helpers::getLogLog().error("PropertyConfigurator::configureAppenders()- Cannot find AppenderFactory: " +
                                              className);
        return log4cplus::SharedAppenderPtr();
    }

    log4cplus::helpers::Properties properties;
    // Append keeps earlier content across restarts, and ImmediateFlush writes each event out as it
    // is logged.
    properties.setProperty("Append", "true");
    properties.setProperty("ImmediateFlush", "true");
    if (filename_) properties.setProperty("File", toUtf8(*filename_));
    properties.setProperty("MaxFileSize", std::to_string(maxFileSize_));
    properties.setProperty("MaxBackupIndex", std::to_string(maxBackupIndex_));
    // A schedule above MINUTELY would index past kScheduleNames, so it sets no Schedule property
    // and the appender keeps its own default.
    if (schedule_ <= MINUTELY) properties.setProperty("Schedule", kScheduleNames[schedule_]);

    log4cplus::SharedAppenderPtr appender;
    try {
        appender = createPrivateFileAppender(className, properties);
        if (!appender) appender = factory->createObject(properties);
    } catch (const std::exception& e) {
        log4cplus::helpers::getLogLog().error(std::string("PropertyConfigurator::configureAppenders()- ") + e.what());
        appender = log4cplus::SharedAppenderPtr();
    }
    if (!appender) {
        log4cplus::helpers::getLogLog().error("PropertyConfigurator::configureAppenders()- Failed to create appender: ");
        return log4cplus::SharedAppenderPtr();
    }

    // Layout names match case-insensitively; a name matching none of the three leaves the appender
    // with whatever layout it was constructed with.
    if (equalsIgnoreCase(layout_, L"log4cplus::PatternLayout")) {
        appender->setLayout(std::make_unique<log4cplus::PatternLayout>(toUtf8(conversationPattern_)));
    } else if (equalsIgnoreCase(layout_, L"log4cplus::SimpleLayout")) {
        appender->setLayout(std::make_unique<log4cplus::SimpleLayout>());
    } else if (equalsIgnoreCase(layout_, L"log4cplus::TTCCLayout")) {
        appender->setLayout(std::make_unique<log4cplus::TTCCLayout>());
    }
    return appender;
}

// ---------------------------------------------------------------------------
// ApplicationContextBaseLogBoost

ApplicationContextBaseLogBoost::ApplicationContextBaseLogBoost()
    : console_(kConsoleClass, std::nullopt, 1, WEEKLY),
      win32debug_(kWin32DebugClass, std::nullopt, 1, WEEKLY),
      file_(kFileClass, std::wstring(kDefaultLogFileName), 1, WEEKLY),
      rollingfile_(kRollingFileClass, std::wstring(kDefaultLogFileName), kDefaultBackupIndex, WEEKLY),
      dailyrollingfile_(kDailyRollingFileClass, std::wstring(kDefaultLogFileName), kDefaultBackupIndex, DAILY) {
    // Called here so that log4cplus's factory registry is filled before any record is read or any
    // appender built.
    ensureLog4cplus();
}

ApplicationContextBaseLogBoost::~ApplicationContextBaseLogBoost() = default;

std::string ApplicationContextBaseLogBoost::getCompanyName() { return "Veldmark"; }
std::string ApplicationContextBaseLogBoost::getProductName() { return "KWQ-LORIM"; }

std::optional<std::wstring> ApplicationContextBaseLogBoost::getModuleDirectory() const {
    std::filesystem::path module = platform::modulePath();
    // Returns nothing when the module path is unknown or has no parent, for example a bare file
    // name.
    if (module.empty() || !module.has_parent_path()) return std::nullopt;
    return fromUtf8(module.parent_path().string());
}

std::wstring ApplicationContextBaseLogBoost::getPropertiesFilePath() {
    std::wstring module = fromUtf8(platform::modulePath().string());
    if (module.empty()) return std::wstring();
    // Takes the first occurrence of the first extension found, e.g. "/opt/gw/radu.exe" gives
    // "/opt/gw/radu.properties"; a path with none of the three, as is usual on this system, gives
    // an empty string.
    for (const wchar_t* extension : {L".exe", L".dll", L".ds"}) {
        std::size_t at = module.find(extension);
        if (at != std::wstring::npos) return module.substr(0, at) + L".properties";
    }
    return std::wstring();
}

std::optional<std::wstring> ApplicationContextBaseLogBoost::getLocalAppDataFolder() {
    std::lock_guard<std::mutex> guard(folderCacheMutex_);
    // Only a successful lookup is cached; a failure resets the cache so the next call tries the
    // environment again.
    if (localAppDataFolder_) return localAppDataFolder_;

    std::filesystem::path folder;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is ignored and HOME is used instead; with neither set, the folder
    // stays empty and the call fails.
    if (dataHome != nullptr && dataHome[0] == '/') {
        folder = dataHome;
    } else if (home != nullptr && home[0] != '\0') {
        folder = std::filesystem::path(home) / ".local" / "share";
    }
    std::error_code ec;
    // The error_code overloads keep a failed create or stat from throwing; the result is checked
    // on the next line.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (folder.empty() || ec || !std::filesystem::is_directory(folder, ec)) {
        LOG4CPLUS_ERROR(logLR, "SHGetFolderPath failed!");
        localAppDataFolder_.reset();
        return std::nullopt;
    }
    localAppDataFolder_ = fromUtf8(folder.string());
    return localAppDataFolder_;
}

std::optional<std::filesystem::path> ApplicationContextBaseLogBoost::getDebugLogDirectory() {
    std::optional<std::wstring> folder = getLocalAppDataFolder();
    if (!folder) return std::nullopt;
    // The final empty component gives the path a trailing separator.
    return std::filesystem::path(toUtf8(*folder)) / getCompanyName() / getProductName() / "Debug" / "";
}

bool ApplicationContextBaseLogBoost::createDebugLogDirectory() {
    // Holds the log setup mutex while resolving and creating, so this does not interleave with
    // other log setup that takes the same mutex.
    std::lock_guard<std::mutex> guard(getLogSetupMutex());
    std::optional<std::filesystem::path> directory = getDebugLogDirectory();
    if (!directory) return false;
    // This overload throws std::filesystem_error on failure and returns false when the folder
    // already existed.
    return std::filesystem::create_directories(*directory);
}

// ---------------------------------------------------------------------------
// Configuration keys

namespace {

const wchar_t* const kLoggingPath = L"server.config.logging";

std::wstring describe(const std::wstring& path, const std::wstring& value) {
    // For example, describe(L"a.b", L"x") gives a.b = "x".
    return path + L" = \"" + value + L"\"";
}

template <typename T>
std::optional<T> readNumber(const WTree& parent, const wchar_t* key, const std::wstring& where,
                            std::vector<std::string>* problems) {
    auto child = parent.get_child_optional(key);
    // A missing key is not a problem: the caller's default applies silently, and only a key whose
    // text fails to convert is reported.
    if (!child) return std::nullopt;
    auto value = child->get_value_optional<T>();
    if (!value && problems) {
        problems->push_back("value " + toUtf8(describe(where + L"." + key, child->data())) +
                            " is malformed; the default is used");
    }
    if (!value) return std::nullopt;
    return *value;
}

void readRecord(const WTree& element, const std::wstring& where, LogAppenderSettings& record, const wchar_t* className,
                std::vector<std::string>* problems) {
    // Every field missing from the element falls back to its default rather than to the record's
    // current value, so re-reading a shorter element resets the fields it leaves out.
    record.setAppenderClass(className);
    auto text = [&](const wchar_t* key, const wchar_t* fallback) {
        auto child = element.get_child_optional(key);
        return child ? child->data() : std::wstring(fallback);
    };
    record.setLayout(text(L"layout", kDefaultLogLayout));
    record.setConversationPattern(text(L"conversationPattern", kDefaultLogPattern));
    // A record without an enabled key stays disabled.
    record.setEnabled(readNumber<bool>(element, L"enabled", where, problems).value_or(false));

    const std::wstring cls = className;
    // Console and debugger records have no file, so their filename and the fields after it are
    // never touched; the plain file class stops after the filename.
    if (cls == kConsoleClass || cls == kWin32DebugClass) return;
    record.setFilename(text(L"filename", kDefaultLogFileName));
    if (cls == kFileClass) return;
    record.setMaxBackupIndex(readNumber<std::uint32_t>(element, L"maxBackupIndex", where, problems)
                                 .value_or(kDefaultBackupIndex));
    if (cls == kRollingFileClass) {
        record.setMaxFileSize(
            readNumber<std::uint32_t>(element, L"maxFileSize", where, problems).value_or(kReadMaxFileSize));
        return;
    }
    // The file holds the schedule plus one; a missing or malformed value defaults to DAILY + 1.
    std::uint32_t schedule = readNumber<std::uint32_t>(element, L"schedule", where, problems).value_or(DAILY + 1);
    // File values 1 to 6 map to MONTHLY through MINUTELY, e.g. 5 gives HOURLY (4); 0 or anything
    // above 6 becomes DAILY.
    record.setSchedule(schedule >= 1 && schedule <= MINUTELY + 1 ? schedule - 1 : DAILY);
}

void writeRecord(WTree& logging, const wchar_t* name, const LogAppenderSettings& record, bool withFile,
                 bool withBackup, bool withSize, bool withSchedule) {
    WTree element;
    element.put(L"layout", record.getLayout());
    element.put(L"conversationPattern", record.getConversationPattern());
    element.put(L"enabled", record.getEnabled());
    if (withFile) element.put(L"filename", record.getFilename().value_or(std::wstring()));
    if (withBackup) element.put(L"maxBackupIndex", record.getMaxBackupIndex());
    if (withSize) element.put(L"maxFileSize", record.getMaxFileSize());
    if (withSchedule) {
        std::uint32_t schedule = record.getSchedule();
        // Written back as value plus one, so readRecord restores it; a stored value outside the
        // enum is written as DAILY + 1, which is 3.
        element.put(L"schedule", schedule <= MINUTELY ? schedule + 1 : DAILY + 1);
    }
    logging.add_child(name, element);
}

}  // namespace

// A missing logLevel resets to the default, while a malformed one keeps the current level and is
// reported.
void ApplicationContextBaseLogBoost::readLoggingConfig(const WTree& tree, std::vector<std::string>* problems) {
    if (auto logging = tree.get_child_optional(kLoggingPath)) {
        const std::wstring where = kLoggingPath;
        auto level = logging->get_child_optional(L"logLevel");
        if (!level) {
            logLevel_ = kDefaultLogLevel;
        } else if (auto value = level->get_value_optional<std::int32_t>()) {
            logLevel_ = *value;
        } else if (problems) {
            problems->push_back("value " + toUtf8(describe(where + L".logLevel", level->data())) +
                                " is malformed; the log level stays " + std::to_string(logLevel_));
        }
        // Children are visited in file order and unknown names are ignored; a name given twice is
        // read twice, and the later element wins.
        for (const auto& child : *logging) {
            const std::wstring path = where + L"." + child.first;
            if (child.first == L"console") readRecord(child.second, path, console_, kConsoleClass, problems);
            else if (child.first == L"rollingfile")
                readRecord(child.second, path, rollingfile_, kRollingFileClass, problems);
            else if (child.first == L"dailyrollingfile")
                readRecord(child.second, path, dailyrollingfile_, kDailyRollingFileClass, problems);
            else if (child.first == L"file") readRecord(child.second, path, file_, kFileClass, problems);
            else if (child.first == L"win32debug")
                readRecord(child.second, path, win32debug_, kWin32DebugClass, problems);
        }
    }
    // Runs even when the tree has no logging section, so the root logger is rebuilt from the
    // records as they stand.
    rebuildRootLogger();
}

void ApplicationContextBaseLogBoost::rebuildRootLogger() {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    // win32debug is left out because it has no appender here; an enabled record whose appender
    // cannot be built is skipped and its failure logged through log4cplus's diagnostics.
    for (LogAppenderSettings* record : {&console_, &file_, &rollingfile_, &dailyrollingfile_}) {
        if (!record->getEnabled()) continue;
        if (log4cplus::SharedAppenderPtr appender = record->createAppender()) root.addAppender(appender);
    }
    keepRootQuiet();
    root.setLogLevel(logLevel_);
    // Debugger output has no counterpart on this system; the setting is kept
    // in the file but gives no appender.
    if (win32debug_.getEnabled()) {
        LOG4CPLUS_WARN(logLR, "The win32debug appender (debugger output) is not available on this system; skipped.");
    }
}

// The flags per record mirror the fields readRecord reads for that class, so every value written
// is read back on the next load.
void ApplicationContextBaseLogBoost::writeLoggingConfig(WTree& tree) const {
    WTree logging;
    logging.put(L"logLevel", logLevel_);
    writeRecord(logging, L"console", console_, false, false, false, false);
    writeRecord(logging, L"dailyrollingfile", dailyrollingfile_, true, true, false, true);
    writeRecord(logging, L"file", file_, true, false, false, false);
    writeRecord(logging, L"rollingfile", rollingfile_, true, true, true, false);
    writeRecord(logging, L"win32debug", win32debug_, false, false, false, false);
    tree.add_child(kLoggingPath, logging);
}

// Does not rebuild the root logger; the reset records take effect at the next rebuild.
void ApplicationContextBaseLogBoost::setLoggingDefaults() {
    logLevel_ = kDefaultLogLevel;
    for (LogAppenderSettings* record : {&console_, &win32debug_, &file_, &rollingfile_, &dailyrollingfile_}) {
        record->setLayout(kDefaultLogLayout);
        record->setConversationPattern(kDefaultLogPattern);
        record->setEnabled(false);
    }
    for (LogAppenderSettings* record : {&file_, &rollingfile_, &dailyrollingfile_}) {
        record->setFilename(std::wstring(kDefaultLogFileName));
    }
    // The plain file record has no backups or schedule; those fields keep whatever they held, and
    // only the daily record gets its schedule reset.
    rollingfile_.setMaxBackupIndex(kDefaultBackupIndex);
    dailyrollingfile_.setMaxBackupIndex(kDefaultBackupIndex);
    rollingfile_.setMaxFileSize(kDefaultMaxFileSize);
    dailyrollingfile_.setSchedule(DAILY);
}

}  // namespace kwq
