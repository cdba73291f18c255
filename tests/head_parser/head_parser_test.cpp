/*
 * Checks the request head parser from three sides: tables of heads it must accept or refuse,
 * prefixes cut at each length, and sweeps of all 256 byte values through one position. The tests
 * go through parse, which gathers the headers as views, or through error_of, which turns the
 * verdict into a string to compare. Since the views point into the input, the input has to outlive
 * what parse returns.
 */
#include "head_parser/head_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sockward {
namespace {

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

struct Parsed {
    ParseResult result;
    Headers headers;
};

// The slots live only in this call, so names and values are resolved against the input before it
// returns. header_count is read for a complete head alone; otherwise the headers stay empty.
Parsed parse(std::string_view input) {
    std::array<HeaderSlot, MAX_HEADERS> slots{};
    Parsed out{parse_request_head(input, slots), {}};
    if (out.result.status == ParseStatus::Complete)
        for (std::size_t i = 0; i < out.result.head.header_count; ++i)
            out.headers.emplace_back(slots[i].name(input), slots[i].value(input));
    return out;
}

// The angle brackets keep the two verdicts without an error apart from the parser's own messages.
// The result owns its text, so a temporary may be passed as input.
std::string error_of(std::string_view input) {
    const ParseResult r = parse(input).result;
    if (r.status == ParseStatus::Complete) return "<complete>";
    if (r.status == ParseStatus::Incomplete) return "<incomplete>";
    return std::string(r.error);
}

struct GoodCase {
    std::string_view input;
    std::string_view method;
    std::string_view target;
    // The digit after "HTTP/1.", so 0 or 1.
    int minor;
    // In order of arrival with duplicates kept, as the comparison is between vectors.
    Headers headers;
};

// Each input must stop right at its blank line: one test compares head_len with the whole size,
// and another expects any shorter prefix to be incomplete, so a trailing byte here would break
// both.
const std::vector<GoodCase> GOOD = {
    {"GET /info HTTP/1.1\r\n\r\n", "GET", "/info", 1, {}},
    {"GET /info HTTP/1.1\n\n", "GET", "/info", 1, {}},
    {"\r\n\r\nGET /info HTTP/1.1\r\n\r\n", "GET", "/info", 1, {}},
    {"\n\r\nGET /info HTTP/1.0\n\r\n", "GET", "/info", 0, {}},
    {"get * HTTP/1.0\r\n\r\n", "get", "*", 0, {}},
    {"M-!#$%&'*+.^_`|~9 /a?b=%7B HTTP/1.1\r\n\r\n", "M-!#$%&'*+.^_`|~9", "/a?b=%7B", 1, {}},
    {"GET http://h:1/p?q={\"a\":[1]} HTTP/1.1\r\n\r\n", "GET", "http://h:1/p?q={\"a\":[1]}", 1, {}},
    {"GET /caf\xC3\xA9/\xF0\x9F\x90\xB3 HTTP/1.1\r\n\r\n", "GET", "/caf\xC3\xA9/\xF0\x9F\x90\xB3", 1, {}},
    {"GET / HTTP/1.1\r\nX-Custom: a\r\nHost:h\r\n\r\n", "GET", "/", 1, {{"X-Custom", "a"}, {"Host", "h"}}},
    // Blanks around the value go, blanks inside stay; an empty value is a value.
    {"GET / HTTP/1.1\r\nA: \t x \t y\t \r\nB:\r\nC:   \n\r\n", "GET", "/", 1, {{"A", "x \t y"}, {"B", ""}, {"C", ""}}},
    {"GET / HTTP/1.1\r\nA: \xFF\x80 \"q\" ~\r\nA: dup\r\n\r\n", "GET", "/", 1, {{"A", "\xFF\x80 \"q\" ~"}, {"A", "dup"}}},
};

TEST(HeadParser, AcceptsWellFormedHeads) {
    for (const GoodCase& c : GOOD) {
        SCOPED_TRACE(c.input);
        const Parsed p = parse(c.input);
        ASSERT_EQ(p.result.status, ParseStatus::Complete) << p.result.error;
        // Empty lines before the request line count too: in the third case the 4 bytes of
        // "\r\n\r\n" are part of head_len.
        EXPECT_EQ(p.result.head.head_len, c.input.size());
        EXPECT_EQ(p.result.head.method, c.method);
        EXPECT_EQ(p.result.head.target, c.target);
        EXPECT_EQ(p.result.head.minor_version, c.minor);
        EXPECT_EQ(p.headers, c.headers);
    }
}

TEST(HeadParser, HeadLengthStopsAtTheBlankLine) {
    const Parsed p = parse("GET /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.result.status, ParseStatus::Complete);
    // 17 bytes of request line, 19 of Content-Length line and 2 of blank line make 38; the body
    // "abc" and the second request are left alone.
    EXPECT_EQ(p.result.head.head_len, 38u);
    EXPECT_EQ(p.result.head.target, "/a");
}

TEST(HeadParser, EveryPrefixOfAValidHeadIsIncomplete) {
    for (const GoodCase& c : GOOD) {
        // Starts at 0, so empty input must also be incomplete, and stops one byte short of the
        // full head.
        for (std::size_t n = 0; n < c.input.size(); ++n) {
            const std::string_view prefix = c.input.substr(0, n);
            EXPECT_EQ(error_of(prefix), "<incomplete>") << "prefix of " << n << " bytes: " << prefix;
        }
    }
}

// The message tells where parsing stopped. A folded line is refused as a header name because it
// starts with a blank, and "HTTP/1.10" as a new line because the version ends after one digit.
TEST(HeadParser, RejectsMalformedHeads) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        // request line
        {"GET  /info HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET /info  HTTP/1.1\r\n\r\n", "invalid token"},
        {" GET /info HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET\r\n\r\n", "invalid token"},
        {"NOSPACES\n\n", "invalid token"},
        {"GET /info\r\n\r\n", "invalid token"},
        {"G(T / HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET /\xC3 HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET /\xC0\xAF HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET /\xED\xA0\x80 HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET /\xF4\x90\x80\x80 HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET /info HTTP/2.0\r\n\r\n", "invalid HTTP version"},
        {"GET /info HTTP/1.2\r\n\r\n", "invalid HTTP version"},
        {"GET /info http/1.1\r\n\r\n", "invalid HTTP version"},
        {"GET /info HTTP/1.1 \r\n\r\n", "invalid new line"},
        {"GET /info HTTP/1.10\r\n\r\n", "invalid new line"},
        {"GET /info HTTP/1.1\rX\n\r\n", "invalid new line"},
        {"\rGET /info HTTP/1.1\r\n\r\n", "invalid new line"},
        // header lines
        {"GET / HTTP/1.1\r\nA : b\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\n: b\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nA(b: c\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nA: b\x7F\r\n\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nA: b\r\n\rX", "invalid new line"},
    };
    for (const auto& [input, error] : cases) EXPECT_EQ(error_of(input), error) << input;
}

