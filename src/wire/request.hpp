#pragma once
// What the service reads from a client: the connection and the request head.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace sockward {

// One accepted client connection, owned by its connection task. Bound to its worker's context by
// type: the socket and each operation on it carry a one-pointer executor, not a type-erased one.
using ClientStream = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol,
                                                      boost::asio::io_context::executor_type>;

// One header line as offsets from the start of the bytes given to parse, so that a slot filled
// by an earlier call stays right wherever the buffer has moved since.
struct HeaderSlot {
    std::uint32_t name_begin = 0;
    std::uint32_t name_end = 0;
    std::uint32_t value_begin = 0;  // the value without the spaces and tabs around it
    std::uint32_t value_end = 0;

    // bytes: those the head was parsed from, wherever they are now.
    std::string_view name(std::string_view bytes) const { return bytes.substr(name_begin, name_end - name_begin); }
    std::string_view value(std::string_view bytes) const { return bytes.substr(value_begin, value_end - value_begin); }
};

// A request head as read: views into the connection's buffer, which begins with these bytes until the
// request is taken off it (read_request_body), and the positions of its header lines in them, held by
// whoever gave the reader their memory.
struct RequestHead {
    std::string_view bytes;  // the whole head, request line to blank line
    std::span<const HeaderSlot> headers;  // as received, values not yet decoded
    std::string_view method;
    std::string_view target;
    std::uint64_t content_length = 0;
    int http_minor = 1;  // HTTP/1.0 or HTTP/1.1
    bool keep_alive = false;
};

}  // namespace sockward
