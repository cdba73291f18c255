#include "main/shutdown_signal.hpp"

#include "wire/io.hpp"

#include <pthread.h>

#include <csignal>

namespace sockward {
namespace {

IoResult<void> add_handler(boost::asio::signal_set& signals, int number, const char* what) {
    boost::system::error_code ec;
    signals.add(number, ec);
    if (!ec) return {};
    return step_failure(what, IoError::from(ec));
}

}  // namespace

const sigset_t& shutdown_signals() {
    static const sigset_t both = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }();
    return both;
}

ShutdownSignal::ShutdownSignal(boost::asio::any_io_executor loop, std::function<void()> wake)
    : signals_(std::move(loop)), delivery_(std::make_shared<Delivery>(Delivery{std::move(wake)})) {}

ShutdownSignal::~ShutdownSignal() {
    if (!installed_) return;
    // Releasing the signal set restores the default action, which would let a late SIGTERM kill the
    // process on its way out. The worker threads block both signals from birth, so blocking them on
    // this (the loop's) thread too leaves them pending until exit: they have no effect.
    ::pthread_sigmask(SIG_BLOCK, &shutdown_signals(), nullptr);
}

IoResult<void> ShutdownSignal::install() {
    installed_ = true;
    if (auto added = add_handler(signals_, SIGINT, "install SIGINT handler"); !added) return added;
    if (auto added = add_handler(signals_, SIGTERM, "install SIGTERM handler"); !added) return added;
    // Deliveries after this one stay queued in the set and are never waited for.
    signals_.async_wait([delivery = delivery_](const boost::system::error_code& ec, int) {
        if (ec) return;  // cancelled as the set is released
        delivery->received = true;
        delivery->wake();
    });
    return {};
}

}  // namespace sockward
