#pragma once
// The only transport to the Docker daemon: a fresh Unix-socket connection for every request.

#include "wire/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>

namespace sockward {

// A connection to the daemon. Its descriptor is made non-blocking by socket(2) itself and is never
// duplicated; adopting it tells Asio both, which would otherwise switch it again with an ioctl before
// the first operation and remove it from epoll with a call of its own before closing it.
class UpstreamStream : public boost::asio::local::stream_protocol::socket {
public:
    using boost::asio::local::stream_protocol::socket::basic_stream_socket;

    void adopt_non_blocking(int fd, boost::system::error_code& ec) {
        namespace socket_ops = boost::asio::detail::socket_ops;
        assign(boost::asio::local::stream_protocol(), fd, ec);
        if (ec) return;
        auto& state = impl_.get_implementation().state_;
        state = static_cast<socket_ops::state_type>((state | socket_ops::internal_non_blocking) & ~socket_ops::possible_dup);
    }
};

class UnixConnector {
public:
    explicit UnixConnector(std::shared_ptr<const std::string> socket_path);

    // Connects a new non-blocking stream to the socket path on the given executor; never reuses a
    // connection, never retries. A path that cannot form a socket address fails before any connect.
    boost::asio::awaitable<IoResult<UpstreamStream>> connect(boost::asio::any_io_executor executor) const;

    const std::string& socket_path() const { return *socket_path_; }

private:
    std::shared_ptr<const std::string> socket_path_;
};

}  // namespace sockward
