/*
 * Drives forward() against a scripted daemon on a local socket and checks the exact bytes the
 * daemon receives, the status, headers and body handed back, and the 502 with its log line when
 * the exchange fails. A request is built by request(), sent and drained by forward_and_pull(), and
 * run under run_bounded() on the same io_context that the daemon uses. An answer given in several
 * parts is held back after the first until the test opens the daemon's gate. Answers are used in
 * the order of the connections, so table cases must be forwarded one after another, in table
 * order.
 */
#include "support/inbound_request.hpp"
#include "support/scripted_daemon.hpp"

#include "proxy/response_head.hpp"
#include "proxy/daemon_response.hpp"
#include "proxy/docker_proxy.hpp"

#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sockward {
namespace {

using namespace sockward::test;

// Both parsers return views into text; building a url from them copies the characters, so the
// result may outlive the argument. A target that does not parse makes value() throw, which fails
// the test.
boost::urls::url target(std::string_view text) {
    if (text.starts_with('/')) return boost::urls::url(boost::urls::parse_origin_form(text).value());
    return boost::urls::url(boost::urls::parse_absolute_uri(text).value());
}

// The daemon's request for an admitted one, its body's length declared by the body.
UpstreamRequest request(std::string method, std::string_view uri, const HeaderList& headers = {}, std::string body = {}) {
    // The size is read before the body is moved away, because the object of a member call is
    // evaluated before the call's arguments. A Content-Length among the headers is passed
    // separately, so a case must keep it in step with its body.
    return TestInbound(std::move(method), target(uri), headers, body.size()).upstream(std::move(body));
}

// The head must end with the line break of its last header, as only the length line and the blank
// line are added. For the body "[{}]" the added header is "Content-Length: 4".
std::string with_length(std::string head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The explicit zero length ends the answer at once, without the daemon having to close the
// connection.
const std::string EMPTY_OK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// What the client would get: the record's parts with the body pulled to its end.
struct Relayed {
    std::uint16_t status = 0;
    HeaderList headers;
    std::optional<std::uint64_t> sized;  // nullopt: Streamed (or no stream at all)
    Pulled body;
};

// Takes the proxy by reference, so the caller must keep it alive until the coroutine has finished;
// the tests do so by awaiting it at once.
asio::awaitable<Relayed> forward_and_pull(const DockerProxy& proxy, UpstreamRequest inbound) {
    OutboundResponse response = co_await forward(proxy, std::move(inbound));
    // Copied before the body is pulled: the views are the head's, in the buffer the body is read into.
    Relayed out{response.status, HeaderList(response.headers.begin(), response.headers.end()), std::nullopt, {}};
    if (auto* sized = std::get_if<SizedBody>(&response.body)) out.sized = sized->length;
    // An answer without a stream, such as the 502 of a failed exchange, skips the pull and leaves
    // the body value-initialised.
    if (BodyStream* stream = stream_of(response.body)) out.body = co_await pull_all(*stream);
    co_return out;
}

// Members are initialised in declaration order: the path needs the directory and the proxy needs
// the path. The proxy can be built before any daemon listens there, which
// SucceedsOnceTheDaemonIsBackWithoutRestart relies on.
class ForwardTest : public ::testing::Test {
protected:
    asio::io_context io;
    TempDir dir;
    std::string socket_path = dir.file("docker.sock");
    DockerProxy proxy{socket_path};
};

struct UpstreamCase {
    const char* name;
    // Moved out when the case is sent, so it is good for one use; name and expected stay valid for
    // the checks after the run.
    UpstreamRequest inbound;
    std::string expected;
};

TEST_F(ForwardTest, EachAdmittedRequestReachesTheDaemonExactlyOnItsOwnConnection) {
    // Filled with push_back, which moves each case in; an initializer list would copy the
    // requests.
    std::vector<UpstreamCase> cases;
    // The client's Host gives way to "docker", while Connection and both X-Forwarded headers
    // vanish whatever their letter case. The two Accept headers stay separate lines in their
    // original order.
    cases.push_back({"filtered headers, duplicates in order, names lower-cased",
                     request("GET", "/v1.43/containers/json?all=1",
                             {{"Host", "client.example"},
                              {"Connection", "keep-alive"},
                              {"Accept", "a"},
                              {"X-Forwarded-For", "10.0.0.1"},
                              {"accept", "b"},
                              {"User-Agent", "t/1"},
                              {"x-FORWARDED-proto", "https"}}),
                     "GET /v1.43/containers/json?all=1 HTTP/1.1\r\nhost: docker\r\naccept: a\r\naccept: b\r\n"
                     "user-agent: t/1\r\n\r\n"});
    // The authority in the target must have no effect: the request still goes to the socket, with
    // "docker" as its host and only path and query in the request line.
    cases.push_back({"absolute form sent by its path", request("GET", "http://evil.example:2375/info?x=1"),
                     "GET /info?x=1 HTTP/1.1\r\nhost: docker\r\n\r\n"});
    cases.push_back({"body with its length", request("GET", "/info", {{"Content-Length", "5"}}, "hello"),
                     "GET /info HTTP/1.1\r\nhost: docker\r\ncontent-length: 5\r\n\r\nhello"});
    // A declared length of zero is passed on, whereas the requests above without a Content-Length
    // gain none.
    cases.push_back({"zero length kept", request("GET", "/system/df", {{"Content-Length", "0"}}),
                     "GET /system/df HTTP/1.1\r\nhost: docker\r\ncontent-length: 0\r\n\r\n"});

    // There are as many answers as cases and the requests go out in turn, so received[i] belongs
    // to cases[i].
    ScriptedDaemon daemon(io, socket_path, std::vector<Answer>(cases.size(), Answer{{EMPTY_OK}}));
    StderrCapture log;
    // The lambda is called on the spot, and its coroutine reaches the captured references through
    // the closure. That temporary lives until run_bounded returns, so the coroutine must not
    // outlast this call.
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto& c : cases) {
                Relayed relayed = co_await forward_and_pull(proxy, std::move(c.inbound));
                EXPECT_EQ(relayed.status, 200) << c.name;
            }
        }(),
        [&] { return daemon.finished(); });
    // A successful exchange logs nothing.
    EXPECT_EQ(log.finish(), "");
    ASSERT_EQ(daemon.received.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(daemon.received[i], cases[i].expected) << cases[i].name;
}

