// The group of source addresses a peer's connections count under.
#include "connection/sourcegroup.h"

#include <gtest/gtest.h>

namespace kwq {
namespace {

TEST(SourceGroup, IPv4StandsAloneAndIPv6CountsWithItsSlash64) {
    const struct {
        const char* address;
        const char* group;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 client on the dual-stack socket
        {"192.0.2.8", "192.0.2.8"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sourceGroupOf(boost::asio::ip::make_address(c.address)), c.group) << c.address;
}

}  // namespace
}  // namespace kwq
