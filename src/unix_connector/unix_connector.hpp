#pragma once
// The only transport to the Docker daemon: a fresh Unix-socket connection for every request.

#include "wire/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>

namespace sockward {

using UpstreamStream = boost::asio::local::stream_protocol::socket;

class UnixConnector {
public:
    explicit UnixConnector(std::shared_ptr<const std::string> socket_path);

    // Connects a new stream to the socket path on the given executor; never reuses a connection.
    boost::asio::awaitable<IoResult<UpstreamStream>> connect(boost::asio::any_io_executor executor) const;

    const std::string& socket_path() const { return *socket_path_; }

private:
    std::shared_ptr<const std::string> socket_path_;
};

}  // namespace sockward
