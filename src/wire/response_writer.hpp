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

// Whether the body bytes go on the wire. A response to HEAD carries the head only (its framing
// header still says what the body would be), or the client would take those bytes for its next response.
enum class BodyBytes { Send, Omit };

// Writes the status line, the title-cased and sorted headers with the framing header, then the body;
// success means everything was accepted by the stream and flushed.
boost::asio::awaitable<IoResult<void>> write_response(ClientStream& stream, OutboundResponse response,
                                                      BodyBytes body_bytes = BodyBytes::Send);

}  // namespace sockward
