#include "platform/system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

namespace kwq::platform {

std::filesystem::path systemRoot() {
    const char* root = std::getenv("KWQ_SYSTEM_ROOT");
    // An unset or empty variable means the real root.
    if (root == nullptr || *root == '\0') return "/";
    return root;
}

std::filesystem::path underRoot(const std::filesystem::path& relative) {
    // relative_path() drops the leading "/"; an absolute right operand would make operator/
    // discard the root. With root "/tmp/m", "/var/lib/x" becomes "/tmp/m/var/lib/x".
    return systemRoot() / relative.relative_path();
}

std::string hostName() {
    char buf[256] = {};
    // The buffer is zeroed and one byte is held back, so a name that fills it still ends in NUL.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

std::string computerName() {
    std::string name = hostName();
    const auto dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    // The name is cut at the first dot, then to 15 characters: "gateway-node-primary.lan" gives
    // "GATEWAY-NODE-PR".
    if (name.size() > 15) name.resize(15);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

unsigned long raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            // An unlimited hard limit is more than the kernel grants one
            // process (fs.nr_open).
            unsigned long ceiling = 0;
            // A missing or unreadable file leaves ceiling at 0, and the check below then keeps the
            // old limit.
            std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
            raised.rlim_cur = static_cast<rlim_t>(ceiling);
            if (ceiling > limit.rlim_cur && raised.rlim_cur <= limit.rlim_max &&
                ::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

std::filesystem::path modulePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

bool writeFileAtomically(const std::filesystem::path& target, const std::string& data, unsigned mode) {
    std::random_device rd;
    // The temporary file sits in the target's own folder, so the rename stays on one file system.
    // The random number and pid keep concurrent writers apart, and O_EXCL refuses a name already
    // taken.
    const auto tmp = target.parent_path() /
                     ("." + target.filename().string() + ".tmp" + std::to_string(rd()) + std::to_string(getpid()));
    // Created 0600, so nobody else opens it while it is written; the mode
    // asked for is set before the rename (umask must not widen or narrow it).
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    // A partial write advances done and loops for the rest; EINTR retries.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = err;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // A failed fchmod or fsync keeps its errno. A failing close supplies errno only when they
    // succeeded, so the first failure is the one reported.
    int err = errno;
    const bool closed = ::close(fd) == 0;
    if (!closed && synced) err = errno;
    if (!synced || !closed) {
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    // rename replaces the target in one step, so readers see the whole old or the whole new file.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    return true;
}

std::filesystem::path oldFileName(const std::filesystem::path& file) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::filesystem::path name = file.string() + "." + stamp + ".old";
    std::error_code ec;
    // symlink_status counts a dangling link as taken. Numbers count up from 1 until a name is
    // free.
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(name, ec)); ++n) {
        name = file.string() + "." + stamp + "-" + std::to_string(n) + ".old";
    }
    return name;
}

std::optional<std::filesystem::path> keepAsOldFile(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name = oldFileName(file);
        if (::link(file.c_str(), name.c_str()) == 0) return name;
        // The name was taken between the check and the link, so a fresh name is tried. After 100
        // tries EEXIST is reported.
        if (errno == EEXIST) continue;  // taken meanwhile
        // Only errors saying that no link can be made here fall back to a copy.
        if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP)
            return std::nullopt;
        std::error_code ec;
        if (std::filesystem::copy_file(file, name, ec)) return name;
        errno = ec.value();
        return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

}  // namespace kwq::platform
