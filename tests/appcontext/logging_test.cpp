/*
 * Tests how logging settings read from the XML configuration become log4cplus appenders on the
 * root logger, how each setting falls back on its own when its text does not parse, and how the
 * settings are written back. Further tests cover the layouts and appender classes
 * LogAppenderSettings can build, the file modes of the log files it creates, where the local
 * application data folder is found, and an end-to-end run in which a saved configuration makes a
 * new context write to a file. Because the root logger is shared by the whole process, the fixture
 * removes its appenders after each test.
 */
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <log4cplus/nullappender.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/ndc.h>

#include "appcontext/appcontextbaselogboost.h"
#include "common/log.h"
#include "contextfixture.h"

namespace kwq::testing {
namespace {

// A concrete ApplicationContextBaseLogBoost that only owns the two mutexes the base asks for.
class LogBase : public ApplicationContextBaseLogBoost {
public:
    std::mutex& getConfigMutex() override { return config_; }
    std::mutex& getLogSetupMutex() override { return setup_; }

private:
    std::mutex config_;
    std::mutex setup_;
};

// The root logger is process-wide: every test leaves it without appenders.
class LoggingTest : public ::testing::Test {
protected:
    // Runs after each test, so the appender counts of the next test start from zero.
    ~LoggingTest() override { log4cplus::Logger::getRoot().removeAllAppenders(); }

