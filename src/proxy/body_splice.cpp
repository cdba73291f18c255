/*
 * Alternates two splice calls: one fills an empty pipe from the daemon's socket, the other drains
 * it into the client's, and the pipe is refilled only once it is empty. Two counters carry the
 * state, the bytes still to take and the bytes in the pipe, and the body is done when both reach
 * zero. When a socket is not ready, the coroutine waits on that socket and tries the same step
 * again.
 */
#include "proxy/body_splice.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sockward {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The two ends of a pipe, closed with it.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    std::size_t capacity = 0;

    bool open(std::size_t bytes) {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        read_end = ends[0];
        write_end = ends[1];
        // The kernel may round the size up or refuse it; a refused pipe keeps its old size, so the
        // real capacity is read back.
        const int size = ::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(bytes));
        capacity = static_cast<std::size_t>(size > 0 ? size : ::fcntl(write_end, F_GETPIPE_SZ));
        return capacity > 0;
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

// A count of 0 sets no errno, so the caller names that end. Call it right after the splice, before
// errno can change.
error_code splice_error(ssize_t n, error_code at_end) {
    return n == 0 ? at_end : error_code(errno, boost::system::system_category());
}

}  // namespace

asio::awaitable<std::optional<IoResult<void>>> splice_body(DaemonStream& from, ClientStream& to,
                                                           std::uint64_t length, std::size_t pipe_bytes) {
    Pipe pipe;
    if (!pipe.open(pipe_bytes)) co_return std::nullopt;

    constexpr unsigned FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    std::uint64_t left = length;
    std::size_t in_pipe = 0;
    while (left > 0 || in_pipe > 0) {
        if (in_pipe == 0) {
            // Capped by what is left, so bytes beyond the body stay in the socket: 300000 bytes
            // through a 262144-byte pipe take at least two fills, the second asking for 37856 if
            // the first was full.
            const std::size_t wanted = std::min<std::uint64_t>(left, pipe.capacity);
            const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr, wanted, FLAGS);
            if (n > 0) {
                in_pipe = static_cast<std::size_t>(n);
                left -= in_pipe;
                continue;
            }
            error_code ec = splice_error(n, make_error_code(boost::beast::http::error::partial_message));
            // The pipe is empty here, so only the daemon's socket can be what blocks.
            if (ec == asio::error::would_block) {
                auto [waited] = co_await from.async_wait(DaemonStream::wait_read, use_nothrow_awaitable);
                ec = waited;
            }
            if (ec) co_return IoResult<void>(IoError::from(ec));
            continue;
        }
        const ssize_t n = ::splice(pipe.read_end, nullptr, to.native_handle(), nullptr, in_pipe, FLAGS);
        if (n > 0) {
            in_pipe -= static_cast<std::size_t>(n);
            continue;
        }
        error_code ec = splice_error(n, make_error_code(asio::error::broken_pipe));
        if (ec == asio::error::would_block) {
            auto [waited] = co_await to.async_wait(ClientStream::wait_write, use_nothrow_awaitable);
            ec = waited;
        }
        // Bytes still in the pipe are lost with it, so a failed transfer cannot be resumed.
        if (ec) co_return IoResult<void>(IoError::from(ec));
    }
    co_return IoResult<void>();
}

}  // namespace sockward
