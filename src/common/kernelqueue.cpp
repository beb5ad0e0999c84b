/*
 * Applies two socket options to a relayed TCP socket, returning errno as a system error code when
 * setsockopt fails and an empty code otherwise.
 */
#include "common/kernelqueue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kwq {

std::error_code limitUnsentBytes(int fd) {
    const int mark = kUnsentBytesMark;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) != 0)
        return std::error_code(errno, std::system_category());
    return {};
}

std::error_code resetOnClose(int fd) {
    // l_onoff 1 with l_linger 0 makes close() drop queued data and send a reset.
    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0)
        return std::error_code(errno, std::system_category());
    return {};
}

}  // namespace kwq
