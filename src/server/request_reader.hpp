#pragma once
// Reads request heads and bodies from a client stream into the connection's buffer.

#include "server/request.hpp"
#include "wire/client_stream.hpp"
#include "wire/io_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace sockward {

inline constexpr std::size_t MAX_HEAD_BYTES = 65536;
inline constexpr std::size_t READ_CHUNK_BYTES = 8192;

// The connection's growable buffer: bytes received that no request has consumed yet.
using ConnectionBuffer = std::string;

// nullopt: the stream ended cleanly between requests. On success the buffer still begins with the head.
boost::asio::awaitable<IoResult<std::optional<RequestHead>>> read_request_head(ClientStream& stream,
                                                                               ConnectionBuffer& buffer);

// Takes the head and body off the front of the buffer; bytes after them stay for the next request.
boost::asio::awaitable<IoResult<InboundRequest>> read_request_body(ClientStream& stream, ConnectionBuffer& buffer,
                                                                   RequestHead head);

}  // namespace sockward
