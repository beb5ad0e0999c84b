// The protocol of the admin port: the binary protocol over a buffered
// transport, non-strict read (calls with or without the version word),
// strict write, and limits on what a peer can make the server allocate
// before its call reaches the handler.
#pragma once

#include <cstdint>
#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace kwq {

// The longest string (an uploaded certificate file is a few kilobytes) and
// the most elements of one list a call may carry.
constexpr std::int32_t kAdminStringLimit = 1024 * 1024;
constexpr std::int32_t kAdminContainerLimit = 65536;

inline std::shared_ptr<apache::thrift::protocol::TProtocolFactory> makeAdminProtocolFactory() {
    return std::make_shared<
        apache::thrift::protocol::TBinaryProtocolFactoryT<apache::thrift::transport::TBufferedTransport>>(
        kAdminStringLimit, kAdminContainerLimit, false, true);
}

}  // namespace kwq
