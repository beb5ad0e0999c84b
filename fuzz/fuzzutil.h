// Helpers shared by the fuzz targets: an invariant check that aborts (so
// libFuzzer records the input), a reader that splits the fuzzer's bytes
// into choices and pieces, and the throw-away machine root with an account
// store that the security package targets log on against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include "testutil/accountstore.h"
#include "testutil/tempdir.h"

// Aborts with the failed condition: an invariant that must hold for every input.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace kwq::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Takes choices from the front of the input; what is left is the payload.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return size_ ? (--size_, *data_++) : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    // Up to `n` bytes (fewer at the end of the input).
    Bytes take(std::size_t n) {
        if (n > size_) n = size_;
        Bytes out(data_, data_ + n);
        data_ += n;
        size_ -= n;
        return out;
    }
    Bytes rest() { return take(size_); }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// A genuine message with the input's changes: a new length (two bytes,
// 0xffff: unchanged), then pairs of (offset in two bytes, byte) written
// into it. `unchanged` tells whether the bytes are still the genuine ones.
struct Patched {
    Bytes bytes;
    bool unchanged = true;
};

inline Patched patch(Input& input, const Bytes& genuine) {
    Patched p{genuine, true};
    const std::uint16_t length = input.u16();
    if (length != 0xffff) p.bytes.resize(length);
    while (input.size() >= 3 && !p.bytes.empty()) {
        const std::size_t at = input.u16() % p.bytes.size();
        p.bytes[at] = input.byte();
    }
    p.unchanged = p.bytes == genuine;  // a byte written twice may be back as it was
    return p;
}

// Every log line is built (the log texts see the peer's data too) and then
// dropped.
inline void quietLogging() {
    static log4cplus::Initializer initializer;
    auto root = log4cplus::Logger::getRoot();
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    if (root.getAllAppenders().empty()) root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
}

// One machine root for the whole run, with the accounts the targets use:
// KWQ_SYSTEM_ROOT points at it; removed when the program exits normally.
class MachineRoot {
public:
    static constexpr const wchar_t* kUser = L"alice";
    static constexpr const wchar_t* kPassword = L"Alice-Pw1";

    static void setUp() { static MachineRoot root; }

private:
    MachineRoot() {
        testutil::writeAccountStore(dir_.path(), testutil::accountLine(".\\alice", kPassword, "BUILTIN\\Administrators") +
                                                     testutil::accountLine("LAB\\bob", L"bob-pw") +
                                                     testutil::accountLine(".\\Guest", L"guest"));
        // Every input is a logon of its own: wrong passwords of earlier
        // inputs must not lock the account for the later ones.
        std::ofstream(dir_.path() / "etc/kwqgateway/lockout") << "threshold=0\n";
        ::setenv("KWQ_SYSTEM_ROOT", dir_.path().c_str(), 1);
    }
    testutil::TempDir dir_;
};

}  // namespace kwq::fuzz
