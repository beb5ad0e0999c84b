// Address ranges of the authorisation policies: whether a client's or a
// host's address lies in a range text "network/prefix" (IPv4 or IPv6).
#pragma once

#include <string>

namespace kwq {

// Whether `address` lies in `range`. An IPv4-mapped (::ffff:a.b.c.d) or
// IPv4-compatible (::a.b.c.d) address is taken as its IPv4 address, so that
// IPv4 clients of the dual-stack listener meet IPv4 ranges; an address and a
// range of different families never match. The scope of an IPv6 address is
// not compared.
//
// Fails closed: a text without exactly one "/" is no range (false, quietly:
// a resource policy names hosts that way). A network part or an address
// that is not an IP address, or a prefix that is not a decimal number within
// the family's bits (0..32, 0..128), matches nothing and logs a warning on
// "RADU". Never raises.
bool isInAddressRange(const std::wstring& address, const std::wstring& range);

}  // namespace kwq