struct RelayCase {
    const char* name;
    // The parts to write come first, then whether the daemon closes the connection after them.
    Answer answer;
    std::uint16_t status;
    // Compared as a sequence, so the order and repeated names count.
    HeaderList headers;
    std::optional<std::uint64_t> sized;
    std::string body;
    // The error expected from pulling the body. The bytes that came before it still count: a
    // declared 10 with "abc" delivered gives sized 10, body "abc" and an error.
    std::optional<std::string> error;
};

TEST_F(ForwardTest, RelaysTheDaemonsAnswer) {
    // Content-Length is in none of the expected header lists, because a known length comes back as
    // sized. When Connection lists it, the caller sees a streamed body, yet the declared 5 bytes
    // must still end it, since that daemon does not close the connection.
    const std::vector<RelayCase> cases = {
        {"sized, names lower-cased",
         {{with_length("HTTP/1.1 200 OK\r\nApi-Version: 1.43\r\nContent-Type: application/json\r\n", "[{}]")}},
         200, {{"api-version", "1.43"}, {"content-type", "application/json"}}, 4, "[{}]", std::nullopt},
        {"error status relayed",
         {{with_length("HTTP/1.1 404 Not Found\r\n", "{\"message\":\"No such container\"}")}},
         404, {}, 31, "{\"message\":\"No such container\"}", std::nullopt},
        {"chunked, trailers dropped",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
           "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Sum: 9\r\n\r\n"}},
         200, {}, std::nullopt, "abcde", std::nullopt},
        {"hop-by-hop, listed and non-visible headers dropped, multi-valued kept",
         {{with_length("HTTP/1.1 200 OK\r\nConnection: X-Trace, , keep-alive\r\nX-Trace: 1\r\n"
                       "Keep-Alive: timeout=5\r\nUpgrade: foo\r\nDocker-Experimental: a\r\n"
                       "Docker-Experimental: b\r\nX-Bad: caf\xC3\xA9\r\nServer: d\r\n",
                       "ok")}},
         200, {{"docker-experimental", "a"}, {"docker-experimental", "b"}, {"server", "d"}}, 2, "ok", std::nullopt},
        {"a Connection piece that is no header name is ignored, the names listed are removed",
         {{with_length("HTTP/1.1 200 OK\r\nConnection: x-second, bad name\r\nX-Second: 1\r\nServer: d\r\n", "ok")}},
         200, {{"server", "d"}}, 2, "ok", std::nullopt},
        {"content-length listed in Connection gives a streamed body",
         {{"HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nhello"}},
         200, {}, std::nullopt, "hello", std::nullopt},
        {"body until the daemon closes", {{"HTTP/1.1 200 OK\r\n\r\nabc"}, true}, 200, {}, std::nullopt, "abc",
         std::nullopt},
        {"empty sized body", {{EMPTY_OK}}, 200, {}, 0, "", std::nullopt},
        {"control bytes in values: those headers left out, the others relayed",
         {{with_length("HTTP/1.1 200 OK\r\nX-A: a\x01b\r\nX-B: ok\r\nX-C: a\rb\r\nX-D: \x7F\r\n", "{}")}},
         200, {{"x-b", "ok"}}, 2, "{}", std::nullopt},
        {"interim answers read past, the final one relayed",
         {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 3\r\n\r\n" +
           with_length("HTTP/1.1 200 OK\r\nServer: d\r\n", "ok")}},
         200, {{"server", "d"}}, 2, "ok", std::nullopt},
        {"body broken off", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, true}, 200, {}, 10, "abc",
         "partial message"},
        {"a folded value joined by single spaces",
         {{with_length("HTTP/1.1 200 OK\r\nX-Fold: a\r\n  b \r\n\tc\r\nServer: d\r\n", "ok")}},
         200, {{"x-fold", "a b c"}, {"server", "d"}}, 2, "ok", std::nullopt},
        {"204: no body, whatever the daemon sends after the head",
         {{"HTTP/1.1 204 No Content\r\nServer: d\r\n\r\nstray"}, true}, 204, {{"server", "d"}}, std::nullopt, "",
         std::nullopt},
    };
    std::vector<Answer> answers;
    // The answers are queued in the order of the cases, which is the order in which the loop below
    // sends the requests.
    for (const auto& c : cases) answers.push_back(c.answer);
    ScriptedDaemon daemon(io, socket_path, answers);
    StderrCapture log;
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            for (const auto& c : cases) {
                UpstreamRequest inbound = request("GET", "/containers/abc/json");
                Relayed relayed = co_await forward_and_pull(proxy, std::move(inbound));
                // The checks inside coroutines use EXPECT, because ASSERT contains a plain return,
                // which a coroutine does not allow.
                EXPECT_EQ(relayed.status, c.status) << c.name;
                EXPECT_EQ(relayed.headers, c.headers) << c.name;
                EXPECT_EQ(relayed.sized, c.sized) << c.name;
                EXPECT_EQ(relayed.body.bytes, c.body) << c.name;
                EXPECT_EQ(relayed.body.error, c.error) << c.name;
            }
        }(),
        [&] { return daemon.finished(); });
    EXPECT_EQ(log.finish(), "");
}

