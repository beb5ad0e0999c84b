// One lock per file for the whole process. Every reader and writer of a file
// that is replaced while the program runs (the configuration file, the
// server certificate) takes the lock of that file, so that a reader never
// sees one half of a certificate pair or two writers never interleave
// (each writer also replaces the file through a temporary file and a
// rename, so a crash leaves the old or the new file).
//
// Lock order: a file lock is taken before the context's configMutex, never
// while holding it.
#pragma once

#include <filesystem>
#include <mutex>

namespace kwq {

// The lock of the file at `path`. Paths that name the same file
// lexically (relative or absolute, "a//b" or "a/b") share one lock. The
// lock lives as long as the process.
std::mutex& fileLock(const std::filesystem::path& path);

}  // namespace kwq
