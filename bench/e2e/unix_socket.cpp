/*
 * Opens, connects and writes to Unix stream sockets and raises the process's descriptor limit.
 * Listening and connecting build their address through one helper, which refuses an overlong path
 * before any file is removed or socket made. The calls share no state beyond errno.
 */
#include "unix_socket.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace bench {
namespace {

bool fill_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Equality is refused too, so a zero byte from the memset always ends the path: with a
    // 108-byte sun_path, 107 bytes fit.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

int listen_unix(const std::string& path) {
    sockaddr_un address;
    if (!fill_address(path, address)) return -1;
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 65535) != 0) {
        // close() may overwrite errno, and the caller needs the reason bind or listen failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int connect_unix(const std::string& path, bool nonblocking) {
    sockaddr_un address;
    if (!fill_address(path, address)) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        int saved = errno;
        ::close(fd);
        errno = saved;
        // The deadline is checked only after a failed attempt, so at least one is made; each retry
        // uses a new socket.
        if (saved != EAGAIN || std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A send may take only part: if 4 of 10 bytes go, the next round sends the other 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long raise_descriptor_limit(long wanted) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    rlimit raised{static_cast<rlim_t>(wanted), static_cast<rlim_t>(wanted)};
    // Testing the hard limit first avoids lowering it: with 4096 allowed and 1024 wanted, the soft
    // limit becomes 4096.
    if (limit.rlim_max >= raised.rlim_max || ::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // Unprivileged, or already allowed more: go as far as the hard limit allows.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

}  // namespace bench
