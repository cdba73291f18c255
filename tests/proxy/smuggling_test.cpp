/*
 * Sends requests with misleading length, chunked and line-break headers through forward() to one
 * scripted daemon, then examines the raw bytes the daemon received. Sending and checking are
 * separate phases: the cases run one after another inside run_bounded, and only afterwards is
 * received[i] matched with cases[i]. Each recorded request must parse as exactly one HTTP message
 * with the body passed in, one fixed host line, and a length line, if any, that counts that body.
 */
#include "support/inbound_request.hpp"
#include "support/scripted_daemon.hpp"

#include "proxy/docker_proxy.hpp"
#include "wire/headers.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sockward {
namespace {

using namespace sockward::test;
namespace http = boost::beast::http;

// A complete request in its own right: a daemon that took the length as 0 would read these bytes
// as a second request, one that deletes a container.
const std::string HIDDEN = "DELETE /containers/abc?force=1 HTTP/1.1\r\nHost: docker\r\n\r\n";

// A request as the reader hands it over: the body is what the last Content-Length line read, or
// nothing when that line was unusable.
struct SmuggleCase {
    const char* name;
    HeaderList headers;
    std::string body;
    std::string target = "/info";
};

// Looks at names alone, so an unusable value such as "x" still counts as a declared length.
bool declares_length(const HeaderList& headers) {
    for (const auto& [name, value] : headers)
        if (equals_ignoring_ascii_case(name, "content-length")) return true;
    return false;
}

// The header lines of `head` whose name is `name` in any letter case, as "value" texts.
std::vector<std::string> lines_named(std::string_view head, std::string_view name) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < head.size();) {
        std::size_t end = head.find("\r\n", start);
        // The caller cuts the head before its blank line, so the last line has no CRLF; start then
        // becomes size + 2 and ends the loop.
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        // The colon must follow the name directly, so a longer name with the same beginning does
        // not match. The text after the colon is kept whole: "host: docker" gives " docker", which
        // is why the expected values begin with a space.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            equals_ignoring_ascii_case(line.substr(0, name.size()), name))
            out.emplace_back(line.substr(name.size() + 1));
        start = end + 2;
    }
    return out;
}

TEST(Smuggling, TheDaemonReceivesExactlyOneAdmittedRequestFramedByTheBodyRead) {
    const std::string N = std::to_string(HIDDEN.size());
    const std::vector<SmuggleCase> cases = {
        {"an empty length first hides a request in the body", {{"Content-Length", "0"}, {"Content-Length", N}}, HIDDEN},
        {"a long length first", {{"Content-Length", "1000"}, {"Content-Length", "0"}}, ""},
        {"repeated equal lengths", {{"Content-Length", N}, {"content-length", N}}, HIDDEN},
        {"unusable length", {{"Content-Length", "x"}}, ""},
        {"unusable after usable", {{"Content-Length", "7"}, {"Content-Length", "x"}}, ""},
        {"length with inner space", {{"Content-Length", "1 2"}}, ""},
        {"length past 64 bits", {{"Content-Length", "18446744073709551616"}}, ""},
        {"signed length", {{"content-LENGTH", "+12"}}, "hello world!"},
        {"length beside chunked", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, "0\r\n\r\n"},
        {"chunked alone", {{"Transfer-Encoding", "chunked"}}, ""},
        {"line breaks in a header",
         {{"X-A", "1\r\nContent-Length: 0"}, {"X\r\nTransfer-Encoding", "chunked"}, {"Content-Length", N}},
         HIDDEN},
        {"line break escaped in the query", {}, "", "/info?x=%0D%0ADELETE%20/containers/abc%20HTTP/1.1%0D%0A"},
    };

    asio::io_context io;
    TempDir dir;
    const std::string path = dir.file("docker.sock");
    DockerProxy proxy(path);
    ScriptedDaemon daemon(io, path,
                      std::vector<Answer>(cases.size(), Answer{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}));
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            for (const auto& c : cases) {
                const TestInbound inbound("GET", boost::urls::url(boost::urls::parse_origin_form(c.target).value()),
                                          c.headers, c.body.size());
                OutboundResponse response = co_await forward(proxy, inbound.upstream(c.body));
                EXPECT_EQ(response.status, 200) << c.name;
                if (BodyStream* stream = stream_of(response.body)) co_await pull_all(*stream);
            }
        }(),
        [&] { return daemon.finished(); });

    ASSERT_EQ(daemon.received.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const SmuggleCase& c = cases[i];
        const std::string& bytes = daemon.received[i];
        SCOPED_TRACE(c.name);

        http::request_parser<http::string_body> parser;
        // Without eager, put() stops after the header and the body would stay unparsed.
        parser.eager(true);
        boost::beast::error_code ec;
        const std::size_t used = parser.put(asio::buffer(bytes), ec);
        ASSERT_FALSE(ec) << ec.message() << "\n" << bytes;
        ASSERT_TRUE(parser.is_done()) << bytes;
        // Were the first case framed by its length of 0, parsing would end at the blank line and
        // HIDDEN would be left over here.
        EXPECT_EQ(used, bytes.size()) << "bytes after the request:\n" << bytes.substr(used);

        const auto& message = parser.get();
        EXPECT_EQ(message.method_string(), "GET");
        EXPECT_EQ(message.target(), c.target);
        EXPECT_EQ(message.body(), c.body);

        const std::string_view head = std::string_view(bytes).substr(0, bytes.find("\r\n\r\n"));
        const auto lengths = lines_named(head, "content-length");
        // A declared length is rewritten, not passed on: "+12" with twelve body bytes becomes "
        // 12", and "x" with no body becomes " 0".
        if (declares_length(c.headers))
            EXPECT_EQ(lengths, std::vector<std::string>{" " + std::to_string(c.body.size())});
        else
            EXPECT_TRUE(lengths.empty());
        EXPECT_EQ(lines_named(head, "host"), std::vector<std::string>{" docker"});
        EXPECT_TRUE(lines_named(head, "transfer-encoding").empty());
    }
}

}  // namespace
}  // namespace sockward
