#pragma once
// The service's main loop: accept connections one at a time, start a task for each, and on SIGINT or
// SIGTERM stop accepting, let running connections finish for at most SHUTDOWN_GRACE, then return.

#include "main/listener.hpp"
#include "main/runtime.hpp"
#include "proxy/docker_proxy.hpp"
#include "wire/io.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace sockward {

inline constexpr std::chrono::seconds SHUTDOWN_GRACE{5};

// Runs on a single-threaded executor (the main thread's); connection tasks run on workers. The
// listener is closed on return and its socket file left in place. Tasks still running when the grace
// has passed are left behind for the runtime to drop (which closes their connections, logging nothing).
// Fails only when the signal handlers cannot be installed, before the first accept; the failure's text
// is its whole line.
boost::asio::awaitable<IoResult<void>> accept_loop(BridgeListener listener, DockerProxy proxy, Workers& workers);

}  // namespace sockward
