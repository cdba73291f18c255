#include "main/runtime.hpp"

#include "main/shutdown_signal.hpp"
#include "wire/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>
#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

namespace sockward {

namespace asio = boost::asio;

namespace {

// Blocks SIGINT and SIGTERM in the calling thread while it lives (threads started meanwhile inherit it).
class ShutdownSignalsBlocked {
public:
    ShutdownSignalsBlocked() { ::pthread_sigmask(SIG_BLOCK, &shutdown_signals(), &previous_); }
    ~ShutdownSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

}  // namespace

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned reported = std::thread::hardware_concurrency();
    return reported > 0 ? reported : 1;
}

Runtime::Runtime() {
    // Asio opens a context's descriptors (epoll, its wake-ups, the signal pipe) when the first object
    // needs them; open them here, where a failure can still be reported as the runtime's.
    asio::steady_timer workers_ready(workers_);
    asio::signal_set loop_ready(loop_);
}

IoResult<std::unique_ptr<Runtime>> Runtime::build() {
    try {
        std::unique_ptr<Runtime> runtime(new Runtime);
        runtime->start_workers(available_processors());
        return runtime;
    } catch (const boost::system::system_error& e) {  // the contexts' descriptors
        return IoError::from(e.code());
    } catch (const std::system_error& e) {  // the threads
        return IoError::system(e.code().value());
    } catch (const std::exception& e) {
        return IoError::other(e.what());
    }
}

void Runtime::start_workers(unsigned count) {
    const ShutdownSignalsBlocked blocked;
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { workers_.run(); });
}

Runtime::~Runtime() {
    keep_workers_.reset();
    workers_.stop();
    for (auto& thread : threads_) thread.join();
}

void Runtime::block_on(asio::awaitable<void> task) {
    // The loop stops as soon as the task is done: reports that tasks posted to it meanwhile are dropped.
    std::exception_ptr escaped;
    asio::co_spawn(loop_, std::move(task), [this, &escaped](std::exception_ptr e) {
        escaped = e;
        loop_.stop();
    });
    loop_.run();
    if (escaped) fail_fatally(escaped);
}

void Runtime::fail_fatally(std::exception_ptr escaped) {
    // Nothing in the service throws on purpose; whatever reaches here (an allocation that failed, say)
    // is an internal failure, not a clean stop.
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    log_stderr("accept loop failed: " + what);
    std::_Exit(101);
}

}  // namespace sockward
