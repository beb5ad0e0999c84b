// The machine's account store for tests: one line per account,
// "DOMAIN\user:<NT hash of the password in hex>:group,group".
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/accounts/ntcrypto.h"
#include "testutil/hex.h"

namespace kwq::testutil {

// The NT hash of `password` as the store writes it.
inline std::string ntHashHex(const std::wstring& password) { return hex(platform::ntcrypto::ntHash(password)); }

// One line of the store; `groups` is the comma-separated group list.
inline std::string accountLine(const std::string& name, const std::wstring& password, const std::string& groups = "") {
    return name + ":" + ntHashHex(password) + ":" + groups + "\n";
}

// Writes `text` as etc/kwqgateway/accounts under the machine root `root`.
inline void writeAccountStore(const std::filesystem::path& root, const std::string& text) {
    std::filesystem::create_directories(root / "etc/kwqgateway");
    std::ofstream(root / "etc/kwqgateway/accounts") << text;
}

}  // namespace kwq::testutil
