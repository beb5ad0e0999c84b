/*
 * Reads and writes the program's settings under its HKEY_LOCAL_MACHINE key and under the Lsa key,
 * and checks the server certificate at start. ensureCertificate reads the host name under
 * configMutex and then loads Server.pem or creates a self-signed one. The creation callback stores
 * the name it used through writeCertHostName, which takes configMutex again. The lock is a plain
 * std::mutex that each function takes for itself, so no caller may already hold it when calling
 * readCertHostName, writeCertHostName or ensureCertificate.
 */
#include "appcontext/installsettings.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/certificatetools.h"
#include "common/log.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/messagetable.h"
#include "platform/registry/registry.h"
#include "platform/system.h"

namespace kwq {

const wchar_t* const kProgramRegistryKey = L"Software\\Veldmark\\KWQ-GATEWAY\\";
const wchar_t* const kInstallDirValue = L"InstallDir";
const char* const kCertHostNameValue = "selfsignedCertName";
const wchar_t* const kLsaRegistryKey = L"SYSTEM\\CurrentControlSet\\Control\\Lsa";
const wchar_t* const kForceGuestValue = L"forceguest";
const char* const kCertificateFileName = "Server.pem";

namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;
using platform::RegistryHive;
using platform::RegistryKey;

KWQ_LOGGER("appContextLR")

// Caller buffers of the registry reads: 254 UTF-16 units and the NUL for the
// install directory, 1023 bytes and the NUL for the host name.
constexpr std::size_t kInstallDirBufferBytes = 510;
constexpr std::size_t kCertHostNameBufferBytes = 1024;

// The placeholder the install directory takes when the registry has none.
const std::wstring kMissingInstallDir = L"installDir";

// Success is a return of 0; the callback passes on the host name the new certificate was made for,
// and it is written to the registry.
bool createCertificate(CertificateResult& result, const std::string& hostName, const std::string& directory,
                       std::mutex& configMutex) {
    return createSelfSignedCertificateFiles(result, hostName, directory, [&](const std::string& name) {
               writeCertHostName(name, configMutex);
           }) == 0;
}

// Replaces a certificate file that does not load. The old file (an
// administrator's certificate and key, perhaps) is renamed aside first and
// put back when no new certificate can be made.
bool replaceCertificate(CertificateResult& result, const std::string& path, const std::string& hostName,
                        const std::string& directory, std::mutex& configMutex) {
    // Saved before result is cleared below, so the warning can still quote why the old file did
    // not load.
    const std::string loadFailure = result.message;
    const std::string backup = platform::oldFileName(path).string();
    // When the old file cannot be moved aside, nothing is created and it is never overwritten; the
    // code and text come from errno.
    if (std::rename(path.c_str(), backup.c_str()) != 0) {
        result.code = errno;
        result.message = "The file " + path + " could not be kept as " + backup + ": " + std::strerror(errno);
        return false;
    }
    // Cleared so that the load failure's code and message do not stay in a result that now
    // describes the creation.
    result = CertificateResult{};
    if (!createCertificate(result, hostName, directory, configMutex)) {
        std::error_code ec;
        // The backup goes back only when nothing, not even a dangling link, is left at the path;
        // if the creation left a file there, the backup stays under its own name.
        if (!fs::exists(fs::symlink_status(path, ec))) std::rename(backup.c_str(), path.c_str());
        return false;
    }
    // Clients now see a certificate they do not trust: the operator is told
    // without any log file.
    const std::string warning = "The certificate file " + path + " could not be loaded (" + loadFailure +
                                "); it was kept as " + backup + " and replaced by a new self-signed certificate.";
    LOG4CPLUS_WARN(logger(), warning);
    platform::reportWarningEvent(platform::kCategoryGeneral, warning);
    return true;
}

}  // namespace

