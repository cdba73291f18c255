#pragma once
// What the POSIX calls of every program here share, in plain C++ without Boost (the health check
// takes them too): the address of a Unix socket and the text of an error number.

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace sockward {

// The C library's description of errnum followed by " (os error N)".
std::string os_error_text(int errnum);

// The address of a Unix socket, made from the bytes that name it: a file path, or an abstract name
// after a leading NUL.
struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// sun_path holds 108 bytes: a file path fits in 107 and its terminating NUL, an abstract name
// (leading NUL included) in all 108, as its length alone bounds it. A longer name would be cut by
// the kernel to another address, and an empty path, its NUL first, would name an abstract socket:
// neither gets an address.
std::optional<UnixAddress> unix_address(std::string_view name);

}  // namespace sockward
