// Interim install settings: the install directory from the registry value
// InstallDir (else the program's folder); the rest is completed with the
// certificate handling.
#pragma once

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "common/textconv.h"
#include "platform/system.h"

namespace kwq {

inline std::wstring readInstallDir() {
    std::ifstream file(platform::underRoot("var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE/Software/Veldmark/"
                                           "KWQ-GATEWAY/InstallDir.sz"),
                       std::ios::binary);
    std::string value((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!value.empty() && (value.back() == '\n' || value.back() == '\0')) value.pop_back();
    if (value.empty() || value == "installDir") value = platform::modulePath().parent_path().string();
    std::wstring dir = fromUtf8(value);
    if (dir.empty() || dir.back() != L'/') dir += L'/';
    return dir;
}

inline std::string readCertHostName(std::mutex& configMutex) {
    std::lock_guard<std::mutex> guard(configMutex);
    return platform::computerName();
}

inline void writeCertHostName(const std::string&, std::mutex&) {}
inline void setClassicSharingModel() {}
inline bool ensureCertificate(const std::string&, std::mutex&) { return false; }

}  // namespace kwq