    // Wraps the body in the server, config and logging elements that readLoggingConfig looks for.
    static WTree loggingTree(const std::string& body) {
        return parseXmlText("<server><config><logging>" + body + "</logging></config></server>");
    }
    // Writes the current settings into an empty tree and returns them as text, so tests can search
    // for saved values.
    static std::string savedLogging(const LogBase& base) {
        WTree tree;
        base.writeLoggingConfig(tree);
        return formatXmlText(tree);
    }
};

TEST_F(LoggingTest, ConsoleOnlyGivesExactlyOneConsoleAppenderAtInfo) {
    LogBase base;
    // Element names are case sensitive: only the lowercase console element counts, so the
    // capitalised one adds no second appender; 20000 is the log4cplus value of INFO.
    base.readLoggingConfig(loggingTree("<logLevel>20000</logLevel><console><enabled>true</enabled></console>"
                                       "<Console><enabled>true</enabled></Console>"));
    auto appenders = log4cplus::Logger::getRoot().getAllAppenders();
    ASSERT_EQ(appenders.size(), 1u) << "a child named Console is not the console";
    EXPECT_NE(dynamic_cast<log4cplus::ConsoleAppender*>(appenders[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<log4cplus::PatternLayout*>(appenders[0]->getLayout()), nullptr);
    EXPECT_EQ(log4cplus::Logger::getRoot().getLogLevel(), log4cplus::INFO_LOG_LEVEL);
    EXPECT_EQ(base.consoleSettings().getConversationPattern(), kDefaultLogPattern);
}

TEST_F(LoggingTest, ChildValuesFallBackOneByOne) {
    LogBase base;
    base.readLoggingConfig(loggingTree(
        "<logLevel>loud</logLevel>"
        "<rollingfile><maxFileSize>5MB</maxFileSize><maxBackupIndex>3</maxBackupIndex></rollingfile>"
        "<dailyrollingfile><schedule>6</schedule></dailyrollingfile>"
        "<file><filename>other.log</filename><layout>x</layout></file>"
        "<win32debug><enabled>maybe</enabled></win32debug>"));
    EXPECT_EQ(base.getLogLevel(), 20000) << "a malformed level leaves the level unchanged";
    // 5MB does not parse as a size, so the default of 1048576 bytes stays, while maxBackupIndex
    // beside it is still taken as 3.
    EXPECT_EQ(base.rollingfileSettings().getMaxFileSize(), 1048576u);
    EXPECT_EQ(base.rollingfileSettings().getMaxBackupIndex(), 3u);
    // Schedule 6 is read as MINUTELY and written back as 6.
    EXPECT_EQ(base.dailyrollingfileSettings().getSchedule(), MINUTELY);
    EXPECT_EQ(base.fileSettings().getFilename(), std::optional<std::wstring>(L"other.log"));
    EXPECT_EQ(base.fileSettings().getLayout(), L"x");
    // maybe is not a boolean, so enabled stays false.
    EXPECT_FALSE(base.win32debugSettings().getEnabled());
    const std::string saved = savedLogging(base);
    EXPECT_NE(saved.find("<schedule>6</schedule>"), std::string::npos);

    // 9 is not accepted, so the schedule becomes DAILY, which is saved as 3.
    base.readLoggingConfig(loggingTree("<dailyrollingfile><schedule>9</schedule></dailyrollingfile>"));
    EXPECT_EQ(base.dailyrollingfileSettings().getSchedule(), DAILY);
    EXPECT_NE(savedLogging(base).find("<schedule>3</schedule>"), std::string::npos);
    EXPECT_EQ(base.getLogLevel(), 20000) << "a missing level is INFO";
}

TEST_F(LoggingTest, LayoutNamesAreComparedWithoutCaseAndUnknownClassesGiveNoAppender) {
    LogAppenderSettings settings(L"log4cplus::ConsoleAppender", std::nullopt, 1, WEEKLY);
    // Layout names are matched without regard to case, so this mixed-case name still gives a
    // SimpleLayout.
    settings.setLayout(L"LOG4CPLUS::simpleLAYOUT");
    auto appender = settings.createAppender();
    ASSERT_TRUE(appender);
    EXPECT_NE(dynamic_cast<log4cplus::SimpleLayout*>(appender->getLayout()), nullptr);

    settings.setLayout(L"log4cplus::TTCCLayout");
    EXPECT_NE(dynamic_cast<log4cplus::TTCCLayout*>(settings.createAppender()->getLayout()), nullptr);

    settings.setAppenderClass(L"log4cplus::NoSuchAppender");
    // An appender class it does not know gives an empty pointer rather than an exception.
    EXPECT_FALSE(settings.createAppender());
}

TEST_F(LoggingTest, DebuggerOutputHasNoAppenderHereAndTheOthersStillCome) {
    LogBase base;
    // win32debug is accepted but builds no appender on this platform, while the console entry
    // still gives its appender.
    base.readLoggingConfig(loggingTree("<win32debug><enabled>true</enabled></win32debug>"
                                       "<console><enabled>true</enabled></console>"));
    auto appenders = log4cplus::Logger::getRoot().getAllAppenders();
    ASSERT_EQ(appenders.size(), 1u);
    EXPECT_NE(dynamic_cast<log4cplus::ConsoleAppender*>(appenders[0].get()), nullptr);
}

TEST_F(LoggingTest, AFileWithoutLoggingStillRebuildsTheRootLogger) {
    LogBase base;
    base.readLoggingConfig(loggingTree("<console><enabled>true</enabled></console>"));
    ASSERT_EQ(log4cplus::Logger::getRoot().getAllAppenders().size(), 1u);
    // A tree with no logging element leaves the appenders built by the earlier read on this
    // object.
    base.readLoggingConfig(parseXmlText("<server><port>1</port></server>"));
    EXPECT_EQ(log4cplus::Logger::getRoot().getAllAppenders().size(), 1u) << "the records stay as they are";
    LogBase fresh;
    // An object that never read logging settings puts a NullAppender on the root instead.
    fresh.readLoggingConfig(parseXmlText("<server><port>1</port></server>"));
    // Nothing is logged anywhere: the root keeps only a silent appender.
    const auto appenders = log4cplus::Logger::getRoot().getAllAppenders();
    ASSERT_EQ(appenders.size(), 1u);
    EXPECT_NE(dynamic_cast<log4cplus::NullAppender*>(appenders.front().get()), nullptr);
}

// At DEBUG the log holds connection cookies: the files the appenders create,
// the one a rolling appender starts after a roll-over included, are not
// readable by others.
TEST_F(LoggingTest, LogFilesAreNotReadableByOthers) {
    testutil::TempDir folder;
    // With umask 022 a plainly created file would be readable by others, so the check below needs
    // the appender code to restrict the mode itself.
    const mode_t previous = ::umask(022);  // the usual umask of a service
    for (const wchar_t* appenderClass :
         {L"log4cplus::FileAppender", L"log4cplus::RollingFileAppender", L"log4cplus::DailyRollingFileAppender"}) {
        SCOPED_TRACE(toUtf8(appenderClass));
        // substr(11) drops the log4cplus:: prefix, giving names such as RollingFileAppender.log.
        const std::filesystem::path file = folder.path() / (toUtf8(appenderClass).substr(11) + ".log");
        LogAppenderSettings settings(appenderClass, fromUtf8(file.string()), 1, 2);
        settings.setMaxFileSize(200 * 1024);  // the smallest size log4cplus rolls at
        auto appender = settings.createAppender();
        ASSERT_TRUE(appender);
        log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("modes"));
        logger.addAppender(appender);
        const std::string line(200, 'x');
        // 1500 lines of 200 characters are 300,000 bytes before layout, above the 204,800-byte
        // limit, so the rolling appender rolls at least once.
        for (int i = 0; i < 1500; ++i) LOG4CPLUS_WARN(logger, line);
        // Detaching and closing flushes the files and releases them before their modes are read.
        logger.removeAllAppenders();
        appender->close();
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            // Counts the file and any roll-over copies that start with its name; the other
            // appenders' files in the same folder are skipped.
            if (entry.path().filename().string().rfind(file.filename().string(), 0) != 0) continue;
            ++files;
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0007, 0u) << entry.path() << " mode " << std::oct << (st.st_mode & 0777);
        }
        // Only the size-based appender is sure to have rolled in this run; the others need just
        // their one file.
        EXPECT_GE(files, appenderClass == std::wstring(L"log4cplus::RollingFileAppender") ? 2 : 1);
    }
    ::umask(previous);
}

TEST_F(LoggingTest, LocalAppDataFolderComesFromXdgElseHome) {
    testutil::TempDir home;
    {
        // With XDG_DATA_HOME unset the folder is HOME/.local/share, created if missing.
        testutil::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        testutil::ScopedEnv homeEnv("HOME", home.path().c_str());
        LogBase base;
        EXPECT_EQ(base.getLocalAppDataFolder(), fromUtf8((home.path() / ".local" / "share").string()));
        EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".local" / "share"));
        // createDebugLogDirectory reports true only when it made the folder.
        EXPECT_TRUE(base.createDebugLogDirectory());
        EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".local/share/Veldmark/KWQ-LORIM/Debug"));
        EXPECT_FALSE(base.createDebugLogDirectory()) << "it exists now";
    }
    {
        testutil::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        // With neither variable set there is no folder: the optional is empty and no debug folder
        // can be made.
        testutil::ScopedEnv homeEnv("HOME", nullptr);
        LogBase base;
        EXPECT_FALSE(base.getLocalAppDataFolder());
        EXPECT_FALSE(base.createDebugLogDirectory());
    }
}

