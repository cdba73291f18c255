#pragma once
// One connection to the daemon, for one exchange: the request goes out on it, and it is read while
// what is left of the request is still being written, since a daemon may answer, and stream, before
// it reads a body it does not want. A failed write fails nothing by itself: only a missing answer does.

#include "proxy/upstream_request.hpp"
#include "unix_connector/unix_connector.hpp"
#include "wire/io_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <tuple>

namespace sockward {

class DaemonConnection {
public:
    // Writes what the socket takes at once without waiting; a fresh connection takes at least the head.
    // A failure is met again, and counted, by the next write alongside a read.
    DaemonConnection(UpstreamStream stream, UpstreamRequest request);

    // One read into `space`, with what is left of the request written alongside; 0 bytes when the
    // daemon has closed (read_outcome says what it came to).
    using ReadSome = boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>;
    ReadSome read_some(std::span<char> space);

    bool writing() const { return writing_; }
    UpstreamStream& stream() { return stream_; }
    void close();

private:
    ReadSome read_while_writing(std::span<char> space);
    std::array<boost::asio::const_buffer, 2> unwritten() const;
    void account_write(const boost::system::error_code& ec, std::size_t bytes);

    UpstreamStream stream_;
    UpstreamRequest request_;
    std::size_t written_ = 0;  // of head and body together
    bool writing_ = true;
};

}  // namespace sockward
