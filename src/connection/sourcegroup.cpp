/*
 * Maps a peer address to its group key: IPv4 and v4-mapped addresses as dotted text, other IPv6
 * addresses with the low 64 bits zeroed plus "/64".
 */
#include "connection/sourcegroup.h"

#include <algorithm>

namespace kwq {

std::string sourceGroupOf(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace kwq
