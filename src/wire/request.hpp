#pragma once
// What the service reads from a client: the connection and the request head.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <string_view>

namespace sockward {

// One accepted client connection, owned by its connection task. Bound to its worker's context by
// type: the socket and each operation on it carry a one-pointer executor, not a type-erased one.
using ClientStream = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol,
                                                      boost::asio::io_context::executor_type>;

// A request head as read: views into the connection's buffer, which begins with these bytes until the
// request is taken off it (read_request_body). The header lines are not listed here: whoever needs
// them finds them again in `bytes`, where they were received.
struct RequestHead {
    std::string_view bytes;  // the whole head, request line to blank line
    std::string_view method;
    std::string_view target;
    std::uint64_t content_length = 0;
    int http_minor = 1;  // HTTP/1.0 or HTTP/1.1
    bool keep_alive = false;
};

}  // namespace sockward
