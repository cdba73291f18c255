#include "main/accept_loop.hpp"

#include "main/connection_tasks.hpp"
#include "main/shutdown_signal.hpp"
#include "wire/io_error.hpp"
#include "wire/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sockward {

namespace asio = boost::asio;

asio::awaitable<void> accept_loop(BridgeListener listener, DockerProxy proxy, Workers& workers) {
    const auto loop = co_await asio::this_coro::executor;
    ConnectionTasks tasks(loop);
    // A signal interrupts the pending accept so that the loop sees it at once.
    ShutdownSignal shutdown(loop, [&listener] { listener.cancel(); });

    for (;;) {
        if (shutdown.test()) break;
        auto [ec, stream] = co_await listener.async_accept(workers.next(), asio::as_tuple(asio::use_awaitable));
        // Shutdown wins over a connection that arrived with it: that one is closed unserved.
        if (shutdown.test()) break;
        if (ec) {
            log_stderr("accept: " + IoError::from(ec).text());
            continue;
        }
        tasks.spawn(std::move(stream), proxy);
    }

    log_stdout("shutting down...");
    co_await tasks.drain(SHUTDOWN_GRACE);
}

}  // namespace sockward
