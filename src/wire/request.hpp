#pragma once
// What the service reads from a client: the connection, the parsed request head and the complete
// request handed to the forwarding step; and the header list both directions carry.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sockward {

// One accepted client connection, owned by its connection task. Bound to its worker's context by
// type: the socket and each operation on it carry a one-pointer executor, not a type-erased one.
using ClientStream = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol,
                                                      boost::asio::io_context::executor_type>;

// (name, value) pairs in the order of the head, duplicates kept. A client's request keeps its names
// as received and its values decoded as UTF-8 with U+FFFD for invalid sequences; the daemon's answer
// has its names in lower case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
    std::string method;
    std::string target;
    HeaderList headers;
    std::uint64_t content_length = 0;
    std::uint64_t head_len = 0;
    int http_minor = 1;  // HTTP/1.0 or HTTP/1.1
    bool keep_alive = false;
};

struct InboundRequest {
    std::string method;
    HeaderList headers;
    boost::urls::url uri;  // "/" when the target did not parse
    std::string body;      // exactly content_length bytes
};

}  // namespace sockward
