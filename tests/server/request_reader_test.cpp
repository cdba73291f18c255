#include "request_reader_harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace sockward::test {
namespace {

using Lines = std::vector<std::string>;

struct StreamCase {
    std::string_view name;
    std::string_view bytes;  // everything the client sends before it stops sending
    Lines expected;
};

const std::vector<StreamCase> STREAMS = {
    {"bare request", "GET /info HTTP/1.1\r\n\r\n", {"GET /info {} body= keep-alive", "end"}},
    {"empty lines, body, 1.0 keep-alive",
     "\r\n\nPOST /x?y=1 HTTP/1.0\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello",
     {"POST /x?y=1 {Content-Length: 5;Connection: Keep-Alive;} body=hello keep-alive", "end"}},
    {"pipelined pair", "GET /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcget /b HTTP/1.1\r\nConnection: close\r\n\r\n",
     {"GET /a {Content-Length: 3;} body=abc keep-alive", "get /b {Connection: close;} body= close", "end"}},
    {"ends inside the next head", "GET /info HTTP/1.0\n\nGET /in",
     {"GET /info {} body= close", "UnexpectedEof: eof mid-head"}},
    {"ends inside the body", "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", {"UnexpectedEof: eof mid-body"}},
    {"no request line", "NOSPACES\r\n\r\n", {"InvalidData: invalid token"}},
    {"chunked body is the next head", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {"GET / {Transfer-Encoding: chunked;} body= keep-alive", "InvalidData: invalid token"}},
};

// Whatever the split of the bytes into two reads, the requests come out the same.
TEST(RequestReader, SameRequestsAtEverySplit) {
    for (const StreamCase& c : STREAMS) {
        for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
            ReaderHarness h;
            h.send(c.bytes.substr(0, split));
            auto lines = h.start(read_requests(h.server, h.buffer, 5));
            h.poll();
            h.send(c.bytes.substr(split));
            h.end_sending();
            h.run();
            ASSERT_TRUE(*lines);
            EXPECT_EQ(**lines, c.expected);
        }
    }
}

TEST(RequestReader, CleanEndAndEarlyEnds) {
    const std::vector<std::pair<std::string_view, Lines>> cases = {
        {"", {"end"}},
        {"GET /in", {"UnexpectedEof: eof mid-head"}},
        {"\r\n", {"UnexpectedEof: eof mid-head"}},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", {"UnexpectedEof: eof mid-body"}},
    };
    for (const auto& [bytes, expected] : cases) {
        ReaderHarness h;
        h.send(bytes);
        h.end_sending();
        EXPECT_EQ(h.run_to_end(read_requests(h.server, h.buffer, 5)), expected) << bytes;
    }
}

TEST(RequestReader, ReadErrorComesBackAsTheSystemError) {
    ReaderHarness h;
    h.send("GET / HT");
    // A peer that closes with bytes it never read resets the connection.
    boost::asio::write(h.server, boost::asio::buffer(std::string_view("unread")));
    h.peer.close();
    EXPECT_EQ(h.run_to_end(read_requests(h.server, h.buffer, 1)),
              Lines{"System " + std::to_string(ECONNRESET) + ": " + os_error_text(ECONNRESET)});
}

