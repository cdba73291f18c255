#include "wire/io.hpp"

#include <boost/asio/error.hpp>
#include <boost/throw_exception.hpp>

#include <cstring>
#include <stdexcept>

namespace sockward {

IoError IoError::unexpected_eof(std::string message) { return {IoErrorKind::UnexpectedEof, std::move(message), 0}; }
IoError IoError::closed() { return {IoErrorKind::Closed, "end of stream", 0}; }
IoError IoError::invalid_data(std::string message) { return {IoErrorKind::InvalidData, std::move(message), 0}; }
IoError IoError::write_zero() { return {IoErrorKind::WriteZero, "write zero", 0}; }
IoError IoError::other(std::string message) { return {IoErrorKind::Other, std::move(message), 0}; }
IoError IoError::system(int errnum) { return {IoErrorKind::System, os_error_text(errnum), errnum}; }

IoError IoError::from(const boost::system::error_code& ec) {
    const auto& cat = ec.category();
    if (cat == boost::system::system_category() || cat == boost::system::generic_category())
        return system(ec.value());
    return other(ec.message());
}

IoError step_failure(const std::string& step, IoError cause) {
    cause.message = step + ": " + cause.message;
    return cause;
}

IoResult<std::size_t> read_outcome(const boost::system::error_code& ec, std::size_t n) {
    if (ec == boost::asio::error::eof) return std::size_t{0};
    if (ec) return IoError::from(ec);
    return n;
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the description, possibly in a static string instead of buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

void throw_exception_from_error(const IoError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.message), loc);
}

std::optional<UnixAddress> unix_address(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const bool abstract = name.front() == '\0';
    // The NUL a file path ends with is counted in; an abstract name's every byte is its own.
    const std::size_t size = abstract ? name.size() : name.size() + 1;
    UnixAddress out;
    if (size > sizeof out.address.sun_path) return std::nullopt;
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path, name.data(), name.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    return out;
}

}  // namespace sockward
