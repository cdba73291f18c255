#include "wire/posix.hpp"

#include <cstddef>
#include <cstring>

namespace sockward {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the description, possibly in a static string instead of buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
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