std::wstring readInstallDir() {
    std::wstring dir = kMissingInstallDir;
    RegistryKey key;
    // A failure to open the key or to read the value leaves the placeholder, and the placeholder
    // triggers the fallback below.
    if (RegistryKey::open(RegistryHive::LocalMachine, kProgramRegistryKey, key) == kErrorSuccess) {
        std::wstring value;
        if (key.queryString(kInstallDirValue, kInstallDirBufferBytes, value) == kErrorSuccess) {
            // The value may carry its terminating NUL, and whatever follows it, inside the buffer,
            // so it is cut at the first NUL.
            dir = value.substr(0, value.find(L'\0'));
        }
        key.close();
    }
    // A stored value whose text equals the placeholder is treated as missing too.
    if (dir == kMissingInstallDir) {
        dir = fromUtf8(platform::modulePath().parent_path().string());
        LOG4CPLUS_ERROR(logger(), "Reg Value " << "installDir" << " not found, using location of executeable "
                                               << toUtf8(dir));
    }
    // An empty directory becomes "/". A path that already ends in '/' is kept as it is, while one
    // ending in a backslash still gets '/' appended.
    if (dir.empty() || dir.back() != L'/') dir.push_back(L'/');
    return dir;
}

std::string readCertHostName(std::mutex& configMutex) {
    // The lock is released on every return, including both fallbacks to the computer name.
    std::lock_guard<std::mutex> lock(configMutex);
    RegistryKey key;
    if (RegistryKey::open(RegistryHive::LocalMachine, kProgramRegistryKey, key) != kErrorSuccess) {
        return platform::computerName();
    }
    std::string value;
    if (key.queryStringA(kCertHostNameValue, kCertHostNameBufferBytes, value) != kErrorSuccess) {
        return platform::computerName();
    }
    // Cut at the first NUL, as in readInstallDir.
    return value.substr(0, value.find('\0'));
}

void writeCertHostName(const std::string& name, std::mutex& configMutex) {
    std::lock_guard<std::mutex> lock(configMutex);
    RegistryKey key;
    // Opening fails when the program key is absent, and it is never created here, so the name is
    // then lost except for the log line.
    if (RegistryKey::open(RegistryHive::LocalMachine, kProgramRegistryKey, key) != kErrorSuccess ||
        key.setStringA(kCertHostNameValue, name) != kErrorSuccess) {
        LOG4CPLUS_ERROR(logger(), "There was an error writting the Certificate Host Name to the registry!");
    }
}

void setClassicSharingModel() {
    RegistryKey key;
    // The key is created only if it cannot be opened, and the value is written only when one of
    // the two succeeded.
    bool ok = RegistryKey::open(RegistryHive::LocalMachine, kLsaRegistryKey, key) == kErrorSuccess ||
              RegistryKey::create(RegistryHive::LocalMachine, kLsaRegistryKey, key) == kErrorSuccess;
    ok = ok && key.setDword(kForceGuestValue, 0) == kErrorSuccess;
    if (ok) {
        LOG4CPLUS_DEBUG(logger(), "Setting the policy network access sharing and security model for local accounts "
                                  "to CLASSIC was successful!");
    } else {
        LOG4CPLUS_ERROR(logger(), "Setting the policy network access sharing and security model for local accounts "
                                  "to CLASSIC FAILED!");
    }
}

bool ensureCertificate(const std::string& certificateDir, std::mutex& configMutex) {
    const std::string path = certificateDir + kCertificateFileName;
    const std::string hostName = readCertHostName(configMutex);
    CertificateResult result;
    platform::EventLogWriter eventLog(L"KWQGateway");

    std::error_code ec;
    bool ok = false;
    // symlink_status makes a dangling link count as present, so it goes through loading and
    // replacement instead of being written over. If the status cannot be read, exists is false and
    // a new certificate is created.
    if (fs::exists(fs::symlink_status(path, ec))) {
        // Replacement runs only when loading returns nonzero, and result then still holds the load
        // failure.
        ok = loadCertificateFile(result, path) == 0 ||
             replaceCertificate(result, path, hostName, certificateDir, configMutex);
    } else {
        ok = createCertificate(result, hostName, certificateDir, configMutex);
    }
    if (ok) return true;

    // Only the failing path writes the event, and result.message comes from the last step that
    // failed.
    eventLog.reportEvent(platform::kEventError, platform::kCategoryServiceStatus, platform::kMsgStartFailed,
                         {widen16(result.message)});
    LOG4CPLUS_ERROR(logger(), "There was an error creating a certificate, stopping server. Error was :"
                                  << result.message);
    return false;
}

}  // namespace kwq
