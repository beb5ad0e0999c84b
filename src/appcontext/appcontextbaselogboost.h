// The logging base of the application context: five appender settings
// records and the log level, kept in the configuration file under
// server.config.logging; the appenders built from them through log4cplus's
// factories; the debug folder under the local application data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <log4cplus/appender.h>

#include "appcontext/xmlfile.h"

namespace kwq {

// The pattern every appender uses unless the configuration names another.
extern const wchar_t* const kDefaultLogPattern;
extern const wchar_t* const kDefaultLogLayout;
extern const wchar_t* const kDefaultLogFileName;

// Daily rolling schedule, as the record keeps it (the file holds value + 1).
enum LogSchedule : std::uint32_t { MONTHLY = 0, WEEKLY, DAILY, TWICE_DAILY, HOURLY, MINUTELY };

// One appender's settings. Every access takes the record's own lock.
class LogAppenderSettings {
public:
    LogAppenderSettings(std::wstring appenderClass, std::optional<std::wstring> filename,
                        std::uint32_t maxBackupIndex, std::uint32_t schedule);

    std::wstring getAppenderClass() const;
    void setAppenderClass(const std::wstring& value);
    std::wstring getLayout() const;
    void setLayout(const std::wstring& value);
    std::wstring getConversationPattern() const;
    void setConversationPattern(const std::wstring& value);
    std::optional<std::wstring> getFilename() const;
    void setFilename(std::optional<std::wstring> value);
    std::uint32_t getMaxFileSize() const;
    void setMaxFileSize(std::uint32_t value);
    std::uint32_t getMaxBackupIndex() const;
    void setMaxBackupIndex(std::uint32_t value);
    std::uint32_t getSchedule() const;
    void setSchedule(std::uint32_t value);
    bool getEnabled() const;
    void setEnabled(bool value);

    // The appender these settings describe, or null (reported through
    // log4cplus's internal diagnostics) when the class has no factory or the
    // factory fails.
    log4cplus::SharedAppenderPtr createAppender() const;

private:
    mutable std::mutex lock_;
    std::wstring appenderClass_;
    std::wstring layout_;
    std::wstring conversationPattern_;
    std::optional<std::wstring> filename_;
    std::uint32_t maxFileSize_ = 10485760;
    std::uint32_t maxBackupIndex_;
    std::uint32_t schedule_;
    bool enabled_ = false;
};

class ApplicationContextBaseLogBoost {
public:
    ApplicationContextBaseLogBoost();
    virtual ~ApplicationContextBaseLogBoost();
    ApplicationContextBaseLogBoost(const ApplicationContextBaseLogBoost&) = delete;
    ApplicationContextBaseLogBoost& operator=(const ApplicationContextBaseLogBoost&) = delete;

    virtual std::mutex& getConfigMutex() = 0;
    virtual std::mutex& getLogSetupMutex() = 0;
    // Creates <local app data>/<company>/<product>/Debug/ with its parents.
    // True when a folder was created; false when it existed or no local
    // application data folder is known. Raises std::filesystem errors.
    virtual bool createDebugLogDirectory();
    virtual std::string getCompanyName();
    virtual std::string getProductName();
    // Directory of the program file, without a trailing separator.
    virtual std::optional<std::wstring> getModuleDirectory() const;
    // The program path up to its first ".exe" (else ".dll", else ".ds")
    // followed by ".properties"; empty when the path holds none of them.
    virtual std::wstring getPropertiesFilePath();

    // $XDG_DATA_HOME, else $HOME/.local/share, created on demand.
    std::optional<std::wstring> getLocalAppDataFolder();
    // The debug folder this base creates (company and product of the
    // overriding class).
    std::optional<std::filesystem::path> getDebugLogDirectory();

    // Reads server.config.logging into the records and rebuilds the root
    // logger's appenders. Malformed values are described in `problems`
    // ("value <key> = "<text>" is malformed; ...").
    void readLoggingConfig(const WTree& tree, std::vector<std::string>* problems = nullptr);
    // Adds server.config.logging to a tree being saved.
    void writeLoggingConfig(WTree& tree) const;
    // The defaults a first start writes.
    void setLoggingDefaults();

    LogAppenderSettings& consoleSettings() { return console_; }
    LogAppenderSettings& win32debugSettings() { return win32debug_; }
    LogAppenderSettings& fileSettings() { return file_; }
    LogAppenderSettings& rollingfileSettings() { return rollingfile_; }
    LogAppenderSettings& dailyrollingfileSettings() { return dailyrollingfile_; }
    std::int32_t getLogLevel() const { return logLevel_; }
    void setLogLevel(std::int32_t level) { logLevel_ = level; }

private:
    void rebuildRootLogger();

    LogAppenderSettings console_;
    LogAppenderSettings win32debug_;
    LogAppenderSettings file_;
    LogAppenderSettings rollingfile_;
    LogAppenderSettings dailyrollingfile_;
    // Written only while the context is being built, read by saves.
    std::int32_t logLevel_ = 20000;
    std::mutex folderCacheMutex_;
    std::optional<std::wstring> localAppDataFolder_;
};

}  // namespace kwq
