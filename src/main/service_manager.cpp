#include "main/service_manager.hpp"

#include "wire/io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace sockward {
namespace {

const std::string STEP = "listening socket from systemd";

// systemd's two small protocols, spoken here rather than through libsystemd, which would bring seven
// shared libraries and a mebibyte of resident memory for them (sd_listen_fds(3), sd_notify(3)).

// Passed descriptors start here.
constexpr int LISTEN_FDS_START = 3;

std::optional<long> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    long value = 0;
    const std::string_view digits(text);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0) return -1;
    return value;
}

// How many descriptors systemd passed to this very process: 0 when none (or they were meant for
// another process), -1 when the variables cannot be read. The variables go either way, so that no
// child takes them for its own.
int passed_descriptors() {
    const std::optional<long> pid = env_number("LISTEN_PID");
    const std::optional<long> count = env_number("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!pid || !count) return 0;
    if (*pid < 0) return -1;
    if (*pid != ::getpid()) return 0;
    if (*count < 0 || *count > 1024) return -1;
    for (int fd = LISTEN_FDS_START; fd < LISTEN_FDS_START + *count; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return static_cast<int>(*count);
}

int socket_option(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

// 1 for a listening Unix stream socket, 0 for anything else, -1 with errno when it cannot be told.
int is_listening_unix_stream(int fd) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) return -1;
    if (!S_ISSOCK(status.st_mode)) return 0;
    const int domain = socket_option(fd, SO_DOMAIN);
    const int type = socket_option(fd, SO_TYPE);
    const int listening = socket_option(fd, SO_ACCEPTCONN);
    if (domain < 0 || type < 0 || listening < 0) return -1;
    return domain == AF_UNIX && type == SOCK_STREAM && listening == 1;
}

// One datagram to NOTIFY_SOCKET, a path or an abstract name ('@'); nothing without it.
void notify(std::string_view state) {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr) return;
    std::string name(socket_name);
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return;
    if (name[0] == '@') name[0] = '\0';
    const auto address = unix_address(name);
    if (!address) return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, address->get(), address->length);
    ::close(fd);
}

// The path a Unix socket is bound to; an abstract name is shown with a leading '@'.
IoResult<std::string> bound_path(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return step_failure(STEP, IoError::system(errno));
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    if (length <= offset) return std::string();  // unnamed
    std::string path(address.sun_path, length - offset);
    if (path[0] == '\0') {
        path[0] = '@';
        return path;
    }
    return path.substr(0, path.find('\0'));
}

}  // namespace

IoResult<std::optional<InheritedListener>> inherited_listener() {
    const int count = passed_descriptors();
    if (count == 0) return std::optional<InheritedListener>();
    if (count < 0) return step_failure(STEP, IoError::system(EINVAL));
    if (count > 1)
        return step_failure(STEP, IoError::other("expected one socket, got " + std::to_string(count)));
    const int fd = LISTEN_FDS_START;
    const int is_listener = is_listening_unix_stream(fd);
    if (is_listener < 0) return step_failure(STEP, IoError::system(errno));
    if (is_listener == 0) return step_failure(STEP, IoError::other("not a listening Unix stream socket"));
    auto path = bound_path(fd);
    if (!path) return path.error();
    return std::optional<InheritedListener>(InheritedListener{fd, std::move(*path)});
}

// A notice that cannot be sent changes nothing for the clients, so its failure is not reported.
void notify_ready() { notify("READY=1"); }
void notify_stopping() { notify("STOPPING=1"); }

}  // namespace sockward
