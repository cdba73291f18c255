/*
 * Turns failures of socket operations into IoError values that travel as results, with a small
 * factory for each kind. A finished read goes through read_outcome, which hands a failed code to
 * IoError::from to pick the kind; step_failure can then put the failed step in front of the
 * message.
 */
#include "wire/io.hpp"

#include <boost/asio/error.hpp>
#include <boost/throw_exception.hpp>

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
    // In these two categories the value is an errno. Codes of other categories have their own
    // numbering, which system() would describe wrongly.
    if (cat == boost::system::system_category() || cat == boost::system::generic_category())
        return system(ec.value());
    return other(ec.message());
}

IoError step_failure(const std::string& step, IoError cause) {
    cause.message = step + ": " + cause.message;
    return cause;
}

IoResult<std::size_t> read_outcome(const boost::system::error_code& ec, std::size_t n) {
    // Tested before the general check, because eof is itself a set error code and would otherwise
    // come back as a failure.
    if (ec == boost::asio::error::eof) return std::size_t{0};
    if (ec) return IoError::from(ec);
    return n;
}

void throw_exception_from_error(const IoError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.message), loc);
}

}  // namespace sockward
