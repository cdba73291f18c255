// SIGINT and SIGTERM: the accept loop stops, running connections get at most the grace period, and the
// process exits with status 0, leaving its socket file.

#include "service_harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

namespace sockward::test {
namespace {

using Stream = ServiceProcess::Stream;
using Clock = std::chrono::steady_clock;

using ShutdownTest = ServiceTest;

TEST_F(ShutdownTest, NoConnectionExitsAtOnce) {
    start_shutdown();
    const auto stopping = Clock::now();
    EXPECT_EQ(process_->wait_exit(), 0);
    EXPECT_LT(Clock::now() - stopping, 4s);  // well inside the grace period
    EXPECT_EQ(process_->next_line(Stream::Out, 0ms), std::nullopt);
    EXPECT_EQ(process_->output(Stream::Err), "");
    EXPECT_TRUE(std::filesystem::exists(bridge_));
}

// With nobody reading standard output any more, the "shutting down..." line meets a broken pipe;
// the write fails quietly instead of ending the process.
TEST_F(ShutdownTest, StandardOutputGone) {
    process_->close_stdout();
    process_->send_signal(SIGTERM);
    EXPECT_EQ(process_->wait_exit(), 0);
}

// An idle connection holds the exit back for the whole grace period, then is closed silently; a
// second signal meanwhile changes nothing.
TEST_F(ShutdownTest, IdleConnectionCancelledAfterGrace) {
    auto client = connect();
    ASSERT_TRUE(client->send("GET /info HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client->read_response());

    start_shutdown();
    const auto stopping = Clock::now();
    std::this_thread::sleep_for(1s);
    process_->send_signal(SIGTERM);
    process_->send_signal(SIGINT);

    EXPECT_TRUE(client->closed_by_service(8s));
    EXPECT_EQ(process_->wait_exit(), 0);
    const auto drained = Clock::now() - stopping;
    EXPECT_GT(drained, 4500ms);
    EXPECT_LT(drained, 8s);
    EXPECT_EQ(process_->next_line(Stream::Out, 0ms), std::nullopt);  // no second "shutting down..."
    EXPECT_EQ(process_->output(Stream::Err), "");
    EXPECT_TRUE(std::filesystem::exists(bridge_));
}

// A connection open at the signal goes on being served; one made after it is never served. The exit
// follows as soon as the open connection ends.
TEST_F(ShutdownTest, OpenConnectionServedDuringDrain) {
    auto open = connect();
    ASSERT_TRUE(open->send("GET /info HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(open->read_response());

    start_shutdown();
    const auto stopping = Clock::now();
    auto late = connect();
    ASSERT_TRUE(late->connected());
    ASSERT_TRUE(late->send("GET /info HTTP/1.1\r\n\r\n"));

    ASSERT_TRUE(open->send("GET /volumes HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto response = open->read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, FakeDaemon::answer_body("GET", "/volumes", 0));
    EXPECT_TRUE(open->closed_by_service());

    EXPECT_EQ(process_->wait_exit(), 0);
    EXPECT_LT(Clock::now() - stopping, 4s);
    EXPECT_TRUE(late->closed_by_service(0ms));
    EXPECT_EQ(late->unread(), "");
    EXPECT_EQ(daemon_.requests(), (std::vector<std::string>{"GET /info 0", "GET /volumes 0"}));
}

// Out of file descriptors: every failed accept is logged and the loop goes on; once descriptors are
// free again the waiting connection is served, and the shutdown signal still gets through.
class AcceptFailureTest : public ServiceTest {
protected:
    AcceptFailureTest() { options_.open_files_limit = 32; }
};

TEST_F(AcceptFailureTest, LoggedAndTheLoopGoesOn) {
    std::vector<std::unique_ptr<Client>> clients;
    std::optional<std::string> line;
    while (!line && clients.size() < 40) {
        clients.push_back(connect());
        line = process_->next_line(Stream::Err, 200ms);
    }
    ASSERT_TRUE(line) << "no accept failure with " << clients.size() << " connections";
    EXPECT_EQ(*line, "[sockward] accept: Too many open files (os error 24)");

    // The kernel refuses an accept for want of a descriptor before it looks for a waiting connection,
    // so the last connection may be accepted already or still wait. Its request is sent once the
    // service has noticed four earlier ones closed, which leaves three descriptors free either way:
    // sent sooner, it could find none for the daemon connection. The failures are logged meanwhile,
    // so standard error is kept read.
    Client& waiting = *clients.back();
    const std::size_t full = process_->open_descriptors();
    clients.erase(clients.begin(), clients.begin() + 4);
    ASSERT_TRUE(process_->wait_open_descriptors(full - 3));
    ASSERT_TRUE(waiting.send("GET /info HTTP/1.1\r\n\r\n"));
    const auto deadline = Clock::now() + WAIT;
    while (waiting.stays_silent(10ms) && Clock::now() < deadline)
        while (process_->next_line(Stream::Err, 0ms)) {
        }
    const auto response = waiting.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);

    clients.clear();
    start_shutdown();
    EXPECT_EQ(process_->wait_exit(), 0);
}

}  // namespace
}  // namespace sockward::test
