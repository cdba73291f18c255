#pragma once
// A long body framed by its length, moved from the daemon's socket to the client's through a pipe
// (splice(2)): never copied into this process, and never more of it taken from the daemon than the
// client has not yet taken.

#include "proxy/daemon_response.hpp"
#include "wire/io.hpp"
#include "wire/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sockward {

// Moves `length` bytes. nullopt when no pipe could be had, and nothing has been taken. A failure
// carries the same kind and text as reading or writing the body piece by piece would meet: a daemon
// that closes early is a partial message, a client that has gone a system error.
boost::asio::awaitable<std::optional<IoResult<void>>> splice_body(DaemonStream& from, ClientStream& to,
                                                                  std::uint64_t length, std::size_t pipe_bytes);

}  // namespace sockward
