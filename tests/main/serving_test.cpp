// Requests over the bridge socket: one response per request in order, keep-alive, the body limit,
// malformed and cut-off requests, and responses to HEAD.

#include "service_harness.hpp"

#include "proxy/own_responses.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace sockward::test {
namespace {

using Stream = ServiceProcess::Stream;

using ServingTest = ServiceTest;

std::string answer(std::string_view target, std::size_t body_bytes = 0) {
    return FakeDaemon::answer_body("GET", target, body_bytes);
}

TEST_F(ServingTest, PipelinedRequestsAnsweredInOrder) {
    auto client = connect();
    // The refused request's body is consumed too, so the third request is parsed right after it.
    ASSERT_TRUE(client->send("GET /info HTTP/1.1\r\n\r\n"
                             "POST /containers/create HTTP/1.1\r\nContent-Length: 9\r\n\r\nGET /x\r\n\r"
                             "GET /volumes HTTP/1.1\r\n\r\n"));
    const auto first = client->read_response();
    const auto second = client->read_response();
    const auto third = client->read_response();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, answer("/info"));
    EXPECT_EQ(second->status, 403);
    EXPECT_EQ(second->body, REJECTION_BODY);
    EXPECT_EQ(third->status, 200);
    EXPECT_EQ(third->body, answer("/volumes"));
    EXPECT_EQ(daemon_.requests(), (std::vector<std::string>{"GET /info 0", "GET /volumes 0"}));
}

TEST_F(ServingTest, KeepAliveDecidedByTheRequestAlone) {
    const struct {
        std::string request;
        int status;
        bool kept_open;
    } cases[] = {
        {"GET /info HTTP/1.1\r\n\r\n", 200, true},
        {"GET /info HTTP/1.1\r\nConnection: close\r\n\r\n", 200, false},
        {"GET /info HTTP/1.0\r\n\r\n", 200, false},
        {"GET /info HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 200, true},
        {"DELETE /info HTTP/1.1\r\n\r\n", 403, true},
        {"DELETE /info HTTP/1.0\r\n\r\n", 403, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto client = connect();
        ASSERT_TRUE(client->send(c.request));
        const auto response = client->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->header("connection"), std::nullopt);  // closing is never announced
        if (c.kept_open) {
            ASSERT_TRUE(client->send("GET /images/json HTTP/1.1\r\nConnection: close\r\n\r\n"));
            const auto next = client->read_response();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, answer("/images/json"));
        }
        EXPECT_TRUE(client->closed_by_service());
    }
}

TEST_F(ServingTest, BodyLimitBoundary) {
    {
        SCOPED_TRACE("16777217 bytes declared: 413 at once, body unread, closed");
        auto client = connect();
        ASSERT_TRUE(client->send("GET /info HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n"));
        const auto response = client->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 413);
        EXPECT_EQ(response->body, "");
        EXPECT_TRUE(client->closed_by_service());
    }
    {
        SCOPED_TRACE("16777216 bytes: read in full and forwarded");
        auto client = connect();
        ASSERT_TRUE(client->send("GET /info HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n"));
        ASSERT_TRUE(client->send(std::string(16777216, 'b')));
        const auto response = client->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, answer("/info", 16777216));
    }
    EXPECT_EQ(daemon_.requests(), std::vector<std::string>{"GET /info 16777216"});
}

TEST_F(ServingTest, MalformedHeadLoggedAndClosedWithoutResponse) {
    auto client = connect();
    ASSERT_TRUE(client->send("HELLO\r\n\r\n"));
    EXPECT_TRUE(client->closed_by_service());
    EXPECT_EQ(client->unread(), "");
    const auto line = process_->next_line(Stream::Err);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[sockward] connection error: invalid token");
}

// Clients that stop early, or stop sending, leave no log line.
TEST_F(ServingTest, SilentEnds) {
    for (const std::string sent : {"", "GET /info HTT", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd"}) {
        auto client = connect();
        ASSERT_TRUE(client->send(sent));
        client->shutdown_sending();
        EXPECT_TRUE(client->closed_by_service()) << sent;
        EXPECT_EQ(client->unread(), "") << sent;
    }
    {
        SCOPED_TRACE("request complete before the sending side is shut");
        auto client = connect();
        ASSERT_TRUE(client->send("GET /info HTTP/1.1\r\n\r\n"));
        client->shutdown_sending();
        const auto response = client->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, answer("/info"));
        EXPECT_TRUE(client->closed_by_service());
    }
    for (int repeat = 0; repeat < 20; ++repeat) {
        SCOPED_TRACE("two requests, then the sending side shut: an end of stream is met once, then kept");
        auto client = connect();
        ASSERT_TRUE(client->send("GET /info HTTP/1.1\r\n\r\nGET /volumes HTTP/1.1\r\n\r\n"));
        client->shutdown_sending();
        const auto first = client->read_response();
        const auto second = client->read_response();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(second->body, answer("/volumes"));
        ASSERT_TRUE(client->closed_by_service());
    }
    // Every connection above has ended, so the shutdown is prompt and all output is in.
    start_shutdown();
    EXPECT_EQ(process_->wait_exit(), 0);
    EXPECT_EQ(process_->output(Stream::Err), "");
}

