// The connection handler over a real socket pair, in front of a scripted daemon on a Unix socket.

#include "support/scripted_daemon.hpp"
#include "server/connection.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace sockward {
namespace {

using namespace sockward::test;
using namespace std::chrono_literals;

class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() { asio::local::connect_pair(server, client); }

    // Runs the handler for the server end until it returns.
    void start_handler() {
        struct Done : ConnectionWatcher {
            explicit Done(bool& done) : done(done) {}
            void ended() override { done = true; }
            bool& done;
        };
        handle_connection(std::move(server), DockerProxy(socket_path), std::make_shared<Done>(handler_done));
    }
    void run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    }

    asio::io_context io;
    TempDir dir;
    std::string socket_path = dir.file("docker.sock");
    ClientStream server{io};
    ClientStream client{io};
    bool handler_done = false;
};

// A client that leaves while the daemon is silent releases its daemon connection at once, not when
// the daemon next writes; a client that only shuts its sending side still gets its answer.
TEST_F(ConnectionTest, AClientThatHangsUpReleasesTheDaemonConnection) {
    ScriptedDaemon daemon(io, socket_path, {Answer{}});  // answers nothing, reads until the proxy closes
    StderrCapture log;
    start_handler();
    asio::write(client, asio::buffer(std::string_view("GET /containers/abc/stats HTTP/1.1\r\n\r\n")));
    run_until([&] { return daemon.received[0].find("\r\n\r\n") != std::string::npos; }, 20s);
    ASSERT_EQ(daemon.accepted, 1);

    client.close();
    run_until([&] { return daemon.finished() && handler_done; }, 1s);
    EXPECT_TRUE(daemon.finished()) << "the daemon connection is still open";
    EXPECT_TRUE(handler_done);
    EXPECT_EQ(log.finish(), "[sockward] connection error: Broken pipe (os error 32)\n");
}

TEST_F(ConnectionTest, AClientThatShutsItsSendingSideGetsTheWholeAnswer) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    ScriptedDaemon daemon(io, socket_path, {Answer{{"", answer}}});
    StderrCapture log;
    start_handler();
    asio::write(client, asio::buffer(std::string_view("GET /info HTTP/1.1\r\n\r\n")));
    run_until([&] { return daemon.received[0].find("\r\n\r\n") != std::string::npos; }, 20s);
    client.shutdown(ClientStream::shutdown_send);
    run_until([] { return false; }, 100ms);  // the handler sees the end of the client's sending side
    daemon.open_gate();
    run_until([&] { return handler_done; }, 20s);

    std::string received(256, '\0');
    boost::system::error_code ec;
    received.resize(asio::read(client, asio::buffer(received), ec));
    EXPECT_EQ(received, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(log.finish(), "");
}

// Refused on the method and the encoded path, logged with them (no query), answered with the constant
// body; no daemon listens, so a request that got through would come back as 502.
TEST_F(ConnectionTest, RefusesWhatTheAllowlistRefusesWithoutContactingTheDaemon) {
    const struct {
        std::string method;
        std::string target;
        std::string logged;
    } cases[] = {
        {"GET", "/containers/abc/logs", "GET /containers/abc/logs"},
        {"POST", "/containers/create?name=x", "POST /containers/create"},
        {"get", "/info", "get /info"},
        {"GET", "/v1.43/networks", "GET /v1.43/networks"},
        {"GET", "/%69nfo?x=1", "GET /%69nfo"},  // decoded it would read /info
    };
    StderrCapture log;
    start_handler();
    std::string requests, expected, logged;
    for (const auto& c : cases) {
        requests += c.method + " " + c.target + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
        expected += "HTTP/1.1 403 Forbidden\r\nContent-Length: 70\r\nContent-Type: application/json\r\n\r\n"
                    "{\"error\":\"this Docker API verb is not on tovin-sockward's allowlist\"}\n";
        logged += "[sockward] rejected: " + c.logged + " (not on the allowlist)\n";
    }
    asio::write(client, asio::buffer(requests + "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"));
    run_until([&] { return handler_done; }, 20s);
    std::string received(4096, '\0');
    boost::system::error_code ec;
    received.resize(asio::read(client, asio::buffer(received), ec));
    EXPECT_EQ(received.substr(0, expected.size()), expected);
    EXPECT_EQ(log.finish(), logged + "[sockward] rejected: GET /x (not on the allowlist)\n");
}

}  // namespace
}  // namespace sockward
