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

asio::io_context::executor_type Workers::next() {
    const std::size_t index = next_;
    next_ = (next_ + 1) % contexts_.size();
    return contexts_[index]->get_executor();
}

Runtime::Runtime() {
    // Asio opens a context's descriptors (epoll, its wake-ups, the signal pipe) when the first object
    // needs them; open them here, where a failure can still be reported as the runtime's.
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
    for (unsigned i = 0; i < count; ++i) {
        // One thread per context: the concurrency hint lets Asio skip the locking it needs for more.
        auto& context = *workers_.contexts_.emplace_back(std::make_unique<asio::io_context>(1));
        asio::steady_timer ready(context);
        keep_workers_.emplace_back(context.get_executor());
    }
    const ShutdownSignalsBlocked blocked;
    threads_.reserve(count);
    for (auto& context : workers_.contexts_)
        threads_.emplace_back([&context = *context] { run_or_die(context, "worker"); });
}

Runtime::~Runtime() {
    keep_workers_.clear();
    for (auto& context : workers_.contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
}

void Runtime::run_or_die(asio::io_context& context, std::string_view where) {
    // A handler that throws outside any coroutine (an allocation failing in a completion, say) would
    // otherwise end the process through std::terminate, with no line.
    try {
        context.run();
    } catch (...) {
        fail_fatally(where, std::current_exception());
    }
}

IoResult<void> Runtime::block_on(asio::awaitable<IoResult<void>> task) {
    // The loop stops as soon as the task is done: reports that tasks posted to it meanwhile are dropped.
    std::exception_ptr escaped;
    IoResult<void> outcome;
    asio::co_spawn(loop_, std::move(task), [this, &escaped, &outcome](std::exception_ptr e, IoResult<void> r) {
        escaped = e;
        outcome = std::move(r);
        loop_.stop();
    });
    run_or_die(loop_, "accept loop");
    if (escaped) fail_fatally("accept loop", escaped);
    return outcome;
}

void Runtime::fail_fatally(std::string_view where, std::exception_ptr escaped) {
    // Nothing in the service throws on purpose; whatever reaches here (an allocation that failed, say)
    // is an internal failure, not a clean stop. A worker's thread has no caller to return it to, and
    // the state the exception left behind is unknown, so the process ends here, without running the
    // destructors that would join the workers.
    log_stderr(std::string(where) + " failed: " + exception_text(escaped));
    std::_Exit(101);
}

}  // namespace sockward
