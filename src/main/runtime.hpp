#pragma once
// The asynchronous runtime: the main thread runs the accept loop on a context of its own, and one
// worker thread per available processor runs connection tasks on a context of its own. Connections
// share nothing, so each lives on one worker's context from accept to close, and no strand or
// cross-thread wake-up is needed for it.

#include "wire/io.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sockward {

// The workers' contexts, handed out in turn to accepted connections. Used by the accept loop alone.
class Workers {
public:
    boost::asio::io_context::executor_type next();

private:
    friend class Runtime;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::size_t next_ = 0;
};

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
    Workers& workers() { return workers_; }

    // Runs task on the calling thread until it completes, and returns what it returns. An exception
    // that escapes the task, or any handler on this thread or a worker, ends the process with status
    // 101 and a line saying why.
    IoResult<void> block_on(boost::asio::awaitable<IoResult<void>> task);

private:
    Runtime();
    [[noreturn]] static void fail_fatally(std::string_view where, std::exception_ptr escaped);
    static void run_or_die(boost::asio::io_context& context, std::string_view where);
    void start_workers(unsigned count);

    boost::asio::io_context loop_{1};
    Workers workers_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_workers_;
    std::vector<std::thread> threads_;
};

// One per processor this process may run on.
unsigned available_processors();

}  // namespace sockward
