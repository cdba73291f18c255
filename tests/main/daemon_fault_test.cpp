// The daemon or the client goes away in the middle of an exchange: a daemon killed part-way through a
// body, a daemon socket that disappears and comes back, a client that leaves a streamed answer.

#include "forked_daemon.hpp"
#include "service_harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sockward::test {
namespace {

using Stream = ServiceProcess::Stream;
using Event = ForkedDaemon::Event;

using DaemonFaultTest = ServiceTest;

std::string chunk(std::string_view data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// A chunked body as a client decodes it; complete only once the 0-size chunk has arrived.
struct Dechunked {
    std::string data;
    bool complete = false;
};

Dechunked dechunk(std::string_view bytes) {
    Dechunked out;
    for (;;) {
        const auto size_end = bytes.find("\r\n");
        if (size_end == std::string_view::npos) return out;
        const std::size_t size = std::stoull(std::string(bytes.substr(0, size_end)), nullptr, 16);
        if (size == 0) {
            out.complete = bytes.substr(size_end) == "\r\n\r\n";
            return out;
        }
        bytes.remove_prefix(size_end + 2);
        out.data.append(bytes.substr(0, size));
        if (bytes.size() < size + 2) return out;
        bytes.remove_prefix(size + 2);
    }
}

constexpr std::string_view CONNECTION_ERROR = "[sockward] connection error: ";

// A connection error with some text; its wording is the HTTP client's own.
bool is_connection_error(const std::optional<std::string>& line) {
    return line && line->starts_with(CONNECTION_ERROR) && line->size() > CONNECTION_ERROR.size();
}

bool is_client_gone_error(const std::optional<std::string>& line) {
    return line == "[sockward] connection error: Broken pipe (os error 32)" ||
           line == "[sockward] connection error: Connection reset by peer (os error 104)";
}

// The daemon is killed after part of its body: the client gets the head and the bytes sent before the
// kill, then its connection is closed with the framing unfinished, so it can never take the part for
// the whole answer. One connection error is logged each time.
TEST_F(DaemonFaultTest, DaemonKilledMidBody) {
    const std::string part(1000, 'x');
    const auto sized = [&](std::string_view length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(length) + "\r\n\r\n" + part;
    };
    const struct {
        const char* name;
        std::string answer;
        bool read_whole_request;
        bool chunked;
    } cases[] = {
        {"Content-Length body", sized("100000"), true, false},
        // Long enough to go from socket to socket without passing through the service.
        {"long Content-Length body", sized("10000000"), true, false},
        {"chunked stream", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(part), true, true},
        // Unread request bytes make the kernel reset the daemon's end instead of ending it cleanly.
        {"Content-Length body, request left unread", sized("100000"), false, false},
    };
    std::string logged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForkedDaemon::Script script;
        script.answer = c.answer;
        script.read_whole_request = c.read_whole_request;
        ForkedDaemon daemon(daemon_.path(), script);
        auto client = connect();
        ASSERT_TRUE(client->send("GET /containers/abc/json HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(daemon.next_event(), Event::Answered);
        ASSERT_FALSE(client->stays_silent(WAIT));  // the relay has begun
        daemon.kill();

        const auto received = client->read_until_closed();
        ASSERT_TRUE(received) << "still open after the daemon's death";
        const auto head_end = received->find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << *received;
        const std::string head = received->substr(0, head_end + 2);
        const std::string body = received->substr(head_end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        if (c.chunked) {
            EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
            const auto decoded = dechunk(body);
            EXPECT_EQ(decoded.data, part);
            EXPECT_FALSE(decoded.complete);
        } else {
            const std::string length_line = c.answer.substr(c.answer.find("\r\n"), c.answer.find("\r\n\r\n") - c.answer.find("\r\n") + 2);
            EXPECT_NE(head.find(length_line), std::string::npos) << head;
            EXPECT_EQ(body, part);
        }
        const auto line = process_->next_line(Stream::Err);
        EXPECT_TRUE(is_connection_error(line)) << line.value_or("no line");
        logged += line.value_or("") + "\n";
    }
    start_shutdown();
    EXPECT_EQ(process_->wait_exit(), 0);
    EXPECT_EQ(process_->output(Stream::Err), logged);  // one line per cut-off answer, nothing else
}

// The daemon's socket disappears (removed, or left behind by a daemon that is gone) and a new daemon
// comes up at the same path: meanwhile admitted requests get a 502 and a line naming the socket, and
// afterwards they reach the new daemon, on the same keep-alive connection, without a restart.
TEST_F(DaemonFaultTest, DaemonSocketReplaced) {
    const struct {
        const char* name;
        bool socket_file_left;
    } cases[] = {
        {"socket file removed", false},
        {"daemon gone, socket file left", true},
    };
    const std::string path = daemon_.path();
    const std::string request = "GET /info HTTP/1.1\r\n\r\n";
    auto client = connect();
    ASSERT_TRUE(client->send(request));
    ASSERT_TRUE(client->read_response());

    std::optional<FakeDaemon> restarted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.socket_file_left)
            restarted.reset();
        else
            std::filesystem::remove(path);
        ASSERT_TRUE(client->send(request));
        const auto failed = client->read_response();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 502);
        EXPECT_EQ(failed->headers, (decltype(failed->headers){{"content-length", "0"}}));
        EXPECT_EQ(failed->body, "");
        EXPECT_EQ(process_->next_line(Stream::Err), "[sockward] proxy error dialing " + path + ": client error (Connect)");

        std::filesystem::remove(path);
        restarted.emplace(path);
        ASSERT_TRUE(client->send(request));
        const auto served = client->read_response();
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200);
        EXPECT_EQ(served->body, FakeDaemon::answer_body("GET", "/info", 0));
        EXPECT_EQ(restarted->requests(), std::vector<std::string>{"GET /info 0"});
    }
    EXPECT_EQ(daemon_.requests(), std::vector<std::string>{"GET /info 0"});
}

// A client leaves a statistics stream that the daemon goes on feeding: the service closes its
// connection to the daemon at the next chunk, logs the failed write once, and serves the next client.
TEST_F(DaemonFaultTest, ClientGoneMidStream) {
    ForkedDaemon daemon(daemon_.path(),
                        {.answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                         .repeated = chunk("{\"read\":\"2026-01-01T00:00:00Z\",\"pids_stats\":{}}\n"),
                         .interval = 100ms});
    const std::string request = "GET /containers/abc/stats HTTP/1.1\r\n\r\n";
    for (const char* who : {"first client", "next client"}) {
        SCOPED_TRACE(who);
        {
            auto client = connect();
            ASSERT_TRUE(client->send(request));
            ASSERT_EQ(daemon.next_event(), Event::Answered);
            const auto head = client->read_response(/*head_only=*/true);
            ASSERT_TRUE(head);
            EXPECT_EQ(head->status, 200);
            ASSERT_FALSE(client->stays_silent(WAIT));  // a chunk is relayed
            EXPECT_EQ(daemon.next_event(300ms), std::nullopt);  // the stream goes on meanwhile
        }
        // Chunks come every 100 ms; the first one after the close fails, on both sides.
        EXPECT_EQ(daemon.next_event(2s), Event::PeerGone);
        const auto line = process_->next_line(Stream::Err);
        EXPECT_TRUE(is_client_gone_error(line)) << line.value_or("no line");
    }
    start_shutdown();
    EXPECT_EQ(process_->wait_exit(), 0);
    EXPECT_EQ(process_->next_line(Stream::Err, 0ms), std::nullopt);
}

}  // namespace
}  // namespace sockward::test