// The daemon has three parts to write: the head with the first chunk, the second chunk, and the
// closing chunk.
TEST_F(ForwardTest, AChunkReachesTheCallerBeforeTheDaemonSendsTheNext) {
    ScriptedDaemon daemon(io, socket_path,
                      {Answer{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n",
                               "6\r\nsecond\r\n", "0\r\n\r\n"}}});
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            UpstreamRequest inbound = request("GET", "/containers/abc/stats");
            OutboundResponse response = co_await forward(proxy, std::move(inbound));
            BodyStream* stream = stream_of(response.body);
            EXPECT_TRUE(std::holds_alternative<StreamedBody>(response.body));
            // A failed EXPECT does not stop the coroutine, so a missing stream has to be caught
            // here before it is used.
            if (!stream) co_return;
            // The daemon holds back the next chunk until the gate opens: a stream that waited for
            // more data here would never come back.
            for (std::string_view expected : std::array<std::string_view, 2>{"first", "second"}) {
                BodyItem item = co_await stream->next(nullptr);
                EXPECT_EQ(item.kind, BodyItem::Kind::Chunk);
                EXPECT_EQ(item.data, expected);
                // Opened once after each chunk: the first opening releases "second", the second
                // releases the closing chunk that the End check needs.
                daemon.open_gate();
            }
            EXPECT_EQ((co_await stream->next(nullptr)).kind, BodyItem::Kind::End);
        }(),
        [&] { return daemon.finished(); });
}

