/*
 * Hands out one process-wide mutex per file, keyed by its normalized absolute path.
 */
#include "common/filelock.h"

#include <map>
#include <memory>
#include <string>

namespace kwq {

std::mutex& fileLock(const std::filesystem::path& path) {
    static std::mutex mapMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;

    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    const std::string key = absolute.lexically_normal().string();

    std::lock_guard<std::mutex> guard(mapMutex);
    auto& lock = locks[key];
    // Mutexes live on the heap and are never erased, so the returned reference stays valid after
    // the map guard is released.
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
}

}  // namespace kwq
