#pragma once
// Serialises an OutboundResponse as HTTP/1.1 onto a client stream.

#include "wire/io_error.hpp"
#include "wire/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace sockward {

// The canonical reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(std::uint16_t status);

// How an answer is delimited on the wire. The one place that decides it: every answer the service
// writes, its own and the daemon's, is framed here from the answer and the request it answers.
struct Framing {
    enum class Kind {
        None,        // no body at all: 204, 304 (and interim answers), never a framing header
        Length,      // Content-Length
        Chunked,     // Transfer-Encoding: chunked, only to an HTTP/1.1 request
        UntilClose,  // an HTTP/1.0 client reads a body of unknown length until the connection closes
    };
    Kind kind = Kind::Length;
    std::uint64_t length = 0;  // Length only
    bool body_bytes = true;    // false for None and for a response to HEAD
    bool keeps_open = true;    // whether the connection may serve another request after this answer
};
Framing frame(std::uint16_t status, const ResponseBody& body, const RequestTerms& terms);

// Writes the status line, the title-cased and sorted headers with the framing header, then the body;
// success means everything was accepted by the stream, and yields whether the connection may serve
// another request. The response is consumed, and borrowed until then from the caller's frame.
boost::asio::awaitable<IoResult<bool>> write_response(ClientStream& stream, OutboundResponse&& response,
                                                      RequestTerms terms);

}  // namespace sockward