// The daemon writes its answer in pieces a few milliseconds apart, split where a head is easiest
// to get wrong: inside its blank line, between an interim head and the final one, byte by byte.
// A daemon that answers and streams before it reads a body it does not want: the body is still being
// written when the head and the chunks come back, and the exchange does not wait for it.
TEST_F(ForwardTest, AnAnswerArrivesWhileTheBodyIsStillBeingWritten) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    ScriptedDaemon daemon(io, socket_path, {{{head + "5\r\nfirst\r\n", "6\r\nsecond\r\n"}, false, false}});
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            // The 1,048,576 bytes are far more than a local socket usually buffers, so the write
            // cannot finish while the daemon is not reading. A forward() that waited for it before
            // reading the answer would never return.
            HeaderList headers{{"Content-Length", std::to_string(1 << 20)}};
            OutboundResponse response = co_await forward(
                proxy, request("GET", "/containers/abc/stats", headers, std::string(1 << 20, 'x')));
            EXPECT_EQ(response.status, 200);
            BodyStream* stream = stream_of(response.body);
            if (stream == nullptr) co_return;
            BodyItem item = co_await stream->next(nullptr);
            EXPECT_EQ(item.data, "first");
            // The second chunk is released only after the first has arrived, with the request body
            // still unsent.
            daemon.open_gate();
            item = co_await stream->next(nullptr);
            // The scripted answer has no closing chunk, so the coroutine stops here and drops the
            // response with its stream unfinished instead of waiting for an end.
            EXPECT_EQ(item.data, "second");
        }(),
        [&] { return daemon.finished(); }, std::chrono::seconds(20));
    // What was received includes the request's head, and even so it must stay below the size of
    // the body alone.
    EXPECT_LT(daemon.received[0].size(), std::size_t{1} << 20) << "the daemon read no body";
}

TEST(ForwardSplitHead, AHeadInPiecesIsReadWhole) {
    const std::string final_head = "HTTP/1.1 200 OK\r\nServer: d\r\nContent-Length: 2\r\n\r\n";
    std::vector<std::pair<const char*, std::vector<std::string>>> cases;
    // The head ends in two CR LF pairs, and the cuts fall inside them. Three bytes from the end,
    // the first part stops after the first CR; two from the end, between the pairs; one from the
    // end, before the last LF.
    for (std::size_t at : {final_head.size() - 3, final_head.size() - 2, final_head.size() - 1})
        cases.push_back({"blank line split", {final_head.substr(0, at), final_head.substr(at) + "ok"}});
    // Here the interim head's blank line is cut between CR and LF, the final head is cut after
    // "Ser" in its second line, and the two body bytes arrive separately.
    cases.push_back({"interim and final head apart",
                     {"HTTP/1.1 100 Continue\r\n\r", "\n", final_head.substr(0, 20), final_head.substr(20) + "o", "k"}});
    std::vector<std::string> bytes;
    // Each character becomes a string of its own: 49 bytes of head and 2 of body make 51 parts.
    for (char c : final_head + "ok") bytes.emplace_back(1, c);
    cases.push_back({"byte by byte", bytes});

    for (const auto& [name, parts] : cases) {
        asio::io_context io;
        TempDir dir;
        const std::string path = dir.file("docker.sock");
        ScriptedDaemon daemon(io, path, {Answer{parts}});
        DockerProxy proxy(path);
        // The lambda is handed over uncalled, so co_spawn keeps the closure for as long as the
        // coroutine runs. This one opens the gate while the request below is being served.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(io);
            // The first part needs no opening, so the count starts at 1: 51 parts take 50
            // openings.
            for (std::size_t i = 1; i < parts.size(); ++i) {
                // The pause gives the proxy time to read a part before the next is written;
                // without it the pieces could merge in the socket and the split would go untested.
                pause.expires_after(std::chrono::milliseconds(3));
                co_await pause.async_wait(use_awaitable);
                daemon.open_gate();
            }
        }, asio::detached);
        Relayed relayed;
        run_bounded(io, [&]() -> asio::awaitable<void> {
            relayed = co_await forward_and_pull(proxy, request("GET", "/info"));
        }());
        EXPECT_EQ(relayed.status, 200) << name;
        EXPECT_EQ(relayed.headers, (HeaderList{{"server", "d"}})) << name;
        EXPECT_EQ(relayed.body.bytes, "ok") << name;
    }
}

