// Calls of the administration interface as a client sends them, through the
// admin port's protocol and the generated processor: every message is read
// within its bound (no allocation the input does not pay for, never more
// spent than the bound), answered or refused with the library's
// exceptions, never a crash. The text forms that the handler reads from
// peers stay within the decoded bytes; a strict reading either refuses a
// field or gives what the lenient one gives; an address sent back finds the
// kept entry a plain search finds; a port list is taken only as UTF-8 and
// goes out as it came; and a message setting is either taken or refused
// with a clear error, nothing else.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TBufferTransports.h>

#include "admin/adminprotocol.h"
#include "admin/configforms.h"
#include "admin/textforms.h"
#include "common/base64.h"
#include "common/textconv.h"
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
    auto* bounded = dynamic_cast<kwq::AdminProtocol*>(in.get());
    FUZZ_CHECK(bounded != nullptr);
    kwqgateway::RADUAdminServiceProcessor processor(std::make_shared<kwqgateway::RADUAdminServiceNull>());
    // Small bounds, so that the fuzzer meets them: the first byte of the
    // input chooses the bound of the logon messages or of the later calls.
    const std::size_t bound = size > 0 && (data[0] & 1) ? kwq::kAdminLogonMessageBound : 1024;
    try {
        for (int call = 0; call < 16 && input->available_read() > 0; ++call) {
            bounded->beginMessage(bound);
            const bool more = processor.process(in, out, nullptr);
            FUZZ_CHECK(bounded->spent() <= bound);
            if (!more) break;
        }
    } catch (const apache::thrift::TException&) {
        // A call that cannot be read, or one over its bound, ends the connection.
        FUZZ_CHECK(bounded->spent() <= bound);
    }

    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto decoded = kwq::base64Decode(text);
    FUZZ_CHECK(kwq::fromBase64Utf16(text).size() <= decoded.size() / 2);
    if (kwq::isBase64Utf16(text)) FUZZ_CHECK(decoded.size() % 2 == 0 && decoded.size() + 2 >= text.size() / 4 * 3);
    try {
        const std::wstring strict = kwq::readBase64Utf16(text, "field");
        FUZZ_CHECK(strict == kwq::fromBase64Utf16(text));
        FUZZ_CHECK(kwq::isBase64Utf16(text));
    } catch (const std::invalid_argument&) {
        // Refused whole.
    }
    try {
        // An address taken is ASCII and reads back as itself from the form
        // getServerPolicy sends it in, under its own policy or a new one.
        const auto taken = kwq::decodeAddressList({text}, {L"10.0.0.0/8"});
        FUZZ_CHECK(taken.size() == 1);
        const std::string out = kwq::toReadableLowByteText(taken[0]);
        FUZZ_CHECK(kwq::firstInvalidUtf8(out) == std::string::npos);
        if (taken[0] != L"10.0.0.0/8") {
            for (const wchar_t c : taken[0]) FUZZ_CHECK(static_cast<std::uint32_t>(c) <= 0x7F);
            FUZZ_CHECK(kwq::decodeAddressList({out}, {}) == taken);
        }
    } catch (const std::invalid_argument&) {
        // Refused whole: not ASCII, no UTF-16 text, or a text that would not
        // read back as itself.
    }
    try {
        // Sent back among the addresses a policy keeps, an address read as
        // one of them is that very entry, and any other is read as if none
        // were kept; the first of two kept entries that go out alike wins.
        const std::vector<std::wstring> kept = {L"10.0.0.0/8", kwq::fromLowByteText(text), kwq::fromUtf8(text),
                                                L"rdhost01"};
        const std::vector<std::string> fields = {text, "rdhost01", kwq::toReadableLowByteText(kept[2]), text};
        const auto taken = kwq::decodeAddressList(fields, kept);
        FUZZ_CHECK(taken.size() == fields.size());
        for (std::size_t at = 0; at < fields.size(); ++at) {
            const auto same = std::find_if(kept.begin(), kept.end(), [&](const std::wstring& entry) {
                return kwq::toReadableLowByteText(entry) == fields[at];
            });
            if (same != kept.end()) FUZZ_CHECK(taken[at] == *same);
            else FUZZ_CHECK(kwq::decodeAddressList({fields[at]}, {}) == std::vector<std::wstring>{taken[at]});
        }
    } catch (const std::invalid_argument&) {
        // An address that matches no kept entry and cannot be read.
    }
    // Whatever a peer sends as low-byte text goes out readable.
    FUZZ_CHECK(kwq::firstInvalidUtf8(kwq::toReadableLowByteText(kwq::fromLowByteText(text))) == std::string::npos);
    try {
        // A port list is UTF-8: taken only when it is, and it goes out as
        // the bytes that came in.
        kwqgateway::ResourceAuthorizationPolicy policy;
        policy.portList = text;
        const auto record = kwq::fromWire(policy, nullptr);
        FUZZ_CHECK(kwq::firstInvalidUtf8(text) == std::string::npos);
        FUZZ_CHECK(kwq::toWire(*record).portList == text);
    } catch (const std::invalid_argument&) {
        // Refused whole: no UTF-8, or a character the file cannot hold.
    }

    kwqgateway::MessageConfig config;
    config.consentMessage = config.serviceMessage = text;
    config.serviceMessageStartString = text;
    config.serviceMessageEndString = "2024-Mar-05 14:30:00";
    try {
        kwq::fromWire(config);
    } catch (const std::invalid_argument&) {
        // Refused whole: a text too long for a client, or no time.
    }
    return 0;
}
