#include "wire/unix_address.hpp"

#include <cstddef>
#include <cstring>

namespace sockward {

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
