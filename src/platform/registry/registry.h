// The machine's registry, kept as files under the machine root:
//   <root>/var/lib/kwqgateway/registry/<HIVE>/<key path>/<value name>.sz
//   <root>/var/lib/kwqgateway/registry/<HIVE>/<key path>/<value name>.dword
// A string value holds its text in UTF-8, a DWORD value its number in
// decimal; one LF or CR LF at the end of a string value's file (as `echo`
// or a text editor leaves it) is not part of the value. Key paths are split
// at backslashes (empty parts dropped); key parts and value names are
// matched without regard to case, as Windows does. Every write goes through a temporary file and a rename, so a reader
// never sees a torn value.
//
// Return codes are the Windows error numbers the callers test for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kwq::platform {

constexpr long kErrorSuccess = 0;            // ERROR_SUCCESS
constexpr long kErrorFileNotFound = 2;       // ERROR_FILE_NOT_FOUND
constexpr long kErrorAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr long kErrorInvalidHandle = 6;      // ERROR_INVALID_HANDLE (key not open)
constexpr long kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr long kErrorMoreData = 234;         // ERROR_MORE_DATA

enum class RegistryHive { LocalMachine };

// The folder of the registry under the machine root (read anew on each
// call, like the root itself).
std::filesystem::path registryRoot();

// One open key. Opening resolves the key's folder once; the object only
// holds that path, so it can be copied and closed freely.
class RegistryKey {
public:
    RegistryKey() = default;

    // Opens a key that must exist (RegOpenKey): kErrorFileNotFound when any
    // part of the path is missing.
    static long open(RegistryHive hive, const std::wstring& path, RegistryKey& key);
    // Opens a key, creating every missing part (RegCreateKeyEx).
    static long create(RegistryHive hive, const std::wstring& path, RegistryKey& key);

    bool isOpen() const { return !folder_.empty(); }
    void close() { folder_.clear(); }
    const std::filesystem::path& folder() const { return folder_; }

    // Reads a string value into a caller's buffer of `bufferBytes` bytes, as
    // RegQueryValueExW does: the data are the text as UTF-16 units plus a
    // terminating NUL unit. kErrorMoreData when they do not fit (the value
    // is then left empty), kErrorFileNotFound when there is no such string.
    long queryString(const std::wstring& name, std::size_t bufferBytes, std::wstring& value) const;
    // The narrow form (RegQueryValueExA): the data are the text's UTF-8
    // bytes plus a terminating NUL byte.
    long queryStringA(const std::string& name, std::size_t bufferBytes, std::string& value) const;

    long setString(const std::wstring& name, const std::wstring& value) const;
    long setStringA(const std::string& name, const std::string& value) const;

    long setDword(const std::wstring& name, std::uint32_t value) const;
    long queryDword(const std::wstring& name, std::uint32_t& value) const;

    // Removes a value of either type; kErrorFileNotFound when there is none.
    long deleteValue(const std::wstring& name) const;

private:
    long readValue(const std::string& name, const char* extension, std::string& data) const;
    // A string value's data without the one line end an editor leaves.
    long readString(const std::string& name, std::string& data) const;
    long writeValue(const std::string& name, const char* extension, const std::string& data) const;

    std::filesystem::path folder_;
};

}  // namespace kwq::platform
