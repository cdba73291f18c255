#pragma once
// The I/O error every connection-level failure travels as: a kind and a message.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <string>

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

// The C library's description of errnum followed by " (os error N)".
std::string os_error_text(int errnum);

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

}  // namespace sockward