// A head that has not ended when MAX_HEAD_BYTES bytes are buffered is refused; the read that
// takes the buffer past that size may still complete it.
TEST(RequestReader, HeadSizeLimitIsTestedBeforeEachRead) {
    const std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
    const auto fill_to = [&](std::size_t size) { return start + std::string(size - start.size(), 'a'); };
    struct Case {
        std::string first;   // sent, then the reader runs until it waits
        std::string second;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {fill_to(MAX_HEAD_BYTES - 1), "a", "InvalidData: request head exceeds MAX_HEAD_BYTES"},
        {fill_to(MAX_HEAD_BYTES - 1), "\r\n\r\n", "head of 65539 bytes"},
        {fill_to(MAX_HEAD_BYTES - 1), std::string(READ_CHUNK_BYTES - 5, 'a') + "\r\n\r\n", "head of 73726 bytes"},
        // Sent at once: the reads stop at exactly MAX_HEAD_BYTES, short of the end that is already there.
        {fill_to(MAX_HEAD_BYTES) + "\r\n\r\n", "", "InvalidData: request head exceeds MAX_HEAD_BYTES"},
    };
    for (const Case& c : cases) {
        ReaderHarness h;
        h.send(c.first);
        auto result = h.start(read_request_head(h.server, h.buffer, h.lines));
        h.poll();
        h.send(c.second);
        h.run();
        ASSERT_TRUE(*result);
        const auto& head = **result;
        const std::string outcome =
            head ? "head of " + std::to_string(head->bytes.size()) + " bytes" : describe(head.error());
        EXPECT_EQ(outcome, c.expected) << "after " << c.first.size() << " + " << c.second.size() << " bytes";
    }
}

TEST(RequestReader, PipelinedRequestIsParsedWithoutARead) {
    ReaderHarness h;
    const std::string second = "GET /b HTTP/1.1\r\n\r\n";
    h.send("GET /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody" + second);
    auto first = h.run_to_end(read_request_head(h.server, h.buffer, h.lines));
    ASSERT_TRUE(first);
    auto body = h.run_to_end(read_body(h.server, h.buffer, *first));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "body");
    ASSERT_EQ(h.buffer, second);

    // The peer sends nothing more and stays open: a read would never finish under poll().
    auto next = h.start(read_request_head(h.server, h.buffer, h.lines));
    h.poll();
    ASSERT_TRUE(*next);
    ASSERT_TRUE(**next);
    EXPECT_EQ((**next)->target, "/b");
    EXPECT_EQ((**next)->bytes, second);
}

// The reader takes only the bytes of the body from the stream, never those that follow it.
TEST(RequestReader, BodyReadsStopAtTheBodyEnd) {
    ReaderHarness h;
    h.send("GET / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n");
    auto head = h.run_to_end(read_request_head(h.server, h.buffer, h.lines));
    ASSERT_TRUE(head);
    h.send(std::string(20000, 'b') + "GET /next HTTP/1.1\r\n\r\n");
    auto body = h.run_to_end(read_body(h.server, h.buffer, *head));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, std::string(20000, 'b'));
    EXPECT_EQ(h.buffer, "");
    h.end_sending();
    EXPECT_EQ(h.run_to_end(read_requests(h.server, h.buffer, 2)), (Lines{"GET /next {} body= keep-alive", "end"}));
}

// The body of a request that will not be sent on is read to its end and dropped as it comes: the
// connection stays in step, and neither the request nor the buffer holds the body.
TEST(RequestReader, ADroppedBodyIsReadThroughASmallBuffer) {
    ReaderHarness h;
    constexpr std::size_t BODY = 4 << 20;
    h.send("POST /containers/create HTTP/1.1\r\nContent-Length: " + std::to_string(BODY) + "\r\n\r\n");
    auto head = h.run_to_end(read_request_head(h.server, h.buffer, h.lines));
    ASSERT_TRUE(head);
    auto body = h.start(read_body(h.server, h.buffer, *head, BodyUse::Drop));
    const std::string piece(64 * 1024, 'b');
    for (std::size_t sent = 0; sent < BODY; sent += piece.size()) {
        h.send(piece);
        h.poll();
    }
    h.send("GET /next HTTP/1.1\r\n\r\n");
    h.run();
    ASSERT_TRUE(*body && **body);
    EXPECT_EQ(***body, "");
    EXPECT_LE(h.buffer.capacity(), 2 * READ_CHUNK_BYTES);
    h.end_sending();
    EXPECT_EQ(h.run_to_end(read_requests(h.server, h.buffer, 2)), (Lines{"GET /next {} body= keep-alive", "end"}));
}

