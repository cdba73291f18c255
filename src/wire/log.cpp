#include "wire/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

namespace sockward {
namespace {

void write_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 12);
    line.append("[sockward] ").append(text).push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    // One write normally takes the whole line; loop only for the rare short write to a pipe.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void log_stdout(std::string_view text) { write_line(STDOUT_FILENO, text); }
void log_stderr(std::string_view text) { write_line(STDERR_FILENO, text); }

std::string exception_text(std::exception_ptr escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace sockward
