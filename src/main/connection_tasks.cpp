/*
 * Counts connections on the loop's executor alone: spawn adds one, a task's end is posted back to
 * subtract one, and the last end cancels the timer that drain waits on.
 */
#include "main/connection_tasks.hpp"

#include "wire/io.hpp"

#include <boost/asio/post.hpp>

namespace sockward {

namespace asio = boost::asio;

ConnectionTasks::ConnectionTasks(asio::any_io_executor loop)
    : drained_(loop), count_(std::make_shared<Count>(std::move(loop))) {}

// An end posted earlier may still run after this; the null keeps it off the destroyed timer.
ConnectionTasks::~ConnectionTasks() { count_->drained = nullptr; }

void ConnectionTasks::spawn(ClientStream stream, DockerProxy proxy) {
    ++count_->running;
    handle_connection(std::move(stream), std::move(proxy), count_);
}

void ConnectionTasks::Count::ended() {
    asio::post(loop, [count = shared_from_this()] {
        if (--count->running == 0 && count->drained) count->drained->cancel();
    });
}

asio::awaitable<void> ConnectionTasks::drain(std::chrono::steady_clock::duration grace) {
    if (count_->running == 0) co_return;
    drained_.expires_after(grace);
    count_->drained = &drained_;
    co_await drained_.async_wait(use_nothrow_awaitable);
    count_->drained = nullptr;
}

}  // namespace sockward
