// Address ranges of the authorisation policies: which addresses a range
// holds, and that a range that cannot be read matches nothing.
#include <gtest/gtest.h>

#include "common/textconv.h"
#include "radu/addressrange.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

struct RangeCase {
    const wchar_t* address;
    const wchar_t* range;
    bool inside;
    bool warns;  // the range (or the address) cannot be read
};

TEST(PolicyAddressRange, Cases) {
    const RangeCase cases[] = {
        // IPv4 prefixes, whole and partial bytes
        {L"192.168.0.9", L"192.168.1.0/23", true, false},
        {L"192.168.2.1", L"192.168.1.0/23", false, false},
        {L"10.1.2.3", L"10.0.0.0/8", true, false},
        {L"11.1.2.3", L"10.0.0.0/8", false, false},
        {L"10.0.0.7", L"10.0.0.7/32", true, false},
        {L"10.0.0.8", L"10.0.0.7/32", false, false},
        {L"10.0.0.129", L"10.0.0.128/25", true, false},
        {L"10.0.0.127", L"10.0.0.128/25", false, false},
        {L"203.0.113.5", L"0.0.0.0/0", true, false},
        // IPv4 clients of the dual-stack listener come as mapped addresses
        {L"::ffff:10.1.2.3", L"10.0.0.0/8", true, false},
        {L"::ffff:11.1.2.3", L"10.0.0.0/8", false, false},
        {L"::10.1.2.3", L"10.0.0.0/8", true, false},  // IPv4-compatible
        {L"::ffff:10.0.0.1", L"0.0.0.0/0", true, false},
        // families never mix
        {L"2001:db8::1", L"0.0.0.0/0", false, false},
        {L"::ffff:10.0.0.1", L"2001:db8::/32", false, false},
        {L"::1", L"0.0.0.0/0", false, false},
        // IPv6
        {L"2001:db8:1::5", L"2001:db8::/32", true, false},
        {L"2001:db9::5", L"2001:db8::/32", false, false},
        {L"2001:db8::5", L"2001:db8::/127", false, false},
        {L"2001:db8::4", L"2001:db8::5/127", true, false},
        {L"fe80::1%2", L"fe80::/10", true, false},  // the scope is not compared
        {L"2001:db8::1", L"::/0", true, false},
        // white space around the parts
        {L"10.1.2.3", L" 10.0.0.0 / 8 ", true, false},
        // no range: quietly nothing
        {L"10.0.0.0", L"10.0.0.0", false, false},
        {L"10.0.0.0", L"rdhost", false, false},
        // ranges that cannot be read match nothing, loudly
        {L"10.0.0.0", L"10.0.0.0/8/1", false, true},
        {L"10.0.0.0", L"10.0.0.0/255.0.0.0", false, true},
        {L"10.1.2.3", L"10.0.0.0/x", false, true},
        {L"10.1.2.3", L"10.0.0.0/", false, true},
        {L"10.1.2.3", L"10.0.0.0/-8", false, true},
        {L"10.1.2.3", L"10.0.0.0/+8", false, true},
        {L"10.1.2.3", L"10.0.0.0/33", false, true},
        {L"10.1.2.3", L"10.0.0.0/8x", false, true},
        {L"2001:db8::1", L"2001:db8::/129", false, true},
        {L"10.1.2.3", L"rdhost/8", false, true},
        {L"10.1.2.3", L"/8", false, true},
        {L"10.1.2.3", L"10.0.0/8", false, true},
        {L"10.1.2.3", L"010.0.0.0/8", false, true},
        // an address that is none lies in no range
        {L"rdhost", L"10.0.0.0/8", false, true},
        {L"", L"0.0.0.0/0", false, true},
    };
    for (const auto& c : cases) {
        testutil::CapturedLogger radu("RADU");
        EXPECT_EQ(isInAddressRange(c.address, c.range), c.inside)
            << toUtf8(c.address) << " in " << toUtf8(c.range);
        EXPECT_EQ(radu->entries().size(), c.warns ? 1u : 0u) << toUtf8(c.address) << " in " << toUtf8(c.range);
        for (const auto& line : radu->entries()) EXPECT_EQ(line.level, log4cplus::WARN_LOG_LEVEL);
    }
}

TEST(PolicyAddressRange, AWarningNamesTheRange) {
    testutil::CapturedLogger radu("RADU");
    EXPECT_FALSE(isInAddressRange(L"10.1.2.3", L"10.0.0.0/x"));
    EXPECT_TRUE(radu->contains("\"10.0.0.0/x\" matches nothing: its prefix is not a number of 0 to 32"));
}

}  // namespace
}  // namespace kwq::testing
