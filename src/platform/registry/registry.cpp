/*
 * Keeps registry keys as folders and values as files named after the value plus a type extension.
 * Every public call first checks that a name can be a single file name, then finds entries by a
 * case-blind directory scan. open and create walk the key path once through resolve and store only
 * the final folder in the key; later reads and writes work on that folder and report trouble as
 * Windows error numbers. A write removes every other file of the same value name, so after a
 * successful write one name maps to one file.
 */
#include "platform/registry/registry.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/textconv.h"
#include "platform/system.h"

namespace kwq::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStringExtension = ".sz";
constexpr const char* kDwordExtension = ".dword";

// Only one hive exists; the return after the switch covers a value outside the enumeration.
const char* hiveFolder(RegistryHive hive) {
    switch (hive) {
    case RegistryHive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    }
    return "HKEY_LOCAL_MACHINE";
}

// A key part or value name becomes one file name: it must not be able to
// leave its folder.
bool validName(const std::string& name) {
    // A backslash never reaches here from a key path, because splitKeyPath cuts at it, but a value
    // name with a backslash passes and becomes part of the file name.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Both names are widened from UTF-8 before the case-blind comparison.
bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    return equalsIgnoreCase(fromUtf8(a), fromUtf8(b));
}

// "Software\\Veldmark\\KWQ-GATEWAY\\" -> {"Software", "Veldmark", "KWQ-GATEWAY"}.
std::optional<std::vector<std::string>> splitKeyPath(const std::wstring& path) {
    std::vector<std::string> parts;
    std::wstring part;
    // Empty parts from doubled, leading or trailing backslashes are skipped, and one part that
    // fails validName makes the whole path invalid. An empty path gives an empty list, which
    // resolve takes as the hive folder itself.
    auto flush = [&]() -> bool {
        if (part.empty()) return true;
        std::string utf8 = toUtf8(part);
        part.clear();
        if (!validName(utf8)) return false;
        parts.push_back(std::move(utf8));
        return true;
    };
    for (wchar_t c : path) {
        if (c == L'\\') {
            if (!flush()) return std::nullopt;
        } else {
            part.push_back(c);
        }
    }
    if (!flush()) return std::nullopt;
    return parts;
}

// The entry of `folder` named `name` without regard to case; the exact
// spelling wins when both exist.
std::optional<fs::path> findSubkey(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    const fs::path exact = folder / name;
    // The exact spelling is tried first without listing the folder. A regular file with the name
    // is not a key, and an error while listing ends the scan as not found.
    if (fs::is_directory(exact, ec)) return exact;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && sameNameIgnoringCase(it->path().filename().string(), name)) return it->path();
    }
    return std::nullopt;
}

// Every file of `folder` that holds a value named `name` (any type, any case).
std::vector<fs::path> findValueFiles(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Only regular files ending in .sz or .dword count as values, and the stem is compared, so
        // "Port.dword" and "port.sz" both match "PORT".
        if (!it->is_regular_file(ec)) continue;
        const fs::path& p = it->path();
        const std::string ext = p.extension().string();
        if (ext != kStringExtension && ext != kDwordExtension) continue;
        if (sameNameIgnoringCase(p.stem().string(), name)) found.push_back(p);
    }
    return found;
}

// ENOENT and ENOTDIR mean not found; every other errno is reported as access denied.
long fromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    default: return kErrorAccessDenied;
    }
}

long resolve(RegistryHive hive, const std::wstring& path, bool create, RegistryKey& key, fs::path& folder) {
    // The key is closed first, so a failed lookup leaves it closed rather than pointing at an
    // older folder.
    key.close();
    const auto parts = splitKeyPath(path);
    if (!parts) return kErrorInvalidParameter;
    folder = registryRoot() / hiveFolder(hive);
    std::error_code ec;
    // Only create makes the hive folder; open needs it to exist.
    if (create) {
        fs::create_directories(folder, ec);
        if (ec) return fromErrno(ec.value());
    } else if (!fs::is_directory(folder, ec)) {
        return kErrorFileNotFound;
    }
    for (const auto& part : *parts) {
        // An existing subkey in any case is reused with its stored spelling. A missing part is
        // made with the caller's spelling, so creating "software\\x" under "Software" makes
        // "Software/x".
        if (auto sub = findSubkey(folder, part)) {
            folder = *sub;
            continue;
        }
        if (!create) return kErrorFileNotFound;
        folder /= part;
        fs::create_directory(folder, ec);
        if (ec) return fromErrno(ec.value());
    }
    return kErrorSuccess;
}

}  // namespace

fs::path registryRoot() { return underRoot("var/lib/kwqgateway/registry"); }

long RegistryKey::open(RegistryHive hive, const std::wstring& path, RegistryKey& key) {
    fs::path folder;
    const long rc = resolve(hive, path, false, key, folder);
    // folder_ is set only on success; resolve has already closed the key.
    if (rc == kErrorSuccess) key.folder_ = folder;
    return rc;
}

long RegistryKey::create(RegistryHive hive, const std::wstring& path, RegistryKey& key) {
    fs::path folder;
    const long rc = resolve(hive, path, true, key, folder);
    if (rc == kErrorSuccess) key.folder_ = folder;
    return rc;
}

