/*
 * Runs response heads through parse_response_head and compares what comes back with tables of
 * expected results, then checks separately that find_head_end locates the end of a head. A row's
 * text goes through read(), which parses it and flattens the outcome into one comparable Read; the
 * expected side is built with ok() or refused(). The tables cover the status line, the header
 * lines and the body framing in turn. Since a row compares error text, status, framing, length and
 * headers together, a change to one of them shows up even in rows written for another.
 */
#include "head_parser/response_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sockward {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a head came to: Beast's error text, or the status, framing, length and headers.
struct Read {
    // Empty when the head was parsed. This is what tells a refused head from one whose status
    // really is 0, as in the "000 Zero" row.
    std::string error;
    std::uint16_t status = 0;
    BodyFraming framing = BodyFraming::None;
    // No value means no length was declared, which differs from a declared 0. It is filled even
    // where the framing is None: a 204 with "Content-Length: 5" expects 5 here.
    std::optional<std::uint64_t> length;
    Headers headers;

    // Memberwise, so the order of the headers and repeated names count: x-a "a" then "b" is not
    // equal to "b" then "a".
    bool operator==(const Read&) const = default;
};

// GoogleTest picks this up to print both sides of a failed EXPECT_EQ; without it a Read would show
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const Read& r) {
    out << "error \"" << r.error << "\" status " << r.status << " framing " << static_cast<int>(r.framing)
        << " length " << (r.length ? std::to_string(*r.length) : "none") << " headers";
    for (const auto& [name, value] : r.headers) out << " [" << name << ": " << value << "]";
    return out;
}

// Everything but the text keeps its empty value, matching what read() returns for a refused head.
Read refused(std::string error) { return {std::move(error), 0, BodyFraming::None, std::nullopt, {}}; }

// Takes the head by value because the parser rewrites names and values in place, so the tables'
// strings stay as written.
Read read(std::string head) {
    ResponseHead parsed;
    ResponseHeaders headers;
    const boost::system::error_code ec = parse_response_head(head, parsed, headers);
    // Whatever the parser filled in before it failed is dropped here, so the tables pin the error
    // text and not the leftovers of a refused head.
    if (ec) return refused(ec.message());
    Read out{"", parsed.status, parsed.framing, parsed.content_length, {}};
    // Copied into strings of their own, since head is gone once this function returns.
    for (const auto& [name, value] : headers) out.headers.emplace_back(name, value);
    return out;
}

// An {} passed as length gives no value, not 0; rows that need headers but have no Content-Length
// rely on that.
Read ok(std::uint16_t status, BodyFraming framing, std::optional<std::uint64_t> length = std::nullopt, Headers headers = {}) {
    return {"", status, framing, length, std::move(headers)};
}

constexpr auto NONE = BodyFraming::None;
constexpr auto SIZED = BodyFraming::Sized;
constexpr auto CHUNKED = BodyFraming::Chunked;
// Expected for a 200 with neither a Content-Length nor chunked as its last coding.
constexpr auto TO_CLOSE = BodyFraming::UntilClose;

struct Case {
    std::string head;  // the status line and header lines; the blank line is added
    Read expected;
};

