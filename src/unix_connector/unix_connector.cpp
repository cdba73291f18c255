#include "unix_connector/unix_connector.hpp"


#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

namespace sockward {
namespace {

struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// The kernel would silently cut a longer path, so a connection could reach another socket.
std::optional<SocketAddress> socket_address(const std::string& path) {
    const bool abstract = !path.empty() && path.front() == '\0';
    const std::size_t limit = abstract ? MAX_ABSTRACT_NAME_BYTES + 1 : MAX_SOCKET_PATH_BYTES;
    if (path.size() > limit) return std::nullopt;
    SocketAddress out;
    out.addr.sun_family = AF_UNIX;
    std::memcpy(out.addr.sun_path, path.data(), path.size());
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return out;
}

}  // namespace

UnixConnector::UnixConnector(std::shared_ptr<const std::string> socket_path) : socket_path_(std::move(socket_path)) {}

boost::asio::awaitable<IoResult<UpstreamStream>> UnixConnector::connect(boost::asio::any_io_executor executor) const {
    auto address = socket_address(*socket_path_);
    if (!address) co_return IoError::other("socket path does not fit a Unix socket address");

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return IoError::system(errno);
    UpstreamStream stream(executor);
    boost::system::error_code ec;
    stream.adopt_non_blocking(fd, ec);
    if (ec) {
        ::close(fd);
        co_return IoError::from(ec);
    }

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->len) == 0) co_return stream;
    // A full backlog gives EAGAIN on a Unix socket: that is a failure, not a connect in progress.
    if (errno != EINPROGRESS) co_return IoError::system(errno);

    auto [wait_ec] = co_await stream.async_wait(UpstreamStream::wait_write, use_nothrow_awaitable);
    if (wait_ec) co_return IoError::from(wait_ec);
    int pending = 0;
    socklen_t pending_len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_len) != 0) co_return IoError::system(errno);
    if (pending != 0) co_return IoError::system(pending);
    co_return stream;
}

}  // namespace sockward
