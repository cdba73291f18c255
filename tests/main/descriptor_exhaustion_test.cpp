// Out of file descriptors: the daemon cannot be dialed either, failed accepts are logged without
// spinning, and the service serves again once descriptors are free, without a restart.

#include "service_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sockward::test {
namespace {

using Stream = ServiceProcess::Stream;
using Clock = std::chrono::steady_clock;

const std::string ACCEPT_FAILED = "[sockward] accept: Too many open files (os error 24)";

class DescriptorExhaustionTest : public ServiceTest {
protected:
    DescriptorExhaustionTest() { options_.open_files_limit = 32; }

    // Connects until an accept fails. The kernel refuses an accept for want of a descriptor before it
    // looks for a waiting connection, so the failures start as soon as the last descriptor is taken
    // and go on for as long as none is free; the last connection is then normally accepted already.
    std::vector<std::unique_ptr<Client>> exhaust() {
        std::vector<std::unique_ptr<Client>> clients;
        std::optional<std::string> line;
        while (!line && clients.size() < 40) {
            clients.push_back(connect());
            line = process_->next_line(Stream::Err, 200ms);
        }
        EXPECT_EQ(line, ACCEPT_FAILED) << "after " << clients.size() << " connections";
        return clients;
    }

    // Waits for the client's response while taking every line of standard error, so that accept
    // failures cannot fill the pipe and stall the service; the other lines are returned.
    std::vector<std::string> drain_errors_until_answered(Client& client) {
        std::vector<std::string> others;
        const auto deadline = Clock::now() + WAIT;
        for (bool answered = false; !answered && Clock::now() < deadline;) {
            answered = !client.stays_silent(10ms);
            while (const auto line = process_->next_line(Stream::Err, 0ms))
                if (*line != ACCEPT_FAILED) others.push_back(*line);
        }
        return others;
    }
};

// With every descriptor taken by client connections, a request finds none for dialing the daemon:
// a 502 and the dialing line. Once some clients have gone, the same connection is served again.
TEST_F(DescriptorExhaustionTest, DaemonUndialableThenServed) {
    const std::string request = "GET /info HTTP/1.1\r\n\r\n";
    // The sanitizers of the test build check a dynamic type the first time they meet it by writing
    // through a pipe of their own; with no descriptor left that fails and they report a bad object.
    // The first request is served before the exhaustion, so that the request path's types are known.
    auto client = connect();
    ASSERT_TRUE(client->send(request));
    ASSERT_TRUE(client->read_response());

    auto clients = exhaust();
    ASSERT_TRUE(client->send(request));
    EXPECT_EQ(drain_errors_until_answered(*client),
              std::vector<std::string>{"[sockward] proxy error dialing " + daemon_.path() + ": client error (Connect)"});
    const auto failed = client->read_response();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 502);

    // Four closed leave three descriptors free, even if the last connection still waited to be
    // accepted, once the service has noticed.
    const std::size_t full = process_->open_descriptors();
    clients.erase(clients.begin(), clients.begin() + 4);
    ASSERT_TRUE(process_->wait_open_descriptors(full - 3));
    ASSERT_TRUE(client->send(request));
    EXPECT_EQ(drain_errors_until_answered(*client), std::vector<std::string>{});
    const auto served = client->read_response();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(daemon_.requests(), (std::vector<std::string>{"GET /info 0", "GET /info 0"}));
}

// While accepts keep failing, each failure is still logged, but the loop pauses between attempts
// instead of spinning, and a shutdown signal still gets through at once.
TEST_F(DescriptorExhaustionTest, FailedAcceptsPaced) {
    auto clients = exhaust();
    const auto cpu_before = process_->cpu_time();
    const auto start = Clock::now();
    int failures = 0;
    while (Clock::now() - start < 1s)
        if (const auto line = process_->next_line(Stream::Err, 10ms)) {
            EXPECT_EQ(*line, ACCEPT_FAILED);
            ++failures;
        }
    const auto used = process_->cpu_time() - cpu_before;
    EXPECT_GE(failures, 3);  // still logged, attempt after attempt
    EXPECT_LE(failures, 20);
    EXPECT_LT(used, 300ms);

    const auto signalled = Clock::now();
    start_shutdown();
    EXPECT_LT(Clock::now() - signalled, 1s);
    clients.clear();
    EXPECT_EQ(process_->wait_exit(), 0);
}

}  // namespace
}  // namespace sockward::test
