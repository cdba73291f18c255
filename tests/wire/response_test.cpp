/*
 * Pins down, byte for byte, what the response writer puts on a connection and what it reports when
 * done. The main path builds a response, writes it on one end of a connected socket pair, reads
 * the other end until it closes and compares the bytes, with both coroutines on one io_context and
 * one thread. Bodies come from a scripted stream that counts its pulls, so a test can show that a
 * body was left alone. Where the size of each write matters, an in-memory stream with set limits
 * takes the socket's place.
 */
#include "wire/response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sockward {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;

// The service ignores SIGPIPE from its start; so does this binary, so a closed peer is an error value.
const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A body stream that plays back a script of items and records, at every pull, how many bytes the
// writer had put on `sink` by then (when given one).
class ScriptedBody : public BodyStream {
public:
    struct Step {
        BodyItem::Kind kind;
        std::string text;  // Chunk: the bytes; Error: the error text
    };
    // pulls must not be null, as next() writes through it unchecked; sink and seen work only as a
    // pair. None of them is owned, so each must outlive the body.
    ScriptedBody(std::vector<Step> steps, int* pulls, const std::string* sink = nullptr, std::vector<std::size_t>* seen = nullptr)
        : steps_(std::move(steps)), pulls_(pulls), sink_(sink), seen_(seen) {}

