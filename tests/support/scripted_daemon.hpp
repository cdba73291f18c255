#pragma once
// Test support: a scripted daemon on a Unix socket that records every byte it receives, a bounded
// runner for coroutines, a capture of standard error and the pulling of a response body.

#include "support/temp_dir.hpp"
#include "wire/response.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sockward::test {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using local = asio::local::stream_protocol;

// Runs `test` on `io` until it and `also_done` are finished, for at most `limit`.
inline void run_bounded(asio::io_context& io, asio::awaitable<void> test, std::function<bool()> also_done = {},
                        std::chrono::seconds limit = std::chrono::seconds(60)) {
    bool done = false;
    std::exception_ptr failure;
    io.restart();  // an earlier run may have left it stopped
    asio::co_spawn(io, std::move(test), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(done && (!also_done || also_done())) && std::chrono::steady_clock::now() < deadline && !io.stopped())
        io.run_one_for(std::chrono::milliseconds(100));
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(done) << "the test coroutine did not finish in time";
    if (also_done) {
        ASSERT_TRUE(also_done()) << "the fake daemon did not finish in time";
    }
}

// One connection's script: after the request head has arrived, write `parts` in order, waiting for
// open_gate() before each part after the first; then optionally close the sending side. The daemon
// reads until the proxy closes the connection, so `received` holds every byte sent to it.
struct Answer {
    std::vector<std::string> parts;
    bool close_after = false;
    // false: nothing after the request head is read, as a daemon that answers without reading a
    // body it does not want; the connection is held until the proxy closes it.
    bool reads_body = true;
};

class ScriptedDaemon {
public:
    ScriptedDaemon(asio::io_context& io, std::string path, std::vector<Answer> answers)
        : acceptor_(io, local::endpoint(path)), gate_(io), answers_(std::move(answers)) {
        received.resize(answers_.size());
        asio::co_spawn(io, accept_all(), asio::detached);
    }
    // The coroutines hold `this`.
    ScriptedDaemon(const ScriptedDaemon&) = delete;
    ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

    // Every byte of each connection, in the order the connections came in.
    std::vector<std::string> received;
    int accepted = 0;

    void open_gate() {
        ++gates_opened_;
        gate_.cancel();
    }
    bool finished() const { return finished_ == answers_.size(); }

private:
    asio::awaitable<void> accept_all() {
        for (std::size_t i = 0; i < answers_.size(); ++i) {
            auto [ec, conn] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
            if (ec) co_return;
            ++accepted;
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(conn), i), asio::detached);
        }
        acceptor_.close();
    }

    // Where g++ 12 inlines this coroutine's frame allocation, it pairs the frame's sized delete with the
    // aligned_alloc inside Asio's operator new for the frame; the two match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    asio::awaitable<void> serve(local::socket conn, std::size_t index) {
        std::string& got = received[index];
        char buf[65536];
        while (got.find("\r\n\r\n") == std::string::npos) {
            auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
            if (ec) break;
            got.append(buf, n);
        }
        const Answer& answer = answers_[index];
        for (std::size_t part = 0; part < answer.parts.size(); ++part) {
            while (gates_opened_ < part) {
                gate_.expires_at(asio::steady_timer::time_point::max());
                co_await gate_.async_wait(as_tuple(use_awaitable));
            }
            co_await asio::async_write(conn, asio::buffer(answer.parts[part]), as_tuple(use_awaitable));
        }
        if (answer.close_after) conn.shutdown(local::socket::shutdown_send);
        if (!answer.reads_body) {
            co_await conn.async_wait(local::socket::wait_error, as_tuple(use_awaitable));
            ++finished_;
            co_return;
        }
        for (;;) {
            auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
            if (ec) break;
            got.append(buf, n);
        }
        ++finished_;
    }
#pragma GCC diagnostic pop

    local::acceptor acceptor_;
    asio::steady_timer gate_;
    std::vector<Answer> answers_;
    std::size_t gates_opened_ = 0;
    std::size_t finished_ = 0;
};

// Redirects file descriptor 2 into a pipe until finish().
class StderrCapture {
public:
    StderrCapture() {
        if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
        saved_ = ::dup(2);
        ::dup2(fds_[1], 2);
        ::close(fds_[1]);
    }
    ~StderrCapture() { finish(); }

    std::string finish() {
        if (saved_ < 0) return text_;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
        ::close(fds_[0]);
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::string text_;
};

inline BodyStream* stream_of(ResponseBody& body) {
    if (auto* sized = std::get_if<SizedBody>(&body)) return sized->stream.get();
    if (auto* streamed = std::get_if<StreamedBody>(&body)) return streamed->stream.get();
    return nullptr;
}

struct Pulled {
    std::string bytes;
    std::optional<std::string> error;
};

// Pulls a body to its end or its error.
inline asio::awaitable<Pulled> pull_all(BodyStream& stream) {
    Pulled out;
    for (;;) {
        BodyItem item = co_await stream.next(nullptr);
        if (item.kind == BodyItem::Kind::End) co_return out;
        if (item.kind == BodyItem::Kind::Error) {
            out.error = item.error.text();
            co_return out;
        }
        out.bytes.append(item.data);
    }
}

}  // namespace sockward::test
