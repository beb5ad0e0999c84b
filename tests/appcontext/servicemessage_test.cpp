/*
 * Tests the service message of a context: when isServiceMessageDue says it is due, how arming its
 * timer delivers it once to each connection while the I/O service runs, what a save and load keep,
 * and which time texts timeToText writes and timeFromText accepts. deliveries() lists the cookies
 * of the connections reached.
 */
#include <chrono>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "appcontext/servicetime.h"
#include "common/textconv.h"
#include "contextfixture.h"

namespace kwq::testing {
namespace {

using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

// A whole-second instant, used as the window start in the table and as the base of the text forms.
const ptime kStart = boost::posix_time::time_from_string("2024-01-05 18:30:00");

TEST_F(ContextTest, ServiceMessageIsDueInsideItsWindowForOlderIds) {
    TestContext context;
    context.setServiceMessageSettings(ServiceMessageSettings{true, L"maintenance", 2, kStart, kStart + hours(1)});
    struct Case {
        const char* name;
        ptime now;
        std::uint32_t lastId;
        bool due;
    };
    // The window is open at both ends: due only strictly after start and strictly before end, and
    // only while lastId is below the message id 2. The all-ones id shows lastId is compared
    // unsigned, since as -1 it would fall below 2.
    const Case cases[] = {
        {"at the start", kStart, 1, false},
        {"one second after the start", kStart + seconds(1), 1, true},
        {"one second before the end", kStart + hours(1) - seconds(1), 1, true},
        {"at the end", kStart + hours(1), 1, false},
        {"before the start", kStart - seconds(1), 0, false},
        {"id already shown", kStart + seconds(1), 2, false},
        {"newer id than the message", kStart + seconds(1), 3, false},
        {"id compared unsigned", kStart + seconds(1), 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(context.isServiceMessageDue(c.lastId, c.now), c.due);
    }
    // Same window and id, but disabled: never due.
    context.setServiceMessageSettings(ServiceMessageSettings{false, L"maintenance", 2, kStart, kStart + hours(1)});
    EXPECT_FALSE(context.isServiceMessageDue(1, kStart + seconds(1)));
}

TEST_F(ContextTest, ReArmingBeforeTheStartDeliversOnce) {
    TestContext context;
    context.addConnection(L"b-cookie");
    context.addConnection(L"a-cookie");
    // The start lies two seconds ahead, so the timer must wait, and run_for allows ten. Arming
    // twice still gives one delivery per connection, and a-cookie comes first although it was
    // added second.
    ServiceMessageSettings settings{true, L"m", 1, utcNowSeconds() + seconds(2), utcNowSeconds() + hours(1)};
    context.setServiceMessageSettings(settings);
    context.armServiceMessageTimer();
    context.armServiceMessageTimer();
    context.getIoService().run_for(std::chrono::seconds(10));
    EXPECT_EQ(context.deliveries(), (std::vector<std::wstring>{L"a-cookie", L"b-cookie"}));
}

TEST_F(ContextTest, ArmingWithAStartInThePastDeliversAtOnceAndVoidsTheEarlierWait) {
    TestContext context;
    context.addConnection(L"c1");
    context.setServiceMessageSettings(
        ServiceMessageSettings{true, L"m", 1, utcNowSeconds() + hours(1), utcNowSeconds() + hours(2)});
    context.armServiceMessageTimer();
    context.setServiceMessageSettings(
        ServiceMessageSettings{true, L"m", 1, utcNowSeconds() - seconds(5), utcNowSeconds() + hours(2)});
    context.armServiceMessageTimer();
    // Returns as soon as no wait is left: the one-hour wait must be gone.
    context.getIoService().run_for(std::chrono::seconds(10));
    // run_for returns before ten seconds only once no work is left, so stopped() holds only if the
    // second arming cancelled the one-hour wait of the first.
    EXPECT_TRUE(context.getIoService().stopped());
    EXPECT_EQ(context.deliveries(), (std::vector<std::wstring>{L"c1"}));
}

TEST_F(ContextTest, ArmingPostsNothingUntilTheIoServiceRunsAndNothingWithoutConnections) {
    TestContext context;
    context.setServiceMessageSettings(
        ServiceMessageSettings{true, L"m", 1, utcNowSeconds() - seconds(5), utcNowSeconds() + hours(2)});
    // The start has passed, yet arming itself delivers nothing, and with no connections the run
    // delivers nothing either.
    context.armServiceMessageTimer();
    EXPECT_TRUE(context.deliveries().empty());
    context.getIoService().run_for(std::chrono::seconds(10));
    EXPECT_TRUE(context.deliveries().empty());
}

TEST_F(ContextTest, AnEnabledServiceMessageLoadsWithIdOneAndIsArmed) {
    {
        TestContext first;
        first.setServiceMessageSettings(
            ServiceMessageSettings{true, L" Wartung ", 9, kStart, kStart + hours(1) + boost::posix_time::microseconds(5)});
        first.saveConfig(configPath());
    }
    std::string text = readFile(configPath());
    // The start is written without a fraction, the end with six fractional digits for its five
    // microseconds.
    EXPECT_NE(text.find("<start>2024-Jan-05 18:30:00</start>"), std::string::npos);
    EXPECT_NE(text.find("<end>2024-Jan-05 19:30:00.000005</end>"), std::string::npos);

    TestContext loaded;
    loaded.addConnection(L"c1");
    ServiceMessageSettings settings = loaded.getServiceMessageSettings();
    EXPECT_TRUE(settings.enabled);
    EXPECT_EQ(settings.message, L" Wartung ");
    // Loading sets the id to 1 whatever was saved; text and times come back unchanged.
    EXPECT_EQ(settings.id, 1u);
    EXPECT_EQ(settings.start, kStart);
    EXPECT_EQ(settings.end, kStart + hours(1) + boost::posix_time::microseconds(5));
    // The loaded context is already armed: a connection added after loading gets the message once
    // the I/O service runs.
    loaded.getIoService().run_for(std::chrono::seconds(10));
    EXPECT_EQ(loaded.deliveries().size(), 1u) << "the start lies in the past: delivered once the service runs";
}

TEST(ServiceTime, TextForms) {
    // timeToText drops a zero fraction and otherwise writes six digits, so 250 microseconds become
    // .000250.
    EXPECT_EQ(timeToText(kStart), L"2024-Jan-05 18:30:00");
    EXPECT_EQ(timeToText(kStart + boost::posix_time::microseconds(250)), L"2024-Jan-05 18:30:00.000250");
    struct Case {
        const wchar_t* text;
        ptime expected;
    };
    // Accepted: -, /, . or comma between date parts, the month as number or as full or short name
    // in any case, optional seconds, and up to nine fractional digits, .5 meaning 500
    // milliseconds.
    const Case good[] = {
        {L"2024-Jan-05 18:30:00", kStart},
        {L"2024/1/5 18:30:00", kStart},
        {L"2024.january.05 18:30:00", kStart},
        {L"2024,JAN,5 18:30:00.5", kStart + boost::posix_time::milliseconds(500)},
        {L"2024-Jan-05 18:30", kStart},
        {L"2024-Jan-05 18:30:00.000000000", kStart},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(kwq::toUtf8(c.text));
        EXPECT_EQ(timeFromText(c.text), c.expected);
    }
    // Digit runs longer than their field and other characters are refused
    // before the library's number conversion sees them.
    for (const wchar_t* bad : {L"tomorrow", L"2024-Feb-30 00:00:00", L"", L"not-a-date-time", L"2024-Foo-01 00:00:00",
                               L"2024-Jan-05 18:30:0000000000000000", L"2024-Jan-05 18:30:00.1234567890",
                               L"02024-Jan-05 18:30:00", L" 2024-Jan-05 18:30:00", L"2024-Jan-05 18:30:00 ",
                               L"2024-Jan-05T18:30:00", L"2024-Jan-05 18:30:00\n"}) {
        SCOPED_TRACE(kwq::toUtf8(bad));
        EXPECT_ANY_THROW(timeFromText(bad));
    }
}

}  // namespace
}  // namespace kwq::testing
