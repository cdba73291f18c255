/*
 * Checks that an address built from a name fits the kernel's 108-byte sun_path or is refused, by
 * binding a real socket to it and asking the kernel for the name back.
 */
#include "support/temp_dir.hpp"
#include "wire/io.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace sockward {
namespace {

// The name a socket bound to `address` has, as getsockname gives it back: the bytes the kernel took.
std::optional<std::string> bound_name(const UnixAddress& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    const bool ok = ::bind(fd, address.get(), address.length) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    // Saved now because close may overwrite errno before it is reported.
    const int failed = errno;
    ::close(fd);
    if (!ok) {
        ADD_FAILURE() << "cannot bind a " << address.length << "-byte address: " << std::strerror(failed);
        return std::nullopt;
    }
    // An abstract name starts with a NUL and ends where the length says; a file path ends at its
    // NUL, which the length may count.
    const std::size_t size = length - offsetof(sockaddr_un, sun_path);
    if (bound.sun_path[0] == '\0') return std::string(bound.sun_path, size);
    return std::string(bound.sun_path, ::strnlen(bound.sun_path, size));
}

TEST(UnixAddress, FitsTheNameOrRefusesIt) {
    const test::TempDir dir;
    std::string longest_path = dir.file("s");
    // A file path needs a NUL after it, so 107 bytes are the most; an abstract name has none and
    // may fill all 108. The path so far must not be longer than 107, or the subtraction wraps.
    longest_path.append(107 - longest_path.size(), 'x');
    const std::string abstract = std::string(1, '\0') + "sockward-test-" + std::to_string(::getpid());
    std::string longest_abstract = abstract;
    longest_abstract.append(108 - longest_abstract.size(), 'a');
    const struct {
        const char* name;
        std::string path;
        bool fits;
    } cases[] = {
        {"file path", dir.file("docker.sock"), true},
        {"longest file path", longest_path, true},
        {"file path one byte too long", longest_path + "y", false},
        {"abstract name", abstract, true},
        {"longest abstract name", longest_abstract, true},
        {"abstract name one byte too long", longest_abstract + "y", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<UnixAddress> address = unix_address(c.path);
        ASSERT_EQ(address.has_value(), c.fits);
        if (!c.fits) continue;
        EXPECT_EQ(bound_name(*address), c.path);
        // Closing a bound socket leaves its file behind.
        if (c.path.front() == '/') ::unlink(c.path.c_str());
    }
}

}  // namespace
}  // namespace sockward
