#pragma once
// The asynchronous runtime: the main thread runs the accept loop on a context of its own, and one
// worker thread per available processor runs the connection tasks on another.

#include "wire/io_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace sockward {

class Runtime {
public:
    // Starts the worker threads, with SIGINT and SIGTERM blocked in them so that only the main thread
    // ever takes those signals.
    static IoResult<std::unique_ptr<Runtime>> build();

    // Stops the workers, then drops every task still present without running it further.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& loop() { return loop_; }
    boost::asio::any_io_executor workers() { return workers_.get_executor(); }

    // Runs task on the calling thread until it completes. An exception that escapes the task ends
    // the process with status 101.
    void block_on(boost::asio::awaitable<void> task);

private:
    Runtime();
    [[noreturn]] static void fail_fatally(std::exception_ptr escaped);
    void start_workers(unsigned count);

    boost::asio::io_context loop_{1};
    boost::asio::io_context workers_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_workers_{workers_.get_executor()};
    std::vector<std::thread> threads_;
};

// One per processor this process may run on.
unsigned available_processors();

}  // namespace sockward
