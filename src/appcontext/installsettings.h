// The install directory, the certificate host name and the sharing model in
// the registry, and the start-time check of the server certificate. The
// application context wraps these with its own cache and lock.
#pragma once

#include <mutex>
#include <string>

namespace kwq {

// The program's registry key under HKEY_LOCAL_MACHINE (created by the
// installation, never by the program) and its values.
extern const wchar_t* const kProgramRegistryKey;     // "Software\Veldmark\KWQ-GATEWAY\"
extern const wchar_t* const kInstallDirValue;        // "InstallDir"
extern const char* const kCertHostNameValue;         // "selfsignedCertName"
extern const wchar_t* const kLsaRegistryKey;         // "SYSTEM\CurrentControlSet\Control\Lsa"
extern const wchar_t* const kForceGuestValue;        // "forceguest"
extern const char* const kCertificateFileName;       // "Server.pem"

// The install directory from the registry value "InstallDir", else the
// program's own folder (logged at ERROR); always ends with '/'.
std::wstring readInstallDir();

// The host name for the self-signed certificate ("selfsignedCertName"),
// else the computer name. Holds `configMutex` while it reads.
std::string readCertHostName(std::mutex& configMutex);
// Stores the host name; failures (no program key) are logged only. Holds
// `configMutex` while it writes.
void writeCertHostName(const std::string& name, std::mutex& configMutex);

// Sets "forceguest" = 0 (classic sharing and security model for network
// logons of local accounts); failures are logged only.
void setClassicSharingModel();

// Makes sure that `certificateDir` + "Server.pem" holds a certificate and
// key that load, creating a self-signed one otherwise. A file that does not
// load is kept beside it under a time-stamped name before it is replaced.
// On failure writes event 102, logs and returns false.
bool ensureCertificate(const std::string& certificateDir, std::mutex& configMutex);

}  // namespace kwq
