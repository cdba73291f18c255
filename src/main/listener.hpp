#pragma once
// Creates the service's own listening socket: stale entry removed, parent directories made,
// bound and listening, mode 0660, handed to the configured group when possible.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace sockward {

using BridgeListener = boost::asio::local::stream_protocol::acceptor;

inline constexpr mode_t SOCKET_MODE = 0660;

// nullopt: a fatal failure, whose line has been written to standard error. Warnings (group lookup,
// change of group) are written and do not fail it.
std::optional<BridgeListener> provision_listener(boost::asio::io_context& runtime, const std::string& path,
                                                 const std::string& group);

// The path without its last component; empty for a bare file name and for the root.
std::string_view parent_directory(std::string_view path);

}  // namespace sockward
