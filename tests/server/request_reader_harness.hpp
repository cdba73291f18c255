#pragma once
// A reader driven over a real connected socket pair by a single-threaded io_context. poll() runs the
// reader until it waits for bytes, so each send() lands in a read of its own.

#include "server/request_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sockward::test {

std::string describe(const IoError& error);
// "<method> <target as the connection parses it> {<name>: <value>;...}": the header lines as received,
// values decoded as they go to the daemon. Taken before the body is read, which ends the head's views.
std::string describe(const RequestHead& head);

enum class BodyUse { Keep, Drop };

// The body after `head`: read into the result when kept, through the buffer when dropped.
// g++ 12 pairs this coroutine frame's sized delete with the aligned_alloc inside its operator new; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline boost::asio::awaitable<IoResult<std::string>> read_body(ClientStream& stream, ConnectionBuffer& buffer,
                                                               RequestHead head, BodyUse use = BodyUse::Keep) {
    std::string body;
    IoResult<void> read = co_await read_request_body(stream, buffer, head, use == BodyUse::Keep ? &body : nullptr);
    if (!read) co_return read.error();
    co_return body;
}
#pragma GCC diagnostic pop

// Reads up to max requests; one line per request, then one line for how reading stopped
// ("end" for a clean end, or the error), if it did.
boost::asio::awaitable<std::vector<std::string>> read_requests(ClientStream& stream, ConnectionBuffer& buffer,
                                                               int max);

class ReaderHarness {
public:
    ReaderHarness() { boost::asio::local::connect_pair(server, peer); }

    void send(std::string_view bytes) {
        if (!bytes.empty()) boost::asio::write(peer, boost::asio::buffer(bytes));
    }
    void end_sending() { peer.shutdown(ClientStream::shutdown_send); }

    // Starts a task on the server side; the result appears once it has run to its end.
    template <class T>
    std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        boost::asio::co_spawn(io, std::move(task), [result](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            result->emplace(std::move(value));
        });
        return result;
    }

    void poll() {
        io.restart();
        io.poll();
    }
    // Bounded: a reader that waits for bytes that never come fails the test instead of hanging it.
    void run() {
        io.restart();
        io.run_for(std::chrono::seconds(5));
    }

    template <class T>
    T run_to_end(boost::asio::awaitable<T> task) {
        auto result = start(std::move(task));
        run();
        if (!*result) throw std::runtime_error("reader did not finish");
        return std::move(**result);
    }

    boost::asio::io_context io;
    ClientStream server{io};
    ClientStream peer{io};
    ConnectionBuffer buffer;
    HeaderLines lines;  // the header lines of the head read last
};

}  // namespace sockward::test