TEST_F(ForwardTest, RelaysALargeBodyByteForByte) {
    // The added 7 makes the size odd, so the body cannot be a whole number of chunks of an even
    // size and the last chunk is a short one.
    constexpr std::size_t SIZE = 64 * 1024 * 1024 + 7;
    std::string body(SIZE, '\0');
    std::uint32_t seed = 12345;
    // A fixed seed gives the same bytes on every run. The top byte is taken because the low bits
    // of such a generator repeat after short periods.
    for (char& c : body) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    // The running value goes in and comes out, so hashing the chunks in turn gives the same result
    // as hashing the whole body, wherever it is cut. Lost, altered or reordered bytes change it.
    auto checksum = [](std::uint64_t h, std::string_view bytes) {
        for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
        return h;
    };
    const std::uint64_t expected = checksum(14695981039346656037ull, body);
    ScriptedDaemon daemon(io, socket_path, {Answer{{with_length("HTTP/1.1 200 OK\r\n", body)}}});
    // The expected hash and the daemon's answer are made by now, so the original is released
    // rather than kept as another 64 MiB through the run.
    body.clear();
    body.shrink_to_fit();

    // sum must start from the same value as expected did, or equal bodies would compare as
    // different.
    std::uint64_t received = 0, sum = 14695981039346656037ull, largest = 0;
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            UpstreamRequest inbound = request("GET", "/images/json");
            OutboundResponse response = co_await forward(proxy, std::move(inbound));
            auto* sized = std::get_if<SizedBody>(&response.body);
            EXPECT_TRUE(sized && sized->length == SIZE);
            if (!sized) co_return;
            // Any item other than a chunk ends the loop, an error included; a body that broke off
            // then shows as a wrong size below.
            for (BodyItem item = co_await sized->stream->next(nullptr); item.kind == BodyItem::Kind::Chunk;
                 item = co_await sized->stream->next(nullptr)) {
                received += item.data.size();
                largest = std::max<std::uint64_t>(largest, item.data.size());
                sum = checksum(sum, item.data);
            }
        }(),
        [&] { return daemon.finished(); });
    EXPECT_EQ(received, SIZE);
    EXPECT_EQ(sum, expected);
    // No chunk may exceed the bound, so a caller never has to take a large body in one piece.
    EXPECT_LE(largest, DAEMON_CHUNK_BYTES);
}

struct FailureCase {
    const char* name;
    // Returns the daemon so that it stays alive through the run; an empty optional means that
    // nobody listens at the path.
    std::function<std::optional<ScriptedDaemon>(asio::io_context&, const std::string& path)> setup;
    // The word in brackets in the log line: "Connect" when the socket could not be reached,
    // "SendRequest" when the connection stood but no acceptable head came back.
    const char* kind;
};

// A daemon that writes `answer` once the request is in, then closes.
std::function<std::optional<ScriptedDaemon>(asio::io_context&, const std::string&)> answering_then_closing(
    std::string answer) {
    // The request is answered with these bytes and the connection then closed, so an empty string
    // stands for a daemon that hangs up without a word.
    return [answer = std::move(answer)](asio::io_context& io, const std::string& path) {
        return std::make_optional<ScriptedDaemon>(io, path, std::vector{Answer{{answer}, true}});
    };
}