// The first context saves a configuration with the file appender enabled; constructing the second
// is expected to load it, create the debug folder and log to RADU.log.
TEST_F(ContextTest, AnEnabledFileAppenderWritesRaduLogInTheConfiguredPattern) {
    const std::filesystem::path logFile = installDir() / "RADU.log";
    {
        TestContext first;
        first.fileSettings().setEnabled(true);
        first.fileSettings().setFilename(fromUtf8(logFile.string()));
        first.saveConfig(configPath());
    }
    {
        TestContext context;
        EXPECT_TRUE(std::filesystem::is_directory(debugFolder()));
        // The NDC value main fills the bracketed field of the pattern.
        log4cplus::NDCContextCreator ndc("main");
        LOG4CPLUS_INFO(getLogger("RADU"), "tunnel " << 7 << " created");
        // DEBUG is below the configured level, so this line must not reach the file.
        LOG4CPLUS_DEBUG(getLogger("RADU"), "below the level");
    }
    // Detaches the file appender before the file is read, since the root logger outlives this
    // test.
    log4cplus::Logger::getRoot().removeAllAppenders();
    std::istringstream lines(readFile(logFile));
    std::string line;
    bool found = false;
    // Date with dots, time with milliseconds, the NDC padded to 15 characters in brackets, the
    // padded logger name, the level padded to 5, then the message.
    const std::regex pattern(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[main {11}\] RADU {12}INFO  - tunnel 7 created)");
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.find("below the level"), std::string::npos);
        if (line.find("tunnel 7") != std::string::npos) {
            found = true;
            EXPECT_TRUE(std::regex_match(line, pattern)) << line;
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kwq::testing
