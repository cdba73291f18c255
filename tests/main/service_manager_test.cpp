// Started by systemd: a listening socket passed with LISTEN_FDS and LISTEN_PID is taken as it is, and
// the service tells NOTIFY_SOCKET when it is ready and when it stops. (Started any other way, the
// other tests of this directory show it unchanged.)

#include "service_harness.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>

namespace sockward::test {
namespace {

namespace fs = std::filesystem;
using Stream = ServiceProcess::Stream;

// A socket of the given type bound to path (an abstract name after '@'), listening when listen is set;
// closed with the object.
class BoundSocket {
public:
    BoundSocket(const std::string& path, int type, bool listen) : fd_(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        socklen_t length = sizeof address;
        if (path[0] == '@') {  // an abstract name is exactly as long as the length says
            address.sun_path[0] = '\0';
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || (listen && ::listen(fd_, 16) != 0))
            ADD_FAILURE() << "cannot bind " << path;
    }
    ~BoundSocket() { ::close(fd_); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    int fd() const { return fd_; }

    // The next datagram, or nullopt after timeout.
    std::optional<std::string> receive(Millis timeout = WAIT) const {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
    }

private:
    int fd_;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PassedListener, TakenAsItIsOrRefused) {
    const struct {
        std::string name;
        // The sockets passed, made in dir; the held socket is at held.sock.
        std::function<std::vector<int>(const TempDir&, std::vector<std::unique_ptr<BoundSocket>>&)> pass;
        std::optional<std::string> failure;  // the line, when the start must fail with status 1
    } cases[] = {
        {"one listening socket",
         [](auto& d, auto& made) {
             made.push_back(std::make_unique<BoundSocket>(d.file("held.sock"), SOCK_STREAM, true));
             return std::vector<int>{made.back()->fd()};
         },
         std::nullopt},
        {"two sockets",
         [](auto& d, auto& made) {
             made.push_back(std::make_unique<BoundSocket>(d.file("held.sock"), SOCK_STREAM, true));
             made.push_back(std::make_unique<BoundSocket>(d.file("other.sock"), SOCK_STREAM, true));
             return std::vector<int>{made[0]->fd(), made[1]->fd()};
         },
         "listening socket from systemd: expected one socket, got 2"},
        {"a stream socket that does not listen",
         [](auto& d, auto& made) {
             made.push_back(std::make_unique<BoundSocket>(d.file("held.sock"), SOCK_STREAM, false));
             return std::vector<int>{made.back()->fd()};
         },
         "listening socket from systemd: not a listening Unix stream socket"},
        {"a datagram socket",
         [](auto& d, auto& made) {
             made.push_back(std::make_unique<BoundSocket>(d.file("held.sock"), SOCK_DGRAM, false));
             return std::vector<int>{made.back()->fd()};
         },
         "listening socket from systemd: not a listening Unix stream socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeDaemon daemon(dir.file("docker.sock"));
        std::vector<std::unique_ptr<BoundSocket>> made;
        ProcessOptions options;
        options.passed_sockets = c.pass(dir, made);
        const std::string held = dir.file("held.sock"), own = dir.file("own.sock");
        ::chmod(held.c_str(), 0600);
        ServiceProcess process({"DOCKER_SOCKET=" + daemon.path(), "BRIDGE_SOCKET=" + own,
                                "BRIDGE_SOCKET_GROUP=" + own_group_name()},
                               options);
        if (c.failure) {
            EXPECT_EQ(process.wait_exit(), 1);
            EXPECT_EQ(process.output(Stream::Err), "[sockward] " + *c.failure + "\n");
            EXPECT_EQ(process.output(Stream::Out), "");
            EXPECT_FALSE(fs::exists(own));
            continue;
        }
        ASSERT_EQ(process.next_line(Stream::Out), "[sockward] listening on " + held +
                                                      " (held by systemd), proxying an allowlist of read verbs to " +
                                                      daemon.path());
        Client client(held);
        ASSERT_TRUE(client.send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_FALSE(fs::exists(own));           // no socket of its own
        EXPECT_EQ(mode_of(held), 0600u);         // nor a change to the one it was given
        process.send_signal(SIGTERM);
        EXPECT_EQ(process.wait_exit(), 0);
        EXPECT_EQ(process.output(Stream::Err), "");
    }
}

// LISTEN_PID names the process the sockets are for; a child that inherited the variables makes its own.
TEST(PassedListener, ForAnotherProcessIsIgnored) {
    TempDir dir;
    FakeDaemon daemon(dir.file("docker.sock"));
    const std::string own = dir.file("own.sock");
    ServiceProcess process({"DOCKER_SOCKET=" + daemon.path(), "BRIDGE_SOCKET=" + own,
                            "BRIDGE_SOCKET_GROUP=" + own_group_name(), "LISTEN_FDS=1", "LISTEN_PID=1"});
    ASSERT_EQ(process.next_line(Stream::Out), "[sockward] listening on " + own + " (group " + own_group_name() +
                                                  "), proxying an allowlist of read verbs to " + daemon.path());
    EXPECT_EQ(mode_of(own), 0660u);
}

// READY=1 once it accepts, after the listening line; STOPPING=1 as the drain begins, while a
// connection still holds the exit back.
TEST(Notify, ReadyThenStopping) {
    TempDir dir;
    FakeDaemon daemon(dir.file("docker.sock"));
    const BoundSocket notices(dir.file("notify.sock"), SOCK_DGRAM, false);
    const std::string bridge = dir.file("bridge.sock");
    ServiceProcess process({"DOCKER_SOCKET=" + daemon.path(), "BRIDGE_SOCKET=" + bridge,
                            "BRIDGE_SOCKET_GROUP=" + own_group_name(), "NOTIFY_SOCKET=" + dir.file("notify.sock")});
    EXPECT_EQ(notices.receive(), "READY=1");
    ASSERT_TRUE(process.next_line(Stream::Out, 0ms));  // written before the notice was sent
    const Client idle(bridge);
    wait_until_serving(bridge);
    EXPECT_FALSE(notices.receive(100ms));
    process.send_signal(SIGTERM);
    EXPECT_EQ(notices.receive(), "STOPPING=1");
    EXPECT_FALSE(process.wait_exit(0ms));  // the idle connection still holds it in the drain
    EXPECT_EQ(process.wait_exit(), 0);
}

// NOTIFY_SOCKET may name an abstract socket, '@' standing for its leading NUL.
TEST(Notify, ToAnAbstractName) {
    TempDir dir;
    FakeDaemon daemon(dir.file("docker.sock"));
    const std::string name = "@sockward-notify-" + std::to_string(::getpid());
    const BoundSocket notices(name, SOCK_DGRAM, false);
    ServiceProcess process({"DOCKER_SOCKET=" + daemon.path(), "BRIDGE_SOCKET=" + dir.file("bridge.sock"),
                            "BRIDGE_SOCKET_GROUP=" + own_group_name(), "NOTIFY_SOCKET=" + name});
    EXPECT_EQ(notices.receive(), "READY=1");
    process.send_signal(SIGTERM);
    EXPECT_EQ(notices.receive(), "STOPPING=1");
    EXPECT_EQ(process.wait_exit(), 0);
}

}  // namespace
}  // namespace sockward::test
