// The machine the stand-in layers live on: the machine root under which they
// keep their files, the computer name and the program's own path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kwq::platform {

// KWQ_SYSTEM_ROOT from the environment, else "/". Read on every call, so a
// test can point the program at a throw-away machine.
std::filesystem::path systemRoot();
// A path below the machine root ("var/lib/..." -> "<root>/var/lib/...").
std::filesystem::path underRoot(const std::filesystem::path& relative);

// gethostname() as it is.
std::string hostName();
// The NetBIOS form of the computer name: upper case, at most 15 characters.
std::string computerName();

// The program's own file (/proc/self/exe).
std::filesystem::path modulePath();

// Raises the soft limit of open descriptors to the hard limit (to the
// kernel's per-process ceiling when the hard limit is unlimited). Every
// tunnel holds several sockets; the usual soft limit of 1024 would end the
// gateway at a few hundred. Returns the soft limit in force afterwards.
unsigned long raiseOpenFileLimit();

// Writes `data` to `target` through a temporary file in the same folder,
// flushed and renamed over the old file; the temporary file is created 0600
// and gets `mode` before the rename. Returns false
// (with errno set) on failure; the old file is then untouched.
bool writeFileAtomically(const std::filesystem::path& target, const std::string& data, unsigned mode = 0644);

// "<file>.<UTC time>.old" (time as YYYYMMDD-HHMMSS), numbered
// "<file>.<time>-<n>.old" when that name is taken.
std::filesystem::path oldFileName(const std::filesystem::path& file);
// Keeps the file as it is now under oldFileName: a second link to it, so
// that a later replacement by rename leaves the kept one whole (a copy where
// the file system has no links). Returns the name, or none (errno set).
std::optional<std::filesystem::path> keepAsOldFile(const std::filesystem::path& file);

}  // namespace kwq::platform
