#include "main/service_manager.hpp"

#include <systemd/sd-daemon.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace sockward {
namespace {

const std::string STEP = "listening socket from systemd";

// The path a Unix socket is bound to; an abstract name is shown with a leading '@'.
IoResult<std::string> bound_path(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return step_failure(STEP, IoError::system(errno));
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    if (length <= offset) return std::string();  // unnamed
    std::string path(address.sun_path, length - offset);
    if (path[0] == '\0') return "@" + path.substr(1);
    return path.substr(0, path.find('\0'));
}

}  // namespace

IoResult<std::optional<InheritedListener>> inherited_listener() {
    const int count = ::sd_listen_fds(1);
    if (count == 0) return std::optional<InheritedListener>();
    if (count < 0) return step_failure(STEP, IoError::system(-count));
    if (count > 1)
        return step_failure(STEP, IoError::other("expected one socket, got " + std::to_string(count)));
    const int fd = SD_LISTEN_FDS_START;
    const int is_listener = ::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0);
    if (is_listener < 0) return step_failure(STEP, IoError::system(-is_listener));
    if (is_listener == 0) return step_failure(STEP, IoError::other("not a listening Unix stream socket"));
    auto path = bound_path(fd);
    if (!path) return path.error();
    return std::optional<InheritedListener>(InheritedListener{fd, std::move(*path)});
}

// sd_notify does nothing without NOTIFY_SOCKET; a notice that cannot be sent changes nothing for the
// clients, so its failure is not reported.
void notify_ready() { ::sd_notify(0, "READY=1"); }
void notify_stopping() { ::sd_notify(0, "STOPPING=1"); }

}  // namespace sockward
