/*
 * Tests the platform helpers: the machine root from KWQ_SYSTEM_ROOT that underRoot puts in front
 * of paths, raising the soft open-file limit, the computer and module names, atomic file
 * replacement and Windows-style error texts. ScopedEnv and TempDir keep each test's environment
 * and files to itself.
 */
#include "platform/system.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "common/syserror.h"
#include "testutil/tempdir.h"

namespace kwq::platform {
namespace {

TEST(System, MachineRootFromEnvironment) {
    testutil::ScopedEnv unset("KWQ_SYSTEM_ROOT", nullptr);
    EXPECT_EQ(systemRoot(), "/");
    // Without the variable the root is /, and underRoot joins a relative path onto it. With it
    // set, even an absolute path ends up under the root.
    EXPECT_EQ(underRoot("etc/kwqgateway/accounts"), "/etc/kwqgateway/accounts");
    testutil::ScopedEnv set("KWQ_SYSTEM_ROOT", "/tmp/machine");
    EXPECT_EQ(underRoot("/var/log/kwqgateway"), "/tmp/machine/var/log/kwqgateway");
}

TEST(System, TheSoftOpenFileLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // The hard limit must be finite and at least 64, so a soft limit of 32 lies clearly below it.
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to test with";
    rlimit lowered = before;
    lowered.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(raiseOpenFileLimit(), static_cast<unsigned long>(before.rlim_max));
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    // Already at the hard limit: nothing changes.
    EXPECT_EQ(raiseOpenFileLimit(), static_cast<unsigned long>(before.rlim_max));
    // Puts the original limits back for the tests that run after this one in the same process.
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST(System, ComputerNameIsNetbiosForm) {
    const auto name = computerName();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    // The name must use the NetBIOS form: at most 15 characters and no lower-case letters.
    for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
    // modulePath names the running executable, which here is the test binary.
    EXPECT_EQ(modulePath().filename(), "platform_tests");
}

TEST(System, AtomicWriteReplacesWholeFileWithMode) {
    testutil::TempDir dir;
    const auto file = dir.path() / "Server.pem";
    ASSERT_TRUE(writeFileAtomically(file, "old", 0600));
    ASSERT_TRUE(writeFileAtomically(file, "new contents", 0600));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "new contents");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the target is left in the folder.
    int entries = 0;
    // A temporary file left behind by either write would push this count above one.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
    // A folder that does not exist fails and creates nothing.
    EXPECT_FALSE(writeFileAtomically(dir.path() / "missing" / "x", "y"));
}

TEST(System, ErrorTexts) {
    std::wstring text;
    // Codes 5 and 1236 are known and yield message texts; an unknown code makes the call fail.
    ASSERT_TRUE(systemErrorText(5, text));
    EXPECT_EQ(text, L"Access is denied.\r\n");
    ASSERT_TRUE(systemErrorText(1236, text));
    EXPECT_FALSE(systemErrorText(0xDEADBEEF, text));
}

}  // namespace
}  // namespace kwq::platform
