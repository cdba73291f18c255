#pragma once
// The shutdown waiter: completes once SIGINT or SIGTERM has been received after its handlers were
// installed. Once installed, the two signals never end the process.

#include "wire/io.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <functional>
#include <memory>

namespace sockward {

// SIGINT and SIGTERM, the two signals that ask for a shutdown.
const sigset_t& shutdown_signals();

class ShutdownSignal {
public:
    // wake runs on the loop's executor once, when the first signal arrives.
    ShutdownSignal(boost::asio::any_io_executor loop, std::function<void()> wake);
    ~ShutdownSignal();
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;

    // Installs the handlers, once, before the first test. A failure's text is its whole line.
    IoResult<void> install();

    // Whether a signal has arrived since the handlers were installed.
    bool test() const { return delivery_->received; }

private:
    // What the delivery's completion touches, shared with it: a late completion finds it whole.
    struct Delivery {
        std::function<void()> wake;
        bool received = false;
    };

    boost::asio::signal_set signals_;
    std::shared_ptr<Delivery> delivery_;
    bool installed_ = false;
};

}  // namespace sockward