long RegistryKey::readValue(const std::string& name, const char* extension, std::string& data) const {
    if (!isOpen()) return kErrorInvalidHandle;
    if (!validName(name)) return kErrorInvalidParameter;
    // Files of the other type are skipped, so a DWORD stored under the name gives
    // kErrorFileNotFound to a string read. Among several spellings of one type, the first the
    // directory listing yields is read.
    for (const auto& file : findValueFiles(folder_, name)) {
        if (file.extension() != extension) continue;
        std::ifstream in(file, std::ios::binary);
        if (!in) return fromErrno(errno);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return kErrorAccessDenied;
        return kErrorSuccess;
    }
    return kErrorFileNotFound;
}

long RegistryKey::writeValue(const std::string& name, const char* extension, const std::string& data) const {
    if (!isOpen()) return kErrorInvalidHandle;
    if (!validName(name)) return kErrorInvalidParameter;
    std::error_code ec;
    if (!fs::is_directory(folder_, ec)) return kErrorFileNotFound;  // the key was deleted meanwhile
    // The files are listed before writing so the target can reuse a stored spelling: setting
    // "port" over "Port.sz" rewrites "Port.sz".
    const auto existing = findValueFiles(folder_, name);
    fs::path target = folder_ / (name + extension);
    for (const auto& file : existing) {
        if (file.extension() == extension) target = file;  // keep the stored spelling
    }
    // Other files go only after the new data is written, so a failed write leaves the old value in
    // place; removal errors are ignored.
    if (!writeFileAtomically(target, data, 0644)) return fromErrno(errno);
    // A value of another type or spelling under the same name is replaced.
    for (const auto& file : existing) {
        if (file != target) fs::remove(file, ec);
    }
    return kErrorSuccess;
}

long RegistryKey::readString(const std::string& name, std::string& data) const {
    const long rc = readValue(name, kStringExtension, data);
    if (rc != kErrorSuccess) return rc;
    // A value file written with a text editor or `echo` ends in a line end
    // that is not part of the value: one LF or CR LF is dropped.
    if (!data.empty() && data.back() == '\n') {
        // Only one line end goes: "a\n\n" reads as "a\n", and a lone trailing "\r" stays.
        data.pop_back();
        if (!data.empty() && data.back() == '\r') data.pop_back();
    }
    return kErrorSuccess;
}

long RegistryKey::queryString(const std::wstring& name, std::size_t bufferBytes, std::wstring& value) const {
    value.clear();
    std::string data;
    const long rc = readString(toUtf8(name), data);
    if (rc != kErrorSuccess) return rc;
    std::wstring text = fromUtf8(data);
    // Two bytes per UTF-16 unit plus the NUL: "abc" needs 8 bytes, and a character outside the BMP
    // counts as two units. value was cleared first, so it stays empty on kErrorMoreData.
    const std::size_t needed = (toUtf16(text).size() + 1) * 2;
    if (needed > bufferBytes) return kErrorMoreData;
    value = std::move(text);
    return kErrorSuccess;
}

long RegistryKey::queryStringA(const std::string& name, std::size_t bufferBytes, std::string& value) const {
    value.clear();
    std::string data;
    const long rc = readString(name, data);
    if (rc != kErrorSuccess) return rc;
    // UTF-8 bytes plus the NUL byte: "abc" needs 4, "é" needs 3.
    if (data.size() + 1 > bufferBytes) return kErrorMoreData;
    value = std::move(data);
    return kErrorSuccess;
}

long RegistryKey::setString(const std::wstring& name, const std::wstring& value) const {
    return writeValue(toUtf8(name), kStringExtension, toUtf8(value));
}

long RegistryKey::setStringA(const std::string& name, const std::string& value) const {
    return writeValue(name, kStringExtension, value);
}

long RegistryKey::setDword(const std::wstring& name, std::uint32_t value) const {
    // Stored as decimal text, at most "4294967295".
    return writeValue(toUtf8(name), kDwordExtension, std::to_string(value));
}

long RegistryKey::queryDword(const std::wstring& name, std::uint32_t& value) const {
    std::string data;
    const long rc = readValue(toUtf8(name), kDwordExtension, data);
    if (rc != kErrorSuccess) return rc;
    std::istringstream in(data);
    unsigned long long number = 0;
    // Leading whitespace is skipped and text after the digits is ignored, so "42\n" reads as 42.
    // An empty file, a non-number or 4294967296 gives kErrorInvalidParameter.
    if (!(in >> number) || number > 0xFFFFFFFFull) return kErrorInvalidParameter;
    value = static_cast<std::uint32_t>(number);
    return kErrorSuccess;
}

long RegistryKey::deleteValue(const std::wstring& name) const {
    if (!isOpen()) return kErrorInvalidHandle;
    const std::string utf8 = toUtf8(name);
    if (!validName(utf8)) return kErrorInvalidParameter;
    // Both types and every spelling of the name are removed.
    const auto files = findValueFiles(folder_, utf8);
    if (files.empty()) return kErrorFileNotFound;
    std::error_code ec;
    for (const auto& file : files) {
        // remove returning false with no error code means the file was already gone. The first
        // real error stops the loop, and earlier removals stay done.
        if (!fs::remove(file, ec) && ec) return fromErrno(ec.value());
    }
    return kErrorSuccess;
}

}  // namespace kwq::platform
