/*
 * Checks the event log writer and its message table against a temporary machine root. Each test
 * points KWQ_SYSTEM_ROOT at a fresh folder, reports events through EventLogWriter and reads back
 * the log file. Each line of that file holds a UTC stamp, the level, the category number, the
 * message id and the formatted text. The source registers on its first report and tries again
 * after a failure. A console echo, switched by setEventConsoleEcho rather than per writer, copies
 * each event to standard error whether or not the file took it.
 */
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/eventlog/messagetable.h"
#include "testutil/tempdir.h"

namespace kwq::platform {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// Returns the file's lines without their line ends; a missing file gives an empty vector, since
// the stream then fails on the first getline.
std::vector<std::string> readLines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(MessageTableTest, InsertionStrings) {
    struct Case {
        std::uint32_t id;
        std::vector<std::wstring> strings;
        std::wstring expected;
    } cases[] = {
        {100, {}, L"The KWQ Gateway service has been started successful."},
        {101, {}, L"The KWQ Gateway service has been shut down successful."},
        {102, {L"bad cert"}, L"The KWQ Gateway has failed to start. Error was: bad cert"},
        // Without its string the insertion stays; inserted text is not expanded.
        {102, {}, L"The KWQ Gateway has failed to start. Error was: %1"},
        {1000, {L"50%1 %%"}, L"The KWQ Gateway encountered the following Error: 50%1 %%"},
        {103, {}, L"The KWQ Gateway has failed to start because another process is binding to port 443! End this "
                  L"process and start the service again."},
    };
    // Each row formats one id: %1 takes the first insertion string, and a row without strings
    // keeps the %1 as written.
    for (const auto& c : cases) EXPECT_EQ(formatEventMessage(c.id, c.strings), c.expected);
    // Categories resolve through the same table as messages; an id with no entry, such as 4711,
    // yields a null pointer rather than an empty string.
    EXPECT_STREQ(messageTableText(kCategoryServiceStatus), L"KWQ Gateway Service Status");
    EXPECT_STREQ(messageTableText(kCategoryGeneral), L"KWQ Gateway General");
    EXPECT_STREQ(messageTableText(kCategoryAuthorisation), L"KWQ Gateway Authorisation");
    EXPECT_EQ(messageTableText(4711), nullptr);
}

class EventLogTest : public ::testing::Test {
protected:
    TempDir root;
    // Declared after root, so the temporary folder exists when its path is put into the
    // environment, and every log path the writer derives falls inside it.
    ScopedEnv env{"KWQ_SYSTEM_ROOT", root.path().c_str()};
    fs::path logFile() const { return root.path() / "var/log/kwqgateway/events.log"; }
};

TEST_F(EventLogTest, EachEventIsOneLineUnderTheMachineRoot) {
    {
        // The writer lives in its own block, so the file is read only after the writer is
        // destroyed.
        EventLogWriter writer(L"KWQGateway");
        // Registration is lazy: a new writer is not registered until a report succeeds.
        EXPECT_FALSE(writer.isRegistered());
        // The newline inside this insertion string must not split the event; the expected line
        // below shows it written as a backslash and an n.
        EXPECT_TRUE(writer.reportEvent(kEventError, kCategoryServiceStatus, kMsgStartFailed,
                                       {L"The file /x/Server.pem was not opened\n"}));
        EXPECT_TRUE(writer.isRegistered());
        EXPECT_TRUE(writer.reportEvent(kEventSuccess, kCategoryServiceStatus, kMsgServiceStarted));
    }
    EXPECT_EQ(eventLogPath(), logFile());
    const auto lines = readLines(logFile());
    ASSERT_EQ(lines.size(), 2u);
    // Matches a UTC stamp of 20 characters plus its space, which is why the rest of each line is
    // taken from index 21.
    const std::regex time("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ");
    EXPECT_TRUE(std::regex_search(lines[0], time)) << lines[0];
    // After the stamp come the level, category 1, message id 102 and then the text.
    EXPECT_EQ(lines[0].substr(21),
              "ERROR 1 102 The KWQ Gateway has failed to start. Error was: The file /x/Server.pem was not opened\\n");
    EXPECT_EQ(lines[1].substr(21), "SUCCESS 1 100 The KWQ Gateway service has been started successful.");
}

TEST_F(EventLogTest, FailedRegistrationIsTriedAgain) {
    // A file where the log folder should be: the source cannot register.
    fs::create_directories(root.path() / "var/log");
    std::ofstream(root.path() / "var/log/kwqgateway") << "x";
    EventLogWriter writer(L"KWQGateway");
    // The log folder cannot be created, so the report fails and the writer stays unregistered,
    // leaving the next report to try again.
    EXPECT_FALSE(writer.reportEvent(kEventSuccess, kCategoryServiceStatus, kMsgServiceStopped));
    EXPECT_FALSE(writer.isRegistered());
    fs::remove(root.path() / "var/log/kwqgateway");
    EXPECT_TRUE(writer.reportEvent(kEventSuccess, kCategoryServiceStatus, kMsgServiceStopped));
    writer.deregister();
    EXPECT_FALSE(writer.isRegistered());
    // Only the second report reached the file; the refused event is not kept to be written later.
    EXPECT_EQ(readLines(logFile()).size(), 1u);
}

TEST_F(EventLogTest, TheForegroundRunShowsEachEventOnStandardError) {
    struct Echo {
        bool on;
        std::string expected;
    };
    for (const Echo& c : {Echo{false, ""},
                          Echo{true, "KWQGateway: ERROR 1000: The KWQ Gateway encountered the following Error: "
                                     "line one\\nline two\n"}}) {
        // With the echo off nothing reaches standard error. With it on, the line is source, level
        // and id, then the text with its inner newline escaped and one real newline at the end;
        // the category is not shown.
        setEventConsoleEcho(c.on);
        ::testing::internal::CaptureStderr();
        EventLogWriter writer(L"KWQGateway");
        writer.reportEvent(kEventError, kCategoryGeneral, kMsgGeneralError, {L"line one\nline two"});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    }
    // The echo is not tied to a writer, so it is switched off again before the next test.
    setEventConsoleEcho(false);
}

TEST_F(EventLogTest, AnEventThatTheLogFileCannotTakeStillReachesTheTerminal) {
    fs::create_directories(root.path() / "var/log");
    std::ofstream(root.path() / "var/log/kwqgateway") << "x";
    setEventConsoleEcho(true);
    ::testing::internal::CaptureStderr();
    EventLogWriter writer(L"KWQGateway");
    // The file write fails and the call returns false, but the echo is still printed.
    EXPECT_FALSE(writer.reportEvent(kEventError, kCategoryServiceStatus, kMsgPortInUse));
    setEventConsoleEcho(false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "KWQGateway: ERROR 103: The KWQ Gateway has failed to start because another process is binding to port "
              "443! End this process and start the service again.\n");
}

TEST_F(EventLogTest, ConcurrentWritersKeepLinesWhole) {
    // At 3000 characters per event each line is long, so interleaved writes from the four threads
    // would show up as wrong line counts or lengths.
    const std::wstring big(3000, L'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            EventLogWriter writer(L"KWQGateway");
            for (int i = 0; i < 50; ++i) writer.reportEvent(kEventError, kCategoryServiceStatus, kMsgGeneralError, {big});
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = readLines(logFile());
    // Four threads of 50 events each, every event one line.
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        // A whole line is the 21-character stamp, the fixed prefix and the 3000 insertion
        // characters; any split or merged line fails this length.
        ASSERT_EQ(line.size(), 21 + std::string("ERROR 1 1000 The KWQ Gateway encountered the following Error: ").size() + 3000);
    }
}

}  // namespace
}  // namespace kwq::platform
