// The refused-bodies load must finish whichever way a server refuses a 16 MiB body: after reading
// it all (as the daemon and the service do) or at once, closing with the body unread (as a peer
// proxy may). The second used to leave the load spinning on the broken connections for ever.
#include "e2e/options.hpp"
#include "e2e/unix_socket.hpp"
#include "e2e/workloads.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr int CLIENTS = 3;
constexpr std::string_view REFUSAL = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

// Serves CLIENTS connections one after the other: reads the head, answers 403, then either reads
// until the client's end or closes at once. Gives up when no client comes for 10 s, so that a load
// that failed early cannot keep the test waiting.
void refusing_server(int listener, bool read_body) {
    for (int i = 0; i < CLIENTS; ++i) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1) return;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        write_all(fd, REFUSAL);
        while (read_body && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    }
}

class RefusedBodies : public testing::TestWithParam<bool> {};

TEST_P(RefusedBodies, FinishesWhenTheServerReadsTheBodyOrClosesUnread) {
    char dir_template[] = "/tmp/refused-bodies-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template, path = dir + "/server.sock";
    const int listener = listen_unix(path);
    ASSERT_GE(listener, 0);
    std::thread server(refusing_server, listener, GetParam());

    std::string count = std::to_string(CLIENTS);
    char* argv[] = {const_cast<char*>("refused"), const_cast<char*>("--count"), count.data(),
                    const_cast<char*>("--status"), const_cast<char*>("403")};
    Options options;
    ASSERT_TRUE(options.parse(5, argv, 1));
    auto load = std::async(std::launch::async, [&] { return refused_bodies(Target{path, {::getpid()}}, options); });
    if (load.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the load did not finish";
        std::_Exit(1);  // it cannot be stopped from here
    }
    EXPECT_EQ(load.get(), 0);

    server.join();
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Server, RefusedBodies, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "ReadsBody" : "ClosesUnread"; });

}  // namespace
}  // namespace bench