TEST(ResponseHead, TheStatusLineIsBeastsOwn) {
    // The space after the code is required even when no reason follows: "404 " parses, "200"
    // straight before the line end is a bad status. A reason may hold tabs and bytes from 0x80 up,
    // but not 0x01, 0x7F or a bare line feed; a carriage return without its line feed is reported
    // as a bad line ending instead.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\n", ok(200, TO_CLOSE)},
        {"HTTP/1.0 404 \r\n", ok(404, TO_CLOSE)},
        {"HTTP/1.1 599 any\treason \x80\xff\r\n", ok(599, TO_CLOSE)},
        {"HTTP/1.1 000 Zero\r\n", ok(0, TO_CLOSE)},  // the relay refuses it; the parser reads it
        {"HTTP/1.1 200\r\n", refused("bad status")},
        {"HTTP/1.1 20 OK\r\n", refused("bad status")},
        {"HTTP/1.1 2000 OK\r\n", refused("bad status")},
        {"HTTP/1.1  200 OK\r\n", refused("bad status")},
        {"HTTP/1.2 200 OK\r\n", refused("bad version")},
        {"HTTP/2.0 200 OK\r\n", refused("bad version")},
        {"http/1.1 200 OK\r\n", refused("bad version")},
        {"HTTP/1.1\r\n", refused("bad version")},
        {"\r\n", refused("bad version")},
        {"HTTP/1.1 200 O\x01K\r\n", refused("bad reason")},
        {"HTTP/1.1 200 O\nK\r\n", refused("bad reason")},
        {"HTTP/1.1 200 O\x7FK\r\n", refused("bad reason")},
        {"HTTP/1.1 200 O\rK\r\n", refused("bad line ending")},
    };
    // With the blank line added, the "\r\n" row reaches the parser as "\r\n\r\n", a head whose
    // status line is empty.
    for (const Case& c : cases) EXPECT_EQ(read(c.head + "\r\n"), c.expected) << c.head;
}

// The relay's own rules for the header lines: names lowered, values trimmed and unfolded in place,
// duplicates kept in order; a control byte stays in its value (left out later), a bare line feed or a
// line that is no header line refuses the head.
TEST(ResponseHead, HeaderLinesFollowTheRelaysRules) {
    // A fold and the blanks around it become one space, so "a", "  b " and "\tc" give "a b c",
    // while empty pieces add nothing: a bare name, a blank fold and " b" give "b". A fold right
    // after the status line has no header to continue and is refused. The literals are split after
    // \x01 because a following b would be read as another hex digit.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nApi-Version: 1.43\r\nX-A: a\r\nx-a:  b \t\r\n", ok(200, TO_CLOSE, {},
            {{"api-version", "1.43"}, {"x-a", "a"}, {"x-a", "b"}})},
        {"HTTP/1.1 200 OK\r\nX-Fold: a\r\n  b \r\n\tc\r\nServer: d\r\n", ok(200, TO_CLOSE, {},
            {{"x-fold", "a b c"}, {"server", "d"}})},
        {"HTTP/1.1 200 OK\r\nX-Fold:\r\n \r\n b\r\n", ok(200, TO_CLOSE, {}, {{"x-fold", "b"}})},
        {"HTTP/1.1 200 OK\r\nX-Empty:\r\n", ok(200, TO_CLOSE, {}, {{"x-empty", ""}})},
        {"HTTP/1.1 200 OK\r\nX-A: a\x01" "b\r\nX-C: a\rb\r\nX-D: \x7F\r\n", ok(200, TO_CLOSE, {},
            {{"x-a", "a\x01" "b"}, {"x-c", "a\rb"}, {"x-d", "\x7F"}})},
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'v') + "\r\n " + std::string(5000, 'w') + "\r\n",
         ok(200, TO_CLOSE, {}, {{"x-long", std::string(5000, 'v') + " " + std::string(5000, 'w')}})},
        {"HTTP/1.1 200 OK\r\nX-A: a\nContent-Length: 0\r\n", refused("bad field")},
        {"HTTP/1.1 200 OK\r\nX-A\n: a\r\n", refused("bad field")},
        {"HTTP/1.1 200 OK\r\nX-Fold: a\r\n b\nc\r\n", refused("bad field")},
        {"HTTP/1.1 200 OK\r\nNo colon\r\n", refused("bad field")},
        {"HTTP/1.1 200 OK\r\nBad name: x\r\n", refused("bad field")},
        {"HTTP/1.1 200 OK\r\n: x\r\n", refused("bad field")},
        {"HTTP/1.1 200 OK\r\n Folded-first: x\r\n", refused("bad field")},
        {"HTTP/1.1 200 OK\r\n" + std::string(65536, 'n') + ": x\r\n", refused("bad field")},
    };
    // The text is cut to 80 bytes because some rows carry names or values thousands of bytes long.
    for (const Case& c : cases) EXPECT_EQ(read(c.head + "\r\n"), c.expected) << c.head.substr(0, 80);
}

