#pragma once
// One task per accepted connection: read, forward and answer requests one after another.

#include "proxy/docker_proxy.hpp"
#include "server/request_reader.hpp"
#include "wire/io_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace sockward {

inline constexpr std::uint64_t MAX_BODY_BYTES = 16777216;

boost::asio::awaitable<void> handle_connection(ClientStream stream, DockerProxy proxy);

// Serves one request; yields whether the connection may serve another.
boost::asio::awaitable<IoResult<bool>> serve_request(ClientStream& stream, ConnectionBuffer& buffer,
                                                     const DockerProxy& proxy);

}  // namespace sockward