// Heads already in the buffer are parsed without touching the stream. The head's views are into the
// harness's buffer.
RequestHead head_of(std::string_view bytes, ReaderHarness&& h = ReaderHarness()) {
    h.buffer.assign(bytes);
    auto head = h.run_to_end(read_request_head(h.server, h.buffer, h.lines));
    if (!head) throw std::runtime_error("no head: " + std::string(bytes));
    return std::move(*head);
}

TEST(RequestReader, ContentLength) {
    const std::vector<std::pair<std::string_view, std::uint64_t>> cases = {
        {"", 0},
        {"Content-Length: 5\r\n", 5},
        {"Content-Length: 5\r\nContent-Length: 7\r\n", 7},
        {"Content-Length: 7\r\nContent-Length: x\r\n", 0},
        {"content-LENGTH: +12\r\n", 12},
        {"Content-Length: -1\r\n", 0},
        {"Content-Length: 0x10\r\n", 0},
        {"Content-Length: 1 2\r\n", 0},
        {"Content-Length: ++1\r\n", 0},
        {"Content-Length: +\r\n", 0},
        {"Content-Length:\r\n", 0},
        {"Content-Length: 007\r\n", 7},
        {"Content-Length: 18446744073709551615\r\n", 18446744073709551615u},
        {"Content-Length: 18446744073709551616\r\n", 0},
        {"Content-Length: \xC2\xA0\xE3\x80\x80" "42\xC2\x85\xE2\x80\xA8\r\n", 42},  // Unicode white space
        {"Content-Length: 4\xE2\x80\x8B\r\n", 0},  // U+200B is not white space
        {"Content-Length: \xEF\xBC\x94\r\n", 0},   // a full-width digit is not an ASCII digit
        {"Content-Length: \xFF" "4\r\n", 0},
        {"Content-Lengths: 5\r\nX-Content-Length: 5\r\n", 0},
    };
    for (const auto& [lines, expected] : cases) {
        const std::string head = "GET / HTTP/1.1\r\n" + std::string(lines) + "\r\n";
        EXPECT_EQ(head_of(head).content_length, expected) << lines;
    }
}

TEST(RequestReader, KeepAlive) {
    const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases = {
        {"1.1", "", true},
        {"1.0", "", false},
        {"1.0", "Connection: Keep-Alive\r\n", true},
        {"1.0", "connection: close, KEEP-ALIVE\r\n", true},
        {"1.0", "Connection: keep-alive2\r\n", false},
        {"1.0", "Connection: keep alive\r\n", false},
        {"1.1", "Connection: upgrade, close\r\n", false},
        {"1.1", "Connection: closed\r\n", true},
        {"1.1", "Connection: x\r\nConnection: close\r\n", false},
        {"1.1", "Connection: ,,\t CLOSE\xC2\xA0,\r\n", false},
        {"1.1", "Connection: c lose\r\n", true},
        {"1.1", "Connections: close\r\n", true},
    };
    for (const auto& [version, lines, expected] : cases) {
        const std::string head = "GET / HTTP/" + std::string(version) + "\r\n" + std::string(lines) + "\r\n";
        EXPECT_EQ(head_of(head).keep_alive, expected) << version << " " << lines;
    }
}

TEST(RequestReader, HeadKeepsWhatWasReceived) {
    ReaderHarness h;
    const RequestHead head =
        head_of("\r\n\r\nget /Info?A=1 HTTP/1.1\r\nX-Custom: a\r\nhost: h\r\nX-Custom:  b \r\n\r\n", std::move(h));
    EXPECT_EQ(head.method, "get");
    EXPECT_EQ(head.target, "/Info?A=1");
    EXPECT_EQ(head.bytes.size(), 67u);
    EXPECT_EQ(describe(head), "get /Info?A=1 {X-Custom: a;host: h;X-Custom: b;}");
}

}  // namespace
}  // namespace sockward::test
