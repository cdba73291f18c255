#pragma once
// The service's listening socket: its own (stale entry removed, parent directories made, bound and
// listening, mode 0660, handed to the configured group when possible), or the one systemd holds for it.

#include "wire/io.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <string>
#include <string_view>

namespace sockward {

using BridgeListener = boost::asio::local::stream_protocol::acceptor;

inline constexpr mode_t SOCKET_MODE = 0660;

// A failure's text is its whole line, for the caller to write. Warnings (group lookup, change of
// group) are written here and do not fail it.
IoResult<BridgeListener> provision_listener(boost::asio::io_context& runtime, const std::string& path,
                                            const std::string& group);

// A listening socket (fd, bound to path) registered with the runtime as it is; the descriptor is
// closed when that fails. A failure's text is its whole line.
IoResult<BridgeListener> adopt_listener(boost::asio::io_context& runtime, int fd, const std::string& path);

// The path without its last component; empty for a bare file name and for the root.
std::string_view parent_directory(std::string_view path);

}  // namespace sockward
