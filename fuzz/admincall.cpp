// Calls of the administration interface as a client sends them, through the
// admin port's protocol and the generated processor: every input is read
// within the limits (no allocation the input does not pay for), answered or
// refused with the library's exceptions, never a crash. The text form that
// the handler reads from peers stays within the decoded bytes.
#include <memory>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TBufferTransports.h>

#include "admin/adminprotocol.h"
#include "admin/textforms.h"
#include "common/base64.h"
#include "fuzzutil.h"
#include "kwqgateway/RADUAdminService.h"

namespace {

using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(data), static_cast<std::uint32_t>(size),
                                                 TMemoryBuffer::OBSERVE);
    auto output = std::make_shared<TMemoryBuffer>();
    auto factory = kwq::makeAdminProtocolFactory();
    auto in = factory->getProtocol(std::make_shared<TBufferedTransport>(input));
    auto out = factory->getProtocol(std::make_shared<TBufferedTransport>(output));
    kwqgateway::RADUAdminServiceProcessor processor(std::make_shared<kwqgateway::RADUAdminServiceNull>());
    try {
        for (int call = 0; call < 16 && input->available_read() > 0; ++call)
            if (!processor.process(in, out, nullptr)) break;
    } catch (const apache::thrift::TException&) {
        // A call that cannot be read ends the connection.
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto decoded = kwq::base64Decode(text);
    FUZZ_CHECK(kwq::fromBase64Utf16(text).size() <= decoded.size() / 2);
    return 0;
}
