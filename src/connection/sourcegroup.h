// The group of source addresses that a peer's connections count under
// where the gateway shares out places among peers it does not know yet.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace kwq {

// An IPv4 address stands alone, also one seen as ::ffff:a.b.c.d on the
// dual-stack socket ("192.0.2.7"); an IPv6 address counts with its /64,
// the network one host is given and may pick any address of
// ("2001:db8:1:2::/64").
std::string sourceGroupOf(const boost::asio::ip::address& address);

}  // namespace kwq
