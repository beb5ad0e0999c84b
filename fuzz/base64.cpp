// Base64 as the Authorization header carries it: decoding never fails, and
// whatever it gives comes back the same through an encode and a decode.
#include "common/base64.h"
#include "fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto decoded = kwq::base64Decode(text);
    FUZZ_CHECK(decoded.size() <= size / 4 * 3 + 2);
    const auto encoded = kwq::base64Encode(decoded);
    FUZZ_CHECK(encoded.size() == (decoded.size() + 2) / 3 * 4);
    FUZZ_CHECK(kwq::base64Decode(encoded) == decoded);

    // Any bytes survive the round trip.
    const kwq::fuzz::Bytes bytes(data, data + size);
    FUZZ_CHECK(kwq::base64Decode(kwq::base64Encode(bytes)) == bytes);
    return 0;
}