// Beast's framing of a response: a Content-Length is a list of equal decimals, also equal across
// fields; chunked counts only as the last coding; neither may follow the other once it framed.
TEST(ResponseHead, TheBodyIsFramedAsBeastFramesIt) {
    const std::string ok_line = "HTTP/1.1 200 OK\r\n";
    // The name is in lower case because it is compared with the parser's output, not its input.
    const Headers length5 = {{"content-length", "5"}};
    // 18446744073709551615 is the largest 64-bit length; one more is refused, not wrapped. "5,,6"
    // has both an empty element and a differing number, and the difference is what gets reported.
    // Unlike ordinary headers, Content-Length refuses control bytes and a bare carriage return.
    // Order matters too: gzip before a Content-Length leaves the body sized, gzip after it is
    // refused. A 204 with lengths 5 and 6 shows that a bodiless status does not skip these checks.
    const std::vector<Case> cases = {
        {ok_line + "Content-Length: 5\r\n", ok(200, SIZED, 5, length5)},
        {ok_line + "content-length: 0\r\n", ok(200, NONE, 0, {{"content-length", "0"}})},
        {ok_line + "Content-Length: 5, 5 ,5\r\n", ok(200, SIZED, 5, {{"content-length", "5, 5 ,5"}})},
        {ok_line + "Content-Length: 5\r\nContent-Length: 5\r\n", ok(200, SIZED, 5, {length5[0], length5[0]})},
        {ok_line + "Content-Length: 18446744073709551615\r\n",
         ok(200, SIZED, UINT64_MAX, {{"content-length", "18446744073709551615"}})},
        {ok_line + "Content-Length:\r\n 5\r\n", ok(200, SIZED, 5, length5)},
        {ok_line + "Content-Length: 18446744073709551616\r\n", refused("bad Content-Length")},
        {ok_line + "Content-Length: 5,6\r\n", refused("multiple Content-Length")},
        {ok_line + "Content-Length: 5\r\nContent-Length: 6\r\n", refused("multiple Content-Length")},
        {ok_line + "Content-Length: 5,,5\r\n", refused("bad Content-Length")},
        {ok_line + "Content-Length: 5,,6\r\n", refused("multiple Content-Length")},
        {ok_line + "Content-Length: ,5\r\n", refused("bad Content-Length")},
        {ok_line + "Content-Length: 5 5\r\n", refused("bad Content-Length")},
        {ok_line + "Content-Length: +5\r\n", refused("bad Content-Length")},
        {ok_line + "Content-Length: 0x5\r\n", refused("bad Content-Length")},
        {ok_line + "Content-Length: \r\n", refused("bad Content-Length")},
        {ok_line + "Content-Length: 5\x01\r\n", refused("bad value")},
        {ok_line + "Content-Length: 5\x7F\r\n", refused("bad value")},
        {ok_line + "Content-Length: 5\rx\r\n", refused("bad line ending")},
        {ok_line + "Transfer-Encoding: chunked\r\n", ok(200, CHUNKED, {}, {{"transfer-encoding", "chunked"}})},
        {ok_line + "Transfer-Encoding: gzip, CHUNKED\r\n", ok(200, CHUNKED, {}, {{"transfer-encoding", "gzip, CHUNKED"}})},
        {ok_line + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         ok(200, CHUNKED, {}, {{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}})},
        {ok_line + "Transfer-Encoding: chunked;q=1\r\n", ok(200, CHUNKED, {}, {{"transfer-encoding", "chunked;q=1"}})},
        {ok_line + "Transfer-Encoding: chunked, gzip\r\n", ok(200, TO_CLOSE, {}, {{"transfer-encoding", "chunked, gzip"}})},
        {ok_line + "Transfer-Encoding: chunked, chunked\r\n",
         ok(200, TO_CLOSE, {}, {{"transfer-encoding", "chunked, chunked"}})},
        {ok_line + "Transfer-Encoding: gzip chunked\r\n", ok(200, TO_CLOSE, {}, {{"transfer-encoding", "gzip chunked"}})},
        {ok_line + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n",
         ok(200, SIZED, 5, {{"transfer-encoding", "gzip"}, length5[0]})},
        {ok_line + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", refused("bad Transfer-Encoding")},
        {ok_line + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", refused("bad Transfer-Encoding")},
        {ok_line + "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", refused("bad Transfer-Encoding")},
        {ok_line + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", refused("bad Content-Length")},
        // 1xx, 204 and 304 have no body, whatever frames it; the length is still the one declared.
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n", ok(204, NONE, 5, length5)},
        {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n",
         ok(304, NONE, {}, {{"transfer-encoding", "chunked"}})},
        {"HTTP/1.1 100 Continue\r\n", ok(100, NONE)},
        {"HTTP/1.1 199 X\r\nContent-Length: 7\r\n", ok(199, NONE, 7, {{"content-length", "7"}})},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nContent-Length: 6\r\n", refused("multiple Content-Length")},
    };
    // Headers are compared as well, so a list such as "5, 5 ,5" must come through as sent although
    // its length is read as 5.
    for (const Case& c : cases) EXPECT_EQ(read(c.head + "\r\n"), c.expected) << c.head;
}

// Beast joins a folded value in a buffer of 4096 bytes: a folded framing value longer than that is
// over its header limit; an unfolded one, or one whose only piece is its last, is not.
TEST(ResponseHead, AFoldedFramingValueLongerThanBeastJoinsIsRefused) {
    const std::string ok_line = "HTTP/1.1 200 OK\r\n";
    const std::string blanks(4090, ' ');
    // A fold of blanks alone adds nothing to the "5" before it, so 4090 of them do not count
    // towards the limit.
    EXPECT_EQ(read(ok_line + "Content-Length: 5\r\n" + blanks + "\r\n\r\n").error, "");
    // Exactly at the limit: "gzip," is 5 bytes, the joining space 1 and the commas 4090, together
    // 4096. The next check has one comma more, 4097, and is refused.
    EXPECT_EQ(read(ok_line + "Transfer-Encoding: gzip,\r\n " + std::string(4090, ',') + "\r\n\r\n").error, "");
    EXPECT_EQ(read(ok_line + "Transfer-Encoding: gzip,\r\n " + std::string(4091, ',') + "\r\n\r\n").error,
              "header limit exceeded");
    // The first piece is empty, so there is nothing to join and the 5007 bytes of the second are
    // accepted; the framing proves that the coding at their very end was still read.
    EXPECT_EQ(read(ok_line + "Transfer-Encoding: \r\n " + std::string(5000, ',') + "chunked\r\n\r\n").framing, CHUNKED);
}

// A head arrives in reads cut anywhere: its end is found where the whole has it, whatever was
// searched before, and not before its last byte.
TEST(ResponseHead, TheHeadsEndIsFoundWhereverReadsCutIt) {
    const std::string answer = "HTTP/1.1 200 OK\r\nServer: d\r\nContent-Length: 2\r\n\r\nok";
    // The end is the offset just past the blank line: 51 bytes less the 2 of the body, so 49.
    const std::size_t end = answer.size() - 2;
    EXPECT_EQ(find_head_end(answer, 0), end);
    for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
        const std::size_t first = find_head_end(answer.substr(0, cut), 0);
        // Cuts 0 to 48 lack at least the last line feed and find nothing; 49 to 51 hold the whole
        // head and give 49, with or without body bytes behind it.
        EXPECT_EQ(first, cut < end ? std::string_view::npos : end) << cut;
        if (first == std::string_view::npos) {
            // Resumes with cut as the count of bytes already searched. The closing \r\n\r\n fills
            // offsets 45 to 48, so for cuts 46 to 48 it begins before cut, and a search that
            // started strictly there would miss it.
            EXPECT_EQ(find_head_end(answer, cut), end) << cut;
        }
    }
}

}  // namespace
}  // namespace sockward
