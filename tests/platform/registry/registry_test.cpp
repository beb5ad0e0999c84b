/*
 * Checks RegistryKey, which maps a hive and a backslash-separated key path onto a folder below the
 * KWQ_SYSTEM_ROOT tree. Each value is kept as one file named after the value, with .sz for strings
 * and .dword for numbers. A key must be opened or created before its values are used; a key never
 * opened answers kErrorInvalidHandle. The tests cover case-insensitive key and value names and the
 * byte limits of the caller's buffers. They also cover trailing line ends in hand-written value
 * files, names that would leave their folder, and keys removed from disk while open.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testutil/tempdir.h"

namespace kwq::platform {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// The trailing backslash gives an empty last part, which is dropped, so the folder ends in
// KWQ-GATEWAY.
const std::wstring kProgramKey = L"Software\\Veldmark\\KWQ-GATEWAY\\";

class RegistryTest : public ::testing::Test {
protected:
    TempDir root;
    ScopedEnv env{"KWQ_SYSTEM_ROOT", root.path().c_str()};

    // The folder under which every LocalMachine key of these tests lives.
    fs::path hive() const { return root.path() / "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE"; }
    static std::string slurp(const fs::path& p) {
        // Binary mode, so the raw file bytes are compared with no line-end translation.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(RegistryTest, OpenNeedsAnExistingKeyCreateMakesIt) {
    RegistryKey key;
    // open never creates: a missing key returns kErrorFileNotFound and leaves the key closed,
    // while create below makes the folders.
    EXPECT_EQ(RegistryKey::open(RegistryHive::LocalMachine, kProgramKey, key), kErrorFileNotFound);
    EXPECT_FALSE(key.isOpen());

    ASSERT_EQ(RegistryKey::create(RegistryHive::LocalMachine, kProgramKey, key), kErrorSuccess);
    EXPECT_EQ(key.folder(), hive() / "Software/Veldmark/KWQ-GATEWAY");

    // Empty parts are dropped and key parts match without regard to case.
    RegistryKey again;
    // Doubled backslashes give empty parts and the case differs, yet this resolves to the folder
    // that create made.
    ASSERT_EQ(RegistryKey::open(RegistryHive::LocalMachine, L"\\\\SOFTWARE\\veldmark\\\\kwq-gateway", again),
              kErrorSuccess);
    EXPECT_EQ(again.folder(), key.folder());
}

TEST_F(RegistryTest, ValuesRoundTripAsOneFileEach) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(RegistryHive::LocalMachine, kProgramKey, key), kErrorSuccess);
    // A non-ASCII wide string is stored in its file as UTF-8, as the next check shows with the two
    // bytes of the umlaut.
    ASSERT_EQ(key.setString(L"InstallDir", L"/opt/g\u00e4teway"), kErrorSuccess);
    // The largest 32-bit value, kept as decimal text, checks that nothing is sign-extended or
    // truncated on the way back.
    ASSERT_EQ(key.setDword(L"forceguest", 4294967295u), kErrorSuccess);
    ASSERT_EQ(key.setStringA("selfsignedCertName", "gw.example.org"), kErrorSuccess);

    EXPECT_EQ(slurp(key.folder() / "InstallDir.sz"), "/opt/g\xc3\xa4teway");
    EXPECT_EQ(slurp(key.folder() / "forceguest.dword"), "4294967295");

    std::wstring wide;
    // 510 bytes is the wide buffer size used throughout: 254 UTF-16 units plus the terminating
    // NUL.
    EXPECT_EQ(key.queryString(L"installdir", 510, wide), kErrorSuccess);  // names ignore case
    EXPECT_EQ(wide, L"/opt/g\u00e4teway");
    std::string narrow;
    EXPECT_EQ(key.queryStringA("SELFSIGNEDCERTNAME", 1024, narrow), kErrorSuccess);
    EXPECT_EQ(narrow, "gw.example.org");
    std::uint32_t number = 0;
    EXPECT_EQ(key.queryDword(L"ForceGuest", number), kErrorSuccess);
    EXPECT_EQ(number, 4294967295u);

    // Overwriting under another spelling keeps one file; a value of the
    // other type under the same name is replaced.
    ASSERT_EQ(key.setString(L"INSTALLDIR", L"/srv"), kErrorSuccess);
    // The file keeps the spelling it was first written with, not the new one.
    EXPECT_EQ(slurp(key.folder() / "InstallDir.sz"), "/srv");
    ASSERT_EQ(key.setString(L"forceguest", L"text"), kErrorSuccess);
    // A string written under a name that holds a number removes the number's file, so a name never
    // has two values.
    EXPECT_FALSE(fs::exists(key.folder() / "forceguest.dword"));
    EXPECT_EQ(key.queryDword(L"forceguest", number), kErrorFileNotFound);

    EXPECT_EQ(key.queryString(L"missing", 510, wide), kErrorFileNotFound);
    // Deletion also matches the name without regard to case.
    EXPECT_EQ(key.deleteValue(L"installdir"), kErrorSuccess);
    EXPECT_EQ(key.queryString(L"InstallDir", 510, wide), kErrorFileNotFound);
}

// The caller's buffer holds the data with their terminating NUL.
TEST_F(RegistryTest, StringBufferLimits) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(RegistryHive::LocalMachine, kProgramKey, key), kErrorSuccess);
    struct Case {
        std::size_t length;
        long wideResult;    // buffer of 510 bytes: 254 UTF-16 units and the NUL
        long narrowResult;  // buffer of 1024 bytes: 1023 bytes and the NUL
    } cases[] = {
        {0, kErrorSuccess, kErrorSuccess},        {254, kErrorSuccess, kErrorSuccess},
        {255, kErrorMoreData, kErrorSuccess},     {1023, kErrorMoreData, kErrorSuccess},
        {1024, kErrorMoreData, kErrorMoreData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'a');
        // Every length is written with the narrow setter and then read with both getters, since
        // the two buffers have different limits.
        ASSERT_EQ(key.setStringA("v", text), kErrorSuccess);
        // The output starts with stale text so the check below shows that a refused read empties
        // it rather than leaving or truncating it.
        std::wstring wide = L"stale";
        // Worked case: 255 characters and the NUL need 256 UTF-16 units, or 512 bytes, more than
        // 510, so the wide read fails while the narrow one, needing 256 bytes, succeeds.
        EXPECT_EQ(key.queryString(L"v", 510, wide), c.wideResult);
        EXPECT_EQ(wide, c.wideResult == kErrorSuccess ? std::wstring(c.length, L'a') : L"");
        std::string narrow = "stale";
        // 1023 bytes plus the NUL fill the 1024-byte buffer exactly; 1024 bytes do not fit.
        EXPECT_EQ(key.queryStringA("v", 1024, narrow), c.narrowResult);
        EXPECT_EQ(narrow, c.narrowResult == kErrorSuccess ? text : "");
    }
    // A character beyond U+FFFF takes two UTF-16 units of the wide buffer.
    ASSERT_EQ(key.setString(L"v", std::wstring(253, L'a') + L"\U0001F600"), kErrorSuccess);
    std::wstring wide;
    EXPECT_EQ(key.queryString(L"v", 510, wide), kErrorMoreData);
}

// A value file written with a text editor or `echo` ends in one line end,
// which is not part of the value; a second one, or a lone CR, is.
TEST_F(RegistryTest, OneLineEndAtTheEndOfAStringIsNotPartOfIt) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::create(RegistryHive::LocalMachine, kProgramKey, key), kErrorSuccess);
    struct Case {
        std::string file;
        std::string value;
    } cases[] = {
        {"/opt/gateway\n", "/opt/gateway"},      {"/opt/gateway\r\n", "/opt/gateway"},
        {"/opt/gateway\n\n", "/opt/gateway\n"}, {"/opt/gateway\r", "/opt/gateway\r"},
        {"\n", ""},                              {"a\nb", "a\nb"},
        {std::string(1023, 'a') + "\r\n", std::string(1023, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.size());
        {
            // The file is written directly, as an editor would write it, without going through
            // setString; the block closes it before the reads.
            std::ofstream out(key.folder() / "v.sz", std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        std::string narrow;
        // Worked case: 1023 letters and CRLF make 1025 bytes on disk, but with the one line end
        // removed the 1023-byte value still fits the 1024-byte buffer.
        EXPECT_EQ(key.queryStringA("v", 1024, narrow), kErrorSuccess);
        EXPECT_EQ(narrow, c.value);
        std::wstring wide;
        // Only values short enough for the 510-byte wide buffer are also read wide; all of them
        // are ASCII, so widening each byte gives the expected string.
        if (c.value.size() <= 254) {
            EXPECT_EQ(key.queryString(L"v", 510, wide), kErrorSuccess);
            EXPECT_EQ(wide, std::wstring(c.value.begin(), c.value.end()));
        }
    }
}

TEST_F(RegistryTest, NamesCannotLeaveTheirFolder) {
    RegistryKey key;
    // A .. part could climb out of the hive and a slash inside a part would name a subfolder, so
    // both are refused with kErrorInvalidParameter.
    EXPECT_EQ(RegistryKey::create(RegistryHive::LocalMachine, L"Software\\..\\..\\etc", key), kErrorInvalidParameter);
    EXPECT_EQ(RegistryKey::create(RegistryHive::LocalMachine, L"Software\\a/b", key), kErrorInvalidParameter);
    ASSERT_EQ(RegistryKey::create(RegistryHive::LocalMachine, kProgramKey, key), kErrorSuccess);
    // Value names are checked the same way, and an empty name is refused too.
    EXPECT_EQ(key.setString(L"../../x", L"v"), kErrorInvalidParameter);
    EXPECT_EQ(key.setString(L"..", L"v"), kErrorInvalidParameter);
    EXPECT_EQ(key.setString(L"", L"v"), kErrorInvalidParameter);
    // Nothing was written above the key folder.
    EXPECT_FALSE(fs::exists(root.path() / "var/lib/kwqgateway/x.sz"));
}

TEST_F(RegistryTest, ClosedKeyAndDeletedKey) {
    RegistryKey key;
    std::wstring value;
    // A default-constructed key is closed, and its value calls return kErrorInvalidHandle.
    EXPECT_EQ(key.queryString(L"InstallDir", 510, value), kErrorInvalidHandle);
    EXPECT_EQ(key.setDword(L"x", 1), kErrorInvalidHandle);
    ASSERT_EQ(RegistryKey::create(RegistryHive::LocalMachine, kProgramKey, key), kErrorSuccess);
    // The folder is removed under an open key; writing then fails with kErrorFileNotFound instead
    // of making the folder again.
    fs::remove_all(key.folder());
    EXPECT_EQ(key.setString(L"InstallDir", L"/x"), kErrorFileNotFound);
}

}  // namespace
}  // namespace kwq::platform
