#include "main/shutdown_signal.hpp"

#include "wire/io_error.hpp"
#include "wire/log.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace sockward {
namespace {

void add_or_die(boost::asio::signal_set& signals, int number, const char* what) {
    boost::system::error_code ec;
    signals.add(number, ec);
    if (!ec) return;
    log_stderr(std::string(what) + ": " + IoError::from(ec).text());
    std::_Exit(101);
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

bool ShutdownSignal::test() {
    if (!installed_) install();
    return delivery_->received;
}

void ShutdownSignal::install() {
    installed_ = true;
    add_or_die(signals_, SIGINT, "install SIGINT handler");
    add_or_die(signals_, SIGTERM, "install SIGTERM handler");
    // Deliveries after this one stay queued in the set and are never waited for.
    signals_.async_wait([delivery = delivery_](const boost::system::error_code& ec, int) {
        if (ec) return;  // cancelled as the set is released
        delivery->received = true;
        delivery->wake();
    });
}

}  // namespace sockward
