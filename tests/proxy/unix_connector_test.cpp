/*
 * Dials Unix sockets through UnixConnector and checks that each attempt either connects or ends in
 * the expected kind of IoError. For each table row the test sets up a listener, a plain file or
 * nothing, then connect_to makes one attempt on an io_context of its own. Several rows probe the
 * 108 bytes that sun_path has on Linux, with file paths and abstract names at the limit and one
 * byte past it.
 */
#include "support/temp_dir.hpp"
#include "proxy/docker_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace sockward {
namespace {

using test::TempDir;

// A listening Unix socket bound to `address` (file path, or abstract name after a leading NUL).
class Listener {
public:
    explicit Listener(const std::string& address) {
        // Closing a bound socket leaves its file behind, and bind fails on an existing path.
        // longest_file is bound in two rows, so the second needs this unlink; an abstract name has
        // no file.
        if (address.front() != '\0') ::unlink(address.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, address.data(), address.size());
        // The length covers just the address bytes, with no closing NUL: in an abstract name every
        // byte within the length is part of the name. The address must fit the 108 bytes of
        // sun_path.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0)
            ADD_FAILURE() << "cannot listen on a " << address.size() << "-byte address: " << std::strerror(errno);
    }
    ~Listener() { ::close(fd_); }

private:
    int fd_ = -1;
};

// Connects and closes again: the stream lives no longer than its io_context.
IoResult<void> connect_to(const std::string& path) {
    boost::asio::io_context io;
    UnixConnector connector(std::make_shared<const std::string>(path));
    std::optional<IoResult<void>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto stream = co_await connector.connect(io.get_executor());
            if (stream)
                result.emplace();
            else
                result.emplace(stream.error());
        },
        boost::asio::detached);
    // Returns once the coroutine has ended or ten seconds have passed, so a stuck connect becomes
    // an error instead of a hang.
    io.run_for(std::chrono::seconds(10));
    if (!result) return IoError::other("connect did not complete");
    return *result;
}

struct ConnectCase {
    const char* name;
    std::string path;            // where the connector dials
    std::string listen;          // where a listener is bound, if anywhere
    bool regular_file = false;   // a plain file at `path`
    int expected_errno;          // 0: connected; -1: refused before any connect
};

class UnixConnectorTest : public ::testing::Test {
protected:
    // A path in the temporary directory exactly `size` bytes long.
    std::string path_of_size(std::size_t size) const {
        // The size must be at least the directory length plus 2, because the subtraction below is
        // unsigned.
        std::string path = dir_ + "/s";
        path.append(size - path.size(), 'x');
        return path;
    }
    // Must stay above dir_, whose initializer reads it: members are initialized in declaration
    // order.
    TempDir temp_;
    std::string dir_ = temp_.path().string();
};

TEST_F(UnixConnectorTest, ConnectsOrFailsAsAnIoError) {
    const std::string abstract = std::string(1, '\0') + "sockward-test-" + std::to_string(::getpid());
    // The sum always has six digits, so the address is 1 + 101 + 6 = 108 bytes and fills sun_path.
    // A file path stops at 107 to leave room for its NUL.
    const std::string longest_abstract = std::string(1, '\0') + std::string(107 - 6, 'a') + std::to_string(::getpid() % 100000 + 100000);
    const std::string longest_file = path_of_size(107);
    const ConnectCase cases[] = {
        {"listening file socket", dir_ + "/docker.sock", dir_ + "/docker.sock", false, 0},
        {"abstract socket", abstract, abstract, false, 0},
        {"longest file path", longest_file, longest_file, false, 0},
        {"longest abstract name", longest_abstract, longest_abstract, false, 0},
        {"missing path", dir_ + "/missing.sock", "", false, ENOENT},
        {"regular file", dir_ + "/file", "", true, ECONNREFUSED},
        // The kernel would cut these to the listening address: they must fail before any connect.
        {"file path of 108 bytes", longest_file + "y", longest_file, false, -1},
        {"abstract name of 108 bytes", longest_abstract + "y", longest_abstract, false, -1},
    };
    for (const auto& c : cases) {
        // Closed at the end of each pass, which frees the abstract name for the last row to bind
        // again.
        std::optional<Listener> listener;
        if (!c.listen.empty()) listener.emplace(c.listen);
        if (c.regular_file) std::ofstream(c.path) << "x";
        IoResult<void> result = connect_to(c.path);
        if (c.expected_errno == 0) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
        } else if (c.expected_errno > 0) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().kind, IoErrorKind::System) << c.name;
            EXPECT_EQ(result.error().os_errno, c.expected_errno) << c.name << ": " << result.error().text();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_NE(result.error().kind, IoErrorKind::System) << c.name << ": " << result.error().text();
        }
    }
}

}  // namespace
}  // namespace sockward
