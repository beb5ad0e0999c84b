#include "common/filelock.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace kwq {
namespace {

TEST(FileLock, OneLockPerFileWhateverThePathsSpelling) {
    const auto cwd = std::filesystem::current_path();
    std::mutex& lock = fileLock(cwd / "install" / "Server.pem");
    EXPECT_EQ(&fileLock(cwd.string() + "/install//Server.pem"), &lock);
    EXPECT_EQ(&fileLock(cwd / "install" / "." / "Server.pem"), &lock);
    EXPECT_EQ(&fileLock("install/Server.pem"), &lock) << "relative to the working directory";
    EXPECT_NE(&fileLock(cwd / "install" / "Server.crt"), &lock);
    EXPECT_NE(&fileLock(cwd / "install" / "server.pem"), &lock) << "file names keep their case";
}

}  // namespace
}  // namespace kwq