    awaitable<BodyItem> next(ClientStream*) override {
        // Counted before the check for the end, so the pull that finds the script used up counts
        // too: two chunks pulled to the end give 3.
        ++*pulls_;
        if (sink_ && seen_) seen_->push_back(sink_->size());
        if (next_ == steps_.size()) co_return BodyItem::end();
        const Step& step = steps_[next_++];
        if (step.kind == BodyItem::Kind::Error) co_return BodyItem::failure(IoError::other(step.text));
        co_return BodyItem::chunk(step.text);
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    int* pulls_;
    const std::string* sink_;
    std::vector<std::size_t>* seen_;
};

ScriptedBody::Step chunk(std::string text) { return {BodyItem::Kind::Chunk, std::move(text)}; }
ScriptedBody::Step failure(std::string text) { return {BodyItem::Kind::Error, std::move(text)}; }

// Takes the counts of scripts whose pulls no test looks at.
int unused_pulls = 0;

std::unique_ptr<BodyStream> script(std::vector<ScriptedBody::Step> steps, int* pulls = &unused_pulls) {
    return std::make_unique<ScriptedBody>(std::move(steps), pulls);
}

// The headers a response borrows, kept for the rest of the run.
std::span<Header> kept(std::vector<Header> headers) {
    // Growing a deque at its end leaves the vectors already in it where they are, so spans handed
    // out earlier stay valid.
    static std::deque<std::vector<Header>> all;
    return all.emplace_back(std::move(headers));
}

OutboundResponse response(std::uint16_t status, std::vector<Header> headers, ResponseBody body) {
    OutboundResponse r;
    r.status = status;
    r.headers = kept(std::move(headers));
    r.body = std::move(body);
    return r;
}

// The optional tells whether the writer finished, the IoResult inside it whether it succeeded. On
// success the bool says whether the connection may stay open for another request.
struct Outcome {
    std::optional<IoResult<bool>> result;  // empty if the writer never finished
    std::string wire;                      // what the peer read until end of stream
};

// The response is taken by value and so lives in this coroutine's frame while the write is
// suspended. The close follows a failed write too, since the error is a value; without it
// read_to_end would wait for an end of stream that never comes.
awaitable<void> write_then_close(ClientStream& writer, OutboundResponse r, RequestTerms terms, Outcome& out) {
    out.result = co_await write_response(writer, std::move(r), terms);
    writer.close();
}

// Reads until end of stream, or until `limit` bytes have come, then closes.
awaitable<void> read_to_end(ClientStream& reader, std::string& wire, std::size_t limit = SIZE_MAX) {
    char buf[4096];
    // The limit is checked only between reads, so wire can pass it by up to 4095 bytes: with a
    // limit of 1000, the first read may already bring 4096.
    while (wire.size() < limit) {
        auto [ec, n] = co_await reader.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        // Appended before ec is looked at, so no bytes are lost; at a plain end of stream n is 0.
        wire.append(buf, n);
        if (ec) break;
    }
    reader.close();
}

// Writes `r` on one end of a connected socket pair while the other end reads until end of stream.
// `read_limit`: the reader closes its end after this many bytes.
Outcome write_over_socket(OutboundResponse r, RequestTerms terms = {}, std::size_t read_limit = SIZE_MAX) {
    asio::io_context ctx;
    ClientStream writer(ctx), reader(ctx);
    asio::local::connect_pair(writer, reader);
    Outcome out;
    asio::co_spawn(ctx, write_then_close(writer, std::move(r), terms, out), asio::detached);
    asio::co_spawn(ctx, read_to_end(reader, out.wire, read_limit), asio::detached);
    // Returns as soon as both coroutines have finished. If one hangs, the time limit ends the run,
    // and a writer still waiting leaves out.result empty, which the tests assert on.
    ctx.run_for(std::chrono::seconds(10));
    return out;
}

// make builds the response when its case runs, because a body stream plays only once and the
// elements of a const table cannot be moved from.
struct WireCase {
    const char* name;
    std::function<OutboundResponse()> make;
    std::string expected;
};

TEST(ResponseWriterTest, WritesExactBytesForEveryBodyKind) {
    const std::string json = R"({"message":"forbidden"})";
    // Chunk sizes are written in hex, so these 4096 bytes are announced as 1000 and a 16-byte
    // chunk as 10. An empty chunk must leave no trace, because a size of 0 would end the chunked
    // body early.
    const std::string big(4096, 'x');
    const std::string huge(64 * 1024, 'v');
    // A sized body's length is taken as declared: the case with 1234 and an empty script succeeds
    // with the head alone on the wire.
    const WireCase cases[] = {
        {"empty 413", [] { return response(413, {}, EmptyBody{}); },
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"},
        {"empty 502", [] { return response(502, {}, EmptyBody{}); },
         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"},
        {"unknown code keeps the space", [] { return response(599, {}, EmptyBody{}); },
         "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n"},
        {"full constant text", [&] { return response(403, {{"content-type", "application/json"}}, FullBody{std::string_view(json)}); },
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 23\r\nContent-Type: application/json\r\n\r\n" + json},
        {"full owned bytes", [] { return response(200, {}, FullBody{std::string("hello")}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"full empty buffer", [] { return response(200, {}, FullBody{std::string_view()}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"sized, empty chunk in between", [] { return response(200, {}, SizedBody{5, script({chunk("ab"), chunk(""), chunk("cde")})}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde"},
        {"sized relayed headers", [] { return response(200, {{"date", "D"}, {"content-type", "T"}}, SizedBody{1234, script({})}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: T\r\nDate: D\r\n\r\n"},
        {"streamed, nothing", [] { return response(200, {}, StreamedBody{script({})}); },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"streamed 3, 0, 16 bytes", [] { return response(200, {}, StreamedBody{script({chunk("abc"), chunk(""), chunk("0123456789abcdef")})}); },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"},
        {"streamed 4096 bytes", [&] { return response(200, {}, StreamedBody{script({chunk(big)})}); },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + big + "\r\n0\r\n\r\n"},
        {"a head larger than a thread keeps for heads", [&] { return response(200, {{"x-big", huge}}, FullBody{std::string_view("ok")}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Big: " + huge + "\r\n\r\nok"},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = write_over_socket(c.make());
        // ASSERT leaves the test if the writer never finished, since the lines below look into the
        // optional.
        ASSERT_TRUE(out.result.has_value());
        EXPECT_TRUE(out.result->has_value()) << out.result->error().text();
        EXPECT_EQ(out.wire, c.expected);
    }
}

// The values are, in order, the minor HTTP version, whether the client wants the connection kept,
// and whether the body is left out. RequestTerms{} acts as 1, true, false.
const RequestTerms HTTP_1_0{0, false, false};
const RequestTerms HTTP_1_0_KEEP_ALIVE{0, true, false};
const RequestTerms HTTP_1_1_CLOSE{1, false, false};

struct FramingCase {
    const char* name;
    RequestTerms terms;
    std::function<OutboundResponse()> make;
    std::string expected;
    bool keeps_open;
};

// The framing follows the answer and the request it answers: an HTTP/1.0 client never sees chunked
// coding and reads a body of unknown length to the close; 204 and 304 have no body and no framing.
TEST(ResponseWriterTest, FramesByTheAnswerAndTheRequest) {
    int pulls = 0;
    // keeps_open needs two things: the client wants the connection kept, and the message shows
    // where it ends. So with HTTP_1_0_KEEP_ALIVE a sized body gives true, a streamed one false,
    // and a streamed 304 true again, as no body is sent.
    const FramingCase cases[] = {
        {"1.1 keep-alive, streamed", {}, [] { return response(200, {}, StreamedBody{script({chunk("ab")})}); },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true},
        {"1.1 close", HTTP_1_1_CLOSE, [] { return response(200, {}, SizedBody{2, script({chunk("ab")})}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", false},
        {"1.0, streamed: unframed, then closed", HTTP_1_0, [] { return response(200, {{"a", "b"}}, StreamedBody{script({chunk("ab"), chunk("cd")})}); },
         "HTTP/1.1 200 OK\r\nA: b\r\n\r\nabcd", false},
        {"1.0 keep-alive, streamed: closed all the same", HTTP_1_0_KEEP_ALIVE, [] { return response(200, {}, StreamedBody{script({chunk("ab")})}); },
         "HTTP/1.1 200 OK\r\n\r\nab", false},
        {"1.0 keep-alive, sized: kept open", HTTP_1_0_KEEP_ALIVE, [] { return response(200, {}, SizedBody{2, script({chunk("ab")})}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", true},
        {"1.0 keep-alive, full", HTTP_1_0_KEEP_ALIVE, [] { return response(403, {}, FullBody{std::string_view("no")}); },
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", true},
        {"204, empty", {}, [] { return response(204, {}, EmptyBody{}); }, "HTTP/1.1 204 No Content\r\n\r\n", true},
        {"204, streamed body never pulled", {}, [&] { return response(204, {{"a", "b"}}, StreamedBody{script({chunk("x")}, &pulls)}); },
         "HTTP/1.1 204 No Content\r\nA: b\r\n\r\n", true},
        {"304, sized body never pulled", {}, [&] { return response(304, {{"etag", "x"}}, SizedBody{5, script({chunk("hello")}, &pulls)}); },
         "HTTP/1.1 304 Not Modified\r\nEtag: x\r\n\r\n", true},
        {"304 to 1.0 keep-alive, streamed", HTTP_1_0_KEEP_ALIVE, [&] { return response(304, {}, StreamedBody{script({chunk("x")}, &pulls)}); },
         "HTTP/1.1 304 Not Modified\r\n\r\n", true},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = write_over_socket(c.make(), c.terms);
        ASSERT_TRUE(out.result.has_value());
        ASSERT_TRUE(out.result->has_value()) << out.result->error().text();
        EXPECT_EQ(out.wire, c.expected);
        EXPECT_EQ(**out.result, c.keeps_open);
    }
    // Only the 204 and 304 scripts were given this counter; the other cases are meant to be
    // pulled.
    EXPECT_EQ(pulls, 0);
}

TEST(ResponseWriterTest, TitleCasesHeaderNames) {
    // A letter is raised at the start and after a dash, and lowered elsewhere. Digits, dots and
    // underscores start no new word, so x-1a gives X-1a and x_y.Z gives X_y.z, and bytes outside
    // ASCII pass through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"content-type", "Content-Type"}, {"ETAG", "Etag"}, {"x-request-ID", "X-Request-Id"},
        {"www-authenticate", "Www-Authenticate"}, {"a--b", "A--B"}, {"x-1a", "X-1a"},
        {"-x", "-X"}, {"1x", "1x"}, {"x_y.Z", "X_y.z"}, {"\xC3\xA9-\xC3\x89tag", "\xC3\xA9-\xC3\x89tag"}, {"", ""},
    };
    for (const auto& [in, out] : cases) {
        // The function gets only a pointer and cannot grow the buffer; title-casing keeps the
        // length, so the input's size is enough.
        std::string name(in.size(), '\0');
        detail::copy_title_cased(in, name.data());
        EXPECT_EQ(name, out) << "from " << in;
    }
}

TEST(ResponseWriterTest, SortsHeadersByteWiseAndStably) {
    // In the first case vary, Vary and VARY become one name and keep their given order. X comes
    // before X-A as its prefix, and the name starting with byte C3 comes last, which needs bytes
    // compared as unsigned.
    const WireCase cases[] = {
        {"byte-wise, repeated names in order",
         [] {
             return response(200,
                             {{"x-b", "1"}, {"vary", "first"}, {"\xC3\xA9t", "2"}, {"X-A", "3"}, {"Vary", "second"},
                              {"x", "4"}, {"content-type", "5"}, {"VARY", "third"}},
                             FullBody{std::string_view("ab")});
         },
         "HTTP/1.1 200 OK\r\n"
         "Content-Length: 2\r\n"
         "Content-Type: 5\r\n"
         "Vary: first\r\n"
         "Vary: second\r\n"
         "Vary: third\r\n"
         "X: 4\r\n"
         "X-A: 3\r\n"
         "X-B: 1\r\n"
         "\xC3\xA9t: 2\r\n"
         "\r\n"
         "ab"},
        // The name the client sees decides: a title-cased letter sorts before "_", where a lower-case
        // one would sort after it. The framing header takes its place among the others.
        {"by the title-cased name",
         [] {
             // B is 0x42 and _ is 0x5F, so A-B goes before A-_, while b, 0x62, would go after it.
             // Likewise Content-Length falls between Content-A and Content-_x.
             return response(200, {{"content-_x", "1"}, {"a-b", "2"}, {"a-_", "3"}, {"content-a", "4"}, {"A-B", "5"}},
                             FullBody{std::string_view("ab")});
         },
         "HTTP/1.1 200 OK\r\n"
         "A-B: 2\r\n"
         "A-B: 5\r\n"
         "A-_: 3\r\n"
         "Content-A: 4\r\n"
         "Content-Length: 2\r\n"
         "Content-_x: 1\r\n"
         "\r\n"
         "ab"},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = write_over_socket(c.make());
        ASSERT_TRUE(out.result.has_value());
        EXPECT_EQ(out.wire, c.expected);
    }
}

// A head the socket does not take at once stays the write's own: the answer another connection of the
// same thread writes meanwhile, its head assembled in the same memory, leaves it whole.
TEST(ResponseWriterTest, AHeadThatWaitsSurvivesTheNextAnswerOfItsThread) {
    asio::io_context ctx;
    ClientStream waiting(ctx), waiting_peer(ctx), other(ctx), other_peer(ctx);
    asio::local::connect_pair(waiting, waiting_peer);
    asio::local::connect_pair(other, other_peer);
    const std::string filler(4096, 'f');
    std::size_t filled = 0;
    // Fills the send buffer until the kernel refuses more, so the first answer has to wait for its
    // reader. A send may take fewer bytes than offered, so the total is summed from what each call
    // returned.
    for (ssize_t n; (n = ::send(waiting.native_handle(), filler.data(), filler.size(), MSG_DONTWAIT)) > 0;)
        filled += static_cast<std::size_t>(n);

    Outcome first, second;
    OutboundResponse later = response(200, {{"x-other", "22"}}, FullBody{std::string_view("two")});
    // Spawned first, so that its head is already assembled and stuck when the other answer is
    // built.
    asio::co_spawn(ctx, write_then_close(waiting, response(200, {{"x-first", "1"}}, FullBody{std::string_view("one")}), {}, first),
                   asio::detached);
    asio::co_spawn(ctx, [&]() -> awaitable<void> {
        // Reading waiting_peer any earlier could let the first head go out before the second was
        // assembled, and the test would prove nothing.
        co_await write_then_close(other, std::move(later), {}, second);
        co_await read_to_end(waiting_peer, first.wire);  // only now does the first head find room
    }, asio::detached);
    asio::co_spawn(ctx, read_to_end(other_peer, second.wire), asio::detached);
    ctx.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(first.result && second.result);
    EXPECT_TRUE(first.result->has_value() && second.result->has_value());
    EXPECT_EQ(first.wire.find_first_not_of('f'), filled);
    // The filler comes out ahead of the answer. substr throws if its start lies past the end; the
    // min turns a wire that is too short into a failed comparison instead.
    EXPECT_EQ(first.wire.substr(std::min(filled, first.wire.size())),
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-First: 1\r\n\r\none");
    EXPECT_EQ(second.wire, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Other: 22\r\n\r\ntwo");
}

// Many headers take the other way of sorting; the order is the same.
TEST(ResponseWriterTest, SortsManyHeadersStably) {
    std::vector<Header> headers;
    const std::string names[] = {"c", "b", "a"};
    std::vector<std::string> values;
    for (int i = 0; i < 60; ++i) values.push_back(std::to_string(i));
    for (int i = 0; i < 60; ++i) headers.emplace_back(names[i % 3], values[i]);
    Outcome out = write_over_socket(response(200, std::move(headers), FullBody{std::string_view("")}));
    ASSERT_TRUE(out.result.has_value());
    std::string expected = "HTTP/1.1 200 OK\r\n";
    // The inner parentheses are needed: a char plus a literal would be pointer arithmetic, not
    // text. Content-Length comes after the C headers because C is a prefix of it.
    for (int first = 2; first >= 0; --first)  // "A" holds 2, 5, 8 ...; "C" 0, 3, 6 ...
        for (int i = first; i < 60; i += 3) expected += "CBA"[first] + (": " + std::to_string(i)) + "\r\n";
    EXPECT_EQ(out.wire, expected + "Content-Length: 0\r\n\r\n");
}

TEST(ResponseWriterTest, ReasonPhrases) {
    // A code without a phrase gives an empty view, which is why the status line for 599 ends in a
    // bare space.
    const std::pair<std::uint16_t, std::string_view> cases[] = {
        {100, "Continue"}, {103, "Early Hints"}, {200, "OK"}, {203, "Non Authoritative Information"},
        {207, "Multi-Status"}, {226, "IM Used"}, {308, "Permanent Redirect"}, {413, "Payload Too Large"},
        {418, "I'm a teapot"}, {422, "Unprocessable Entity"}, {451, "Unavailable For Legal Reasons"},
        {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
        {104, ""}, {209, ""}, {306, ""}, {419, ""}, {509, ""}, {599, ""}, {999, ""},
    };
    for (const auto& [code, phrase] : cases) EXPECT_EQ(reason_phrase(code), phrase) << code;
}

// What came before the failure stays on the wire, but no closing 0 chunk follows, and the sized
// body stops at 3 of its 9 bytes. The client can therefore tell a broken body from a complete one.
TEST(ResponseWriterTest, StreamErrorStopsTheBodyWithItsText) {
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const WireCase cases[] = {
        {"streamed", [] { return response(200, {}, StreamedBody{script({chunk("abc"), chunk("de"), failure("upstream broke")})}); },
         chunked_head + "3\r\nabc\r\n2\r\nde\r\n"},
        {"sized", [] { return response(200, {}, SizedBody{9, script({chunk("abc"), failure("upstream broke")})}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
        {"streamed, at once", [] { return response(200, {}, StreamedBody{script({failure("upstream broke")})}); },
         chunked_head},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = write_over_socket(c.make());
        ASSERT_TRUE(out.result.has_value());
        ASSERT_FALSE(out.result->has_value());
        EXPECT_EQ(out.result->error().kind, IoErrorKind::Other);
        EXPECT_EQ(out.result->error().text(), "upstream broke");
        EXPECT_EQ(out.wire, c.expected);
    }
}

// The 1.0 case stays open here, though with a streamed body sent it would have to close, since
// nothing is left whose end the client must find.
TEST(ResponseWriterTest, OmittedBodyKeepsTheFramingHeaderAndIsNeverPulled) {
    int pulls = 0;
    const FramingCase cases[] = {
        {"full", {1, true, true}, [] { return response(200, {}, FullBody{std::string_view("hello")}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
        {"sized", {1, true, true}, [&] { return response(200, {}, SizedBody{3, script({chunk("abc")}, &pulls)}); },
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true},
        {"streamed", {1, true, true}, [&] { return response(200, {}, StreamedBody{script({chunk("abc")}, &pulls)}); },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"streamed to 1.0: no body to end by closing", {0, true, true},
         [&] { return response(200, {}, StreamedBody{script({chunk("abc")}, &pulls)}); }, "HTTP/1.1 200 OK\r\n\r\n", true},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = write_over_socket(c.make(), c.terms);
        ASSERT_TRUE(out.result.has_value());
        ASSERT_TRUE(out.result->has_value());
        EXPECT_EQ(out.wire, c.expected);
        EXPECT_EQ(**out.result, c.keeps_open);
    }
    EXPECT_EQ(pulls, 0);
}

// A peer that reads a little and goes away while a long body is being written.
TEST(ResponseWriterTest, ClosedPeerIsASystemError) {
    // If the signal were not ignored, a write to the closed peer would kill the whole test binary.
    ASSERT_TRUE(sigpipe_ignored);
    std::vector<ScriptedBody::Step> steps(512, chunk(std::string(65536, 'x')));  // 32 MiB, more than any socket buffer
    Outcome out = write_over_socket(response(200, {}, StreamedBody{script(std::move(steps))}), {}, 1000);
    ASSERT_TRUE(out.result.has_value());
    ASSERT_FALSE(out.result->has_value());
    const IoError& e = out.result->error();
    EXPECT_EQ(e.kind, IoErrorKind::System);
    // Either error may come, as a peer that closes with unread data can show up as a reset, so the
    // text is checked against the number that came.
    EXPECT_TRUE(e.os_errno == EPIPE || e.os_errno == ECONNRESET) << e.text();
    EXPECT_EQ(e.text(), os_error_text(e.os_errno));
}

// A stream that takes at most `per_write` bytes a write and accepts nothing once `budget` is spent.
class TrickleStream {
public:
    using executor_type = asio::any_io_executor;
    TrickleStream(executor_type ex, std::size_t per_write, std::size_t budget)
        : ex_(std::move(ex)), per_write_(per_write), budget_(budget) {}
    executor_type get_executor() const { return ex_; }
    const std::string& written() const { return written_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        // n never exceeds per_write_, so the subtraction below cannot wrap. With a limit of 3 and
        // buffers of 3 and 11 bytes, the first is taken whole, the second gives 0 bytes and ends
        // the loop. An empty buffer takes 0 of 0 and does not end it.
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b = *it;
            const std::size_t take = std::min({b.size(), per_write_ - n, budget_});
            written_.append(static_cast<const char*>(b.data()), take);
            n += take;
            budget_ -= take;
            if (take < b.size()) break;
        }
        // The bytes are already in written_ when the completion is queued. A spent budget
        // completes with 0 bytes and no error, which the write-zero test relies on.
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, n](auto handler) {
                // Posted rather than called, because an Asio operation must not run its handler
                // inside the call that starts it. The handler may be move-only, so the lambda is
                // mutable to let it be moved out again.
                asio::post(ex_, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
            },
            token);
    }

private:
    executor_type ex_;
    std::size_t per_write_;
    // Bytes still accepted over the stream's whole life, while per_write_ applies anew to each
    // write.
    std::size_t budget_;
    std::string written_;
};

std::optional<IoResult<bool>> write_to(TrickleStream& stream, asio::io_context& ctx, OutboundResponse r) {
    std::optional<IoResult<bool>> result;
    asio::co_spawn(ctx, [&]() -> awaitable<void> {
        result = co_await detail::write_response_to(stream, std::move(r), RequestTerms{});
    }, asio::detached);
    ctx.run_for(std::chrono::seconds(10));
    return result;
}

// Partial writes across the gathered size line, data and CR LF; and each pull only after the
// previous chunk is completely written (one chunk held at a time, the head before the first pull).
TEST(ResponseWriterTest, PartialWritesLoseNothingAndPullsWaitForTheWrite) {
    asio::io_context ctx;
    // At three bytes a write, the 58-byte head alone takes 20 writes, the last of them 1 byte.
    TrickleStream stream(ctx.get_executor(), 3, SIZE_MAX);
    int pulls = 0;
    std::vector<std::size_t> seen;
    auto body = std::make_unique<ScriptedBody>(
        std::vector{chunk("hello world"), chunk(""), chunk("x"), chunk(std::string(300, 'y'))}, &pulls, &stream.written(), &seen);
    auto result = write_to(stream, ctx, response(201, {{"a", "b"}}, StreamedBody{std::move(body)}));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    const std::string head = "HTTP/1.1 201 Created\r\nA: b\r\nTransfer-Encoding: chunked\r\n\r\n";
    // In hex 11 is b and 300 is 12c. The head and these chunks are 58, 16, 6 and 307 bytes long,
    // so the pulls must see 58, 74, 74, 80 and 387: the repeated 74 follows the empty chunk, which
    // writes nothing, and the fifth pull gets the end.
    const std::string c1 = "b\r\nhello world\r\n", c2 = "1\r\nx\r\n", c3 = "12c\r\n" + std::string(300, 'y') + "\r\n";
    EXPECT_EQ(stream.written(), head + c1 + c2 + c3 + "0\r\n\r\n");
    const std::vector<std::size_t> expected_seen{head.size(), head.size() + c1.size(), head.size() + c1.size(),
                                                 head.size() + c1.size() + c2.size(),
                                                 head.size() + c1.size() + c2.size() + c3.size()};
    EXPECT_EQ(seen, expected_seen);
}

TEST(ResponseWriterTest, WriteAcceptingNothingIsWriteZero) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    // The head is 38 bytes and the whole answer 43, so the budgets 0, 10, 38 and 40 run out before
    // the head, inside it, at its end and inside the body. With 10, the writes take 4, 4 and 2
    // bytes, and the next takes none.
    for (std::size_t budget : {std::size_t{0}, std::size_t{10}, head.size(), head.size() + 2}) {
        SCOPED_TRACE(budget);
        asio::io_context ctx;
        TrickleStream stream(ctx.get_executor(), 4, budget);
        auto result = write_to(stream, ctx, response(200, {}, FullBody{std::string_view("hello")}));
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        // A write of 0 bytes without an error has to end the answer; trying again would loop for
        // ever.
        EXPECT_EQ(result->error().kind, IoErrorKind::WriteZero);
        EXPECT_EQ(result->error().text(), "write zero");
        // What was accepted must be an exact prefix of the answer, with nothing skipped or sent
        // twice.
        EXPECT_EQ(stream.written(), (head + "hello").substr(0, budget));
    }
}

}  // namespace
}  // namespace sockward
