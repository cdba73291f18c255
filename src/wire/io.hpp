#pragma once
// The ground of every socket operation: the I/O error every connection-level failure travels as (a
// kind and a message), what one read came to, and what a non-blocking socket takes at once without
// waiting. The address of a Unix socket and an error number's text: wire/posix.hpp.

#include "wire/posix.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sockward {

enum class IoErrorKind {
    UnexpectedEof,  // a stream ended inside a head or a body; never logged
    Closed,         // the client closed between requests: the connection's end, no failure; never logged
    InvalidData,    // an unacceptable request head
    WriteZero,      // a write accepted no bytes
    Other,          // any other failure, carried by its message
    System,         // an operating-system error; os_errno holds the number
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    int os_errno = 0;

    static IoError unexpected_eof(std::string message);
    static IoError closed();
    static IoError invalid_data(std::string message);
    static IoError write_zero();
    static IoError other(std::string message);
    // Message: the C library's description of errnum + " (os error N)".
    static IoError system(int errnum);
    // A system error when ec carries an errno, otherwise Other with ec's message.
    static IoError from(const boost::system::error_code& ec);

    const std::string& text() const { return message; }
};

// Lets boost::system::result<T, IoError>::value() report an error, should it ever be called on one.
[[noreturn]] void throw_exception_from_error(const IoError& e, const boost::source_location& loc);

template <class T>
using IoResult = boost::system::result<T, IoError>;

// A step's failure as its line reads: the step, a colon, then the cause ("chmod /run/x.sock:
// Permission denied (os error 13)"). The cause's kind and number are kept.
IoError step_failure(const std::string& step, IoError cause);

// What one read of a non-empty buffer came to: the bytes read, 0 when the stream has ended, or the
// failure.
IoResult<std::size_t> read_outcome(const boost::system::error_code& ec, std::size_t n);

// The completion token of every awaited operation: I/O failures come back as values, never as exceptions.
inline constexpr auto use_nothrow_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

// What a non-blocking socket takes at once of a gather list, sent without waiting: no suspension, no
// operation and no trip through the scheduler when the peer keeps up.
// The bytes the socket took; 0 when it takes nothing now or fails, a failure being left for the next
// operation on the socket to meet again and report.
inline std::size_t send_now(int fd, std::span<const boost::asio::const_buffer> buffers) {
    constexpr std::size_t MAX_PIECES = 16;
    iovec pieces[MAX_PIECES];
    msghdr message{};
    message.msg_iov = pieces;
    for (const auto& buffer : buffers) {
        if (buffer.size() == 0) continue;
        if (message.msg_iovlen == MAX_PIECES) break;
        pieces[message.msg_iovlen++] = {const_cast<void*>(buffer.data()), buffer.size()};
    }
    if (message.msg_iovlen == 0) return 0;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace sockward
