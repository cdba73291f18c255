#pragma once
// The connection tasks the accept loop has started and that have not finished. Belongs to the loop:
// every member runs on the loop's executor. Finished tasks leave the count at once, so nothing grows
// with the number of connections served.

#include "proxy/docker_proxy.hpp"
#include "server/connection.hpp"
#include "wire/request.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace sockward {

class ConnectionTasks {
public:
    // loop: the single-threaded executor the accept loop runs on.
    explicit ConnectionTasks(boost::asio::any_io_executor loop);
    ~ConnectionTasks();
    ConnectionTasks(const ConnectionTasks&) = delete;
    ConnectionTasks& operator=(const ConnectionTasks&) = delete;

    // Starts handle_connection on the executor of the stream's worker and counts it until it finishes.
    void spawn(ClientStream stream, DockerProxy proxy);

    // Waits until every running task has finished, or grace has passed. Tasks still running are left
    // to the runtime, which drops them when it shuts down.
    boost::asio::awaitable<void> drain(std::chrono::steady_clock::duration grace);

private:
    // What a task's end touches, shared with every task: an end reported after the tasks are gone finds
    // the count alone and wakes nothing.
    struct Count : ConnectionWatcher, std::enable_shared_from_this<Count> {
        explicit Count(boost::asio::any_io_executor loop) : loop(std::move(loop)) {}
        void ended() override;  // on a worker: reported to the loop, so that only the loop counts

        boost::asio::any_io_executor loop;
        std::size_t running = 0;
        boost::asio::steady_timer* drained = nullptr;  // while a drain waits
    };

    boost::asio::steady_timer drained_;
    std::shared_ptr<Count> count_;
};

}  // namespace sockward