// The client goes away while a large response is being written: one line for the failed write, and
// the service (which must not die of SIGPIPE) goes on serving.
TEST_F(ServingTest, ClientGoneDuringLargeResponse) {
    {
        auto client = connect();
        ASSERT_TRUE(client->send("GET " + std::string(FakeDaemon::BIG_TARGET) + " HTTP/1.1\r\n\r\n"));
        ASSERT_FALSE(client->stays_silent(WAIT));  // the response has begun
    }
    const auto line = process_->next_line(Stream::Err);
    ASSERT_TRUE(line);
    EXPECT_TRUE(*line == "[sockward] connection error: Broken pipe (os error 32)" ||
                *line == "[sockward] connection error: Connection reset by peer (os error 104)")
        << *line;

    auto next = connect();
    ASSERT_TRUE(next->send("GET /info HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto response = next->read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    start_shutdown();
    EXPECT_EQ(process_->wait_exit(), 0);
    EXPECT_EQ(process_->output(Stream::Err), *line + "\n");
}

// A long sized body arrives whole and exactly as the daemon sent it, and the connection then serves
// the next request.
TEST_F(ServingTest, LargeBodyRelayedWhole) {
    auto client = connect();
    ASSERT_TRUE(client->send("GET " + std::string(FakeDaemon::BIG_TARGET) + " HTTP/1.1\r\n\r\nGET /info HTTP/1.1\r\n\r\n"));
    const auto big = client->read_response();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->header("content-length"), std::to_string(FakeDaemon::BIG_BODY_BYTES));
    EXPECT_EQ(big->body, std::string(FakeDaemon::BIG_BODY_BYTES, 'x'));
    const auto next = client->read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, FakeDaemon::answer_body("GET", "/info", 0));
    start_shutdown();
    EXPECT_EQ(process_->wait_exit(), 0);
    EXPECT_EQ(process_->output(Stream::Err), "");
}

// A response to HEAD carries its head only, refusals included; otherwise its body bytes would be
// read as the start of the next response on the connection.
TEST_F(ServingTest, RefusedHeadThenPipelinedGet) {
    auto client = connect();
    ASSERT_TRUE(client->send("HEAD /info HTTP/1.1\r\n\r\nGET /info HTTP/1.1\r\n\r\n"));
    const auto refused = client->read_response(/*head_only=*/true);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->header("content-length"), std::to_string(REJECTION_BODY.size()));
    const auto next = client->read_response();
    ASSERT_TRUE(next) << "bytes after the HEAD response: " << client->unread();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, answer("/info"));
}

// An HTTP/1.0 client knows no chunked coding: an answer of unknown length reaches it as the bare body,
// ended by closing the connection, whatever the request said of keep-alive.
TEST_F(ServingTest, AnHttp10ClientGetsABodyOfUnknownLengthUnframedThenTheClose) {
    for (const std::string_view target : {FakeDaemon::UNSIZED_TARGET, FakeDaemon::CHUNKED_TARGET}) {
        for (const std::string_view connection : {"", "Connection: keep-alive\r\n"}) {
            SCOPED_TRACE(std::string(target) + " " + std::string(connection));
            auto client = connect();
            ASSERT_TRUE(client->send("GET " + std::string(target) + " HTTP/1.0\r\n" + std::string(connection) + "\r\n"));
            EXPECT_EQ(client->read_until_closed(),
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + answer(target));
        }
    }
    EXPECT_EQ(process_->output(Stream::Err), "");
}

// 204 and 304 end at their head: no framing header, no body, and the pipelined request after them
// is answered in turn.
TEST_F(ServingTest, NoContentAndNotModifiedEndAtTheirHead) {
    auto client = connect();
    ASSERT_TRUE(client->send("GET " + std::string(FakeDaemon::NO_CONTENT_TARGET) + " HTTP/1.1\r\n\r\n" +
                             "GET " + std::string(FakeDaemon::NOT_MODIFIED_TARGET) + " HTTP/1.1\r\n\r\n" +
                             "GET /info HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::string info = answer("/info");
    EXPECT_EQ(client->read_until_closed(),
              "HTTP/1.1 204 No Content\r\nApi-Version: 1.43\r\n\r\n"
              "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info.size()) +
              "\r\nContent-Type: application/json\r\n\r\n" + info);
}

}  // namespace
}  // namespace sockward::test
