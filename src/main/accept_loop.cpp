#include "main/accept_loop.hpp"

#include "main/connection_tasks.hpp"
#include "main/service_manager.hpp"
#include "main/shutdown_signal.hpp"
#include "wire/io.hpp"
#include "wire/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/errc.hpp>

#include <chrono>

namespace sockward {

namespace asio = boost::asio;

namespace {

// Out of descriptors or kernel memory, the next accept fails the same way at once: retrying without
// a pause spins the loop at full speed and writes failure lines without bound. Each failure is still
// logged.
constexpr std::chrono::milliseconds SHORTAGE_PAUSE{100};

bool is_resource_shortage(const boost::system::error_code& ec) {
    using boost::system::errc::errc_t;
    return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
           ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
}

}  // namespace

asio::awaitable<IoResult<void>> accept_loop(BridgeListener listener, DockerProxy proxy, Workers& workers) {
    const auto loop = co_await asio::this_coro::executor;
    ConnectionTasks tasks(loop);
    asio::steady_timer pause(loop);
    // A signal interrupts the pending accept, or the pause after a failed one, so that the loop sees it
    // at once.
    ShutdownSignal shutdown(loop, [&listener, &pause] {
        listener.cancel();
        pause.cancel();
    });
    // At once, so that the handlers are in place before the first connection is accepted.
    if (auto installed = shutdown.install(); !installed) co_return installed;
    notify_ready();

    for (;;) {
        if (shutdown.test()) break;
        auto [ec, stream] = co_await listener.async_accept(workers.next(), use_nothrow_awaitable);
        // Shutdown wins over a connection that arrived with it: that one is closed unserved.
        if (shutdown.test()) break;
        if (ec) {
            log_stderr("accept: " + IoError::from(ec).text());
            if (is_resource_shortage(ec)) {
                pause.expires_after(SHORTAGE_PAUSE);
                co_await pause.async_wait(use_nothrow_awaitable);
            }
            continue;
        }
        tasks.spawn(std::move(stream), proxy);
    }

    log_stdout("shutting down...");
    notify_stopping();
    co_await tasks.drain(SHUTDOWN_GRACE);
    co_return IoResult<void>();
}

}  // namespace sockward
