#include "main/connection_tasks.hpp"

#include "main/runtime.hpp"
#include "server/connection.hpp"
#include "wire/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

namespace sockward {

namespace asio = boost::asio;


ConnectionTasks::ConnectionTasks(asio::any_io_executor loop) : loop_(loop), drained_(std::move(loop)) {}

void ConnectionTasks::spawn(ClientStream stream, DockerProxy proxy) {
    ++running_;
    // The task reports nothing but its end, posted to the loop so that only the loop touches the count.
    // An exception that escaped it ended that connection alone and is logged as its error. The bare
    // this is sound because the loop runs only while the accept loop's frame, and so this set, lives:
    // block_on stops the loop the moment that frame ends, and a report posted after that is dropped
    // unrun with the runtime.
    const auto executor = stream.get_executor();
    asio::co_spawn(executor, handle_connection(std::move(stream), std::move(proxy)),
                   [this, loop = loop_](std::exception_ptr escaped) {
                       if (escaped) log_stderr("connection error: " + exception_text(escaped));
                       asio::post(loop, [this] { finished(); });
                   });
}

asio::awaitable<void> ConnectionTasks::drain(std::chrono::steady_clock::duration grace) {
    if (running_ == 0) co_return;
    draining_ = true;
    drained_.expires_after(grace);
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void ConnectionTasks::finished() {
    --running_;
    if (draining_ && running_ == 0) drained_.cancel();
}

}  // namespace sockward