// None of these heads has its blank line yet: the error must come with the offending byte, without
// waiting for the rest.
TEST(HeadParser, AnInvalidPrefixFailsBeforeTheHeadEnds) {
    EXPECT_EQ(error_of("GET  "), "invalid token");
    EXPECT_EQ(error_of("GET / HTTP/2"), "invalid HTTP version");
    EXPECT_EQ(error_of("GET / HTTP/1.1\r\nBad Name"), "invalid header name");
    EXPECT_EQ(error_of("GET / HTTP/1.1\r\nA: \x01"), "invalid header value");
}

// Names are numbered from H0, so a block of 64 ends with H63.
std::string header_block(std::size_t count) {
    std::string head = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < count; ++i) head += "H" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
}

TEST(HeadParser, HoldsAtMostMaxHeaders) {
    const std::string block = header_block(MAX_HEADERS);  // outlives the views into it
    const Parsed full = parse(block);
    ASSERT_EQ(full.result.status, ParseStatus::Complete);
    ASSERT_EQ(full.headers.size(), MAX_HEADERS);
    // Ties the test to a limit of 64; this name has to change along with MAX_HEADERS.
    EXPECT_EQ(full.headers.back().first, "H63");
    EXPECT_EQ(error_of(header_block(MAX_HEADERS + 1)), "too many headers");
}

// Each byte swept through one position of the head; the expected verdict is worked out
// from the grammar independently of the parser's tables.
bool is_tchar(int b) {
    // The view made from the literal leaves out its closing NUL, so byte 0 is not found and counts
    // as no token character.
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}
// Tab is included here; the header value sweep, where tab is allowed, makes the exception itself.
bool is_control(int b) { return b < 0x20 || b == 0x7F; }

// Appends the byte as a single char, so a NUL is carried through and the length stays right.
std::string with_byte(std::string_view before, int b, std::string_view after) {
    return std::string(before) + static_cast<char>(b) + std::string(after);
}

TEST(HeadParser, ByteSweepOverMethod) {
    for (int b = 0; b < 256; ++b) {
        const std::string input = with_byte("G", b, "T / HTTP/1.1\r\n\r\n");
        // A space splits the method: "G T / HTTP/1.1" reads as method "G" and target "T", leaving
        // "/ HTTP/1.1" where the version should be.
        const std::string expected = is_tchar(b) ? "<complete>" : b == ' ' ? "invalid HTTP version" : "invalid token";
        EXPECT_EQ(error_of(input), expected) << "byte " << b;
    }
}

TEST(HeadParser, ByteSweepOverTarget) {
    for (int b = 0; b < 256; ++b) {
        const std::string input = with_byte("GET /a", b, "b HTTP/1.1\r\n\r\n");
        std::string expected = "invalid token";  // controls, DEL, and lone bytes 0x80+ (not UTF-8)
        if (b > 0x20 && b < 0x7F) expected = "<complete>";
        // The target ends at "/a", and "b HTTP/1.1" is then read as the version.
        if (b == ' ') expected = "invalid HTTP version";
        EXPECT_EQ(error_of(input), expected) << "byte " << b;
    }
}

TEST(HeadParser, ByteSweepOverHeaderName) {
    for (int b = 0; b < 256; ++b) {
        const std::string input = with_byte("GET / HTTP/1.1\r\nA", b, ": v\r\n\r\n");
        // With a colon the line is "A:: v", which is accepted: the first colon ends the name and
        // the second belongs to the value.
        const std::string expected = is_tchar(b) || b == ':' ? "<complete>" : "invalid header name";
        EXPECT_EQ(error_of(input), expected) << "byte " << b;
    }
}

TEST(HeadParser, ByteSweepOverHeaderValue) {
    for (int b = 0; b < 256; ++b) {
        const std::string input = with_byte("GET / HTTP/1.1\r\nA: x", b, "y\r\n\r\n");
        std::string expected = "<complete>";
        if (b == '\n') expected = "invalid header name";  // the line ends and "y" is a line of its own
        else if (is_control(b) && b != '\t') expected = "invalid header value";
        EXPECT_EQ(error_of(input), expected) << "byte " << b;
        if (expected == "<complete>") {
            // A space or tab between x and y is inside the value, so it must survive the trimming.
            // input is a named string, which keeps the view valid during the comparison.
            EXPECT_EQ(parse(input).headers.at(0).second, with_byte("x", b, "y"));
        }
    }
}

}  // namespace
}  // namespace sockward