TEST(ForwardFailure, AnswersBadGatewayAndLogsTheFailureKind) {
    // The cases with status 101 and 099 put a complete 200 answer behind the bad head. The proxy
    // must fail at the first head and not read past it, as it does for the interim answers 100 and
    // 103.
    const std::vector<FailureCase> cases = {
        {"socket missing", [](auto&, auto&) { return std::optional<ScriptedDaemon>(); }, "Connect"},
        {"regular file",
         [](auto&, const std::string& path) {
             // The path exists, but connecting to a regular file is refused, so this must be
             // reported like a missing socket.
             std::ofstream(path) << "not a socket";
             return std::optional<ScriptedDaemon>();
         },
         "Connect"},
        {"daemon closes without answering",
         answering_then_closing(""),
         "SendRequest"},
        {"daemon answers with something else",
         answering_then_closing("SSH-2.0-hello\r\n\r\n"),
         "SendRequest"},
        {"daemon switches protocols",
         answering_then_closing("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + EMPTY_OK),
         "SendRequest"},
        {"head over the limit",
         [](auto& io, const std::string& path) {
             // No blank line and the connection kept open: only the limit ends the wait.
             std::string head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(DAEMON_HEAD_LIMIT + DAEMON_CHUNK_BYTES, 'a');
             // The header value alone passes the limit by a whole chunk, so even a reader that
             // checks only after a full read must notice it.
             return std::make_optional<ScriptedDaemon>(io, path, std::vector{Answer{{std::move(head)}}});
         },
         "SendRequest"},
        {"status below 100",
         answering_then_closing("HTTP/1.1 099 X\r\n\r\n" + EMPTY_OK),
         "SendRequest"},
        {"a line feed without its carriage return",
         answering_then_closing("HTTP/1.1 200 OK\r\nX-A: a\nContent-Length: 0\r\n\r\n"),
         "SendRequest"},
        {"a header line without a colon",
         answering_then_closing("HTTP/1.1 200 OK\r\nNo colon\r\n\r\n"),
         "SendRequest"},
        {"lengths that disagree",
         answering_then_closing("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
         "SendRequest"},
        {"control byte in the status line",
         answering_then_closing("HTTP/1.1 404 Not\x01Found\r\nContent-Length: 2\r\n\r\n{}"),
         "SendRequest"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        TempDir dir;
        const std::string path = dir.file("docker.sock");
        // Held until the end of the iteration, so the daemon outlives the run that talks to it.
        std::optional<ScriptedDaemon> daemon = c.setup(io, path);
        DockerProxy proxy(path);
        StderrCapture log;
        OutboundResponse response;
        run_bounded(io, [&]() -> asio::awaitable<void> {
            UpstreamRequest inbound = request("GET", "/info");
            response = co_await forward(proxy, std::move(inbound));
        }());
        // The whole log is compared, so each failure must write exactly one line, with the socket
        // path in it.
        EXPECT_EQ(log.finish(), "[sockward] proxy error dialing " + path + ": client error (" + c.kind + ")\n")
            << c.name;
        // Nothing the daemon sent may reach the client on failure: the answer is a bare 502
        // without headers or body.
        EXPECT_EQ(response.status, 502) << c.name;
        EXPECT_TRUE(response.headers.empty()) << c.name;
        EXPECT_TRUE(std::holds_alternative<EmptyBody>(response.body)) << c.name;
    }
}

TEST_F(ForwardTest, SucceedsOnceTheDaemonIsBackWithoutRestart) {
    // Starts empty so that the first request finds no socket. The predicate below tests it before
    // asking finished(), because it can be evaluated before the daemon exists.
    std::optional<ScriptedDaemon> daemon;
    StderrCapture log;
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            // Two separate requests, since forwarding one moves it away.
            UpstreamRequest first = request("GET", "/info"), second = request("GET", "/info");
            Relayed refused = co_await forward_and_pull(proxy, std::move(first));
            EXPECT_EQ(refused.status, 502);
            // The daemon appears only after the first failure, at the same path and with the same
            // proxy object, so the proxy must connect anew for each request and remember no
            // earlier failure.
            daemon.emplace(io, socket_path, std::vector{Answer{{EMPTY_OK}}});
            Relayed relayed = co_await forward_and_pull(proxy, std::move(second));
            EXPECT_EQ(relayed.status, 200);
        }(),
        [&] { return daemon && daemon->finished(); });
    // One line in all: the refused request is logged, the later success adds nothing.
    EXPECT_EQ(log.finish(), "[sockward] proxy error dialing " + socket_path + ": client error (Connect)\n");
}

}  // namespace
}  // namespace sockward
