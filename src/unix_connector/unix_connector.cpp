/*
 * Opens a new Unix stream socket for each call and returns it connected, or returns the error of
 * the step that failed. Once the stream has adopted the descriptor, its destructor closes it on
 * every later error return.
 */
#include "unix_connector/unix_connector.hpp"

#include "wire/unix_address.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sockward {

UnixConnector::UnixConnector(std::shared_ptr<const std::string> socket_path) : socket_path_(std::move(socket_path)) {}

// The coroutine body starts only when awaited and reads socket_path_ then, so the connector must
// still exist at that point.
boost::asio::awaitable<IoResult<UpstreamStream>> UnixConnector::connect(boost::asio::any_io_executor executor) const {
    const auto address = unix_address(*socket_path_);
    if (!address) co_return IoError::other("socket path does not fit a Unix socket address");

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return IoError::system(errno);
    UpstreamStream stream(executor);
    boost::system::error_code ec;
    stream.adopt_non_blocking(fd, ec);
    // When adoption fails the stream does not own the descriptor, so it is closed by hand here.
    if (ec) {
        ::close(fd);
        co_return IoError::from(ec);
    }

    if (::connect(fd, address->get(), address->length) == 0) co_return stream;
    // A full backlog gives EAGAIN on a Unix socket: that is a failure, not a connect in progress.
    if (errno != EINPROGRESS) co_return IoError::system(errno);

    // Writable means only that the attempt has ended; SO_ERROR then tells success (0) from a
    // failure such as ECONNREFUSED.
    auto [wait_ec] = co_await stream.async_wait(UpstreamStream::wait_write, use_nothrow_awaitable);
    if (wait_ec) co_return IoError::from(wait_ec);
    int pending = 0;
    socklen_t pending_len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_len) != 0) co_return IoError::system(errno);
    if (pending != 0) co_return IoError::system(pending);
    co_return stream;
}

}  // namespace sockward
