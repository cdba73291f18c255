// A head fed in pieces to one RequestHeadParser gives, after every piece, what one call over the
// bytes so far gives: the same status, error, length, views and headers, at the same byte.
#include "head_parser/head_parser.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace sockward {
namespace {

using Slots = std::array<HeaderSlot, MAX_HEADERS>;

// Everything a result says, copied out of the buffer it points into.
struct Outcome {
    ParseStatus status;
    std::string error;
    std::size_t head_len;
    std::string method;
    std::string target;
    int minor_version;
    std::vector<std::pair<std::string, std::string>> headers;
    bool views_inside_buffer = true;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "status " << static_cast<int>(o.status) << " error '" << o.error << "' head_len " << o.head_len
        << " method '" << o.method << "' target '" << o.target << "' minor " << o.minor_version;
    for (const auto& [name, value] : o.headers) out << " [" << name << ": " << value << "]";
    return out << (o.views_inside_buffer ? "" : " VIEWS OUTSIDE THE BUFFER");
}

bool inside(std::string_view view, std::string_view buffer) {
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const auto at = reinterpret_cast<std::uintptr_t>(view.data());
    return at >= begin && at + view.size() <= begin + buffer.size();
}

Outcome outcome_of(const ParseResult& r, const Slots& slots, std::string_view buffer) {
    Outcome o{r.status, std::string(r.error), r.head.head_len, std::string(r.head.method),
              std::string(r.head.target), r.head.minor_version, {}};
    if (r.status != ParseStatus::Complete) return o;
    o.views_inside_buffer = inside(r.head.method, buffer) && inside(r.head.target, buffer);
    for (std::size_t i = 0; i < r.head.header_count; ++i)
        o.headers.emplace_back(slots[i].name(buffer), slots[i].value(buffer));
    return o;
}

// What one call gives over each prefix of input, indexed by the prefix's length.
std::vector<Outcome> one_call_outcomes(std::string_view input) {
    std::vector<Outcome> outcomes;
    for (std::size_t n = 0; n <= input.size(); ++n) {
        const std::string prefix(input.substr(0, n));
        Slots slots{};
        outcomes.push_back(outcome_of(parse_request_head(prefix, slots), slots, prefix));
    }
    return outcomes;
}

// Hands the parser each piece in a buffer of its own, and the slots filled so far in an array of
// their own, each allocated while the previous one still exists, so it never sees the same
// address twice.
class MovingFeed {
public:
    Outcome feed(std::string_view bytes) {
        buffer_ = std::make_unique<std::string>(bytes);
        slots_ = std::make_unique<Slots>(*slots_);
        return outcome_of(parser_.parse(*buffer_, *slots_), *slots_, *buffer_);
    }

private:
    RequestHeadParser parser_;
    std::unique_ptr<std::string> buffer_;
    std::unique_ptr<Slots> slots_ = std::make_unique<Slots>();
};

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

std::string headers(std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) lines += "H" + std::to_string(i) + ":  v" + std::to_string(i) + " \r\n";
    return lines;
}

// Every byte value at each kind of position in a head: before and after are the bytes around it.
const std::vector<std::pair<std::string, std::string>> BYTE_POSITIONS = {
    {"", "GET / HTTP/1.1\r\n\r\n"},                           // the head's first byte
    {"\r", "\nGET / HTTP/1.1\r\n\r\n"},                       // after the CR of an empty line before it
    {"G", "T / HTTP/1.1\r\n\r\n"},                            // method
    {"GET ", "/ HTTP/1.1\r\n\r\n"},                           // the target's first byte
    {"GET /a", "b HTTP/1.1\r\n\r\n"},                         // target
    {"GET /\xC3", " HTTP/1.1\r\n\r\n"},                       // inside a UTF-8 sequence of the target
    {"GET / ", "HTTP/1.1\r\n\r\n"},                           // the version's first byte
    {"GET / HTT", "/1.1\r\n\r\n"},                            // version
    {"GET / HTTP/1.", "\r\n\r\n"},                            // minor version
    {"GET / HTTP/1.1", "\n\r\n"},                             // where the request line ends
    {"GET / HTTP/1.1\r", "\r\n"},                             // after its CR
    {"GET / HTTP/1.1\r\n", "A: v\r\n\r\n"},                   // a header line's first byte
    {"GET / HTTP/1.1\r\nAb", ": v\r\n\r\n"},                  // header name
    {"GET / HTTP/1.1\r\nA:", "v\r\n\r\n"},                    // after the colon
    {"GET / HTTP/1.1\r\nA: x", "y\r\n\r\n"},                  // header value
    {"GET / HTTP/1.1\r\nA: x ", "\r\n\r\n"},                  // where the value ends
    {"GET / HTTP/1.1\r\nA: x\r", "\r\n"},                     // after the value's CR
    {"GET / HTTP/1.1\r\nA: x\r\n\r", "GET"},                  // after the final CR
    {"GET / HTTP/1.1\r\n" + headers(MAX_HEADERS), "\r\n"},   // a line after the last slot
};

std::vector<std::string> heads() {
    std::vector<std::string> all = {
        "GET /info HTTP/1.1\r\n\r\n",
        "\r\n\n\r\nGET /v1.41/containers/json?all=1 HTTP/1.0\n\r\n",
        "GET /caf\xC3\xA9/\xF0\x9F\x90\xB3 HTTP/1.1\r\nA: \t x \t y\t \r\nB:\r\nC:   \nD: \xFF\x80\r\n\r\npipelined",
        "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
        "GET /\xED\xA0\x80 HTTP/1.1\r\n\r\n",
        "GET /\xF4\x90\x80\x80 HTTP/1.1\r\n\r\n",
        "GET /info HTTP/1.10\r\n\r\n",
        "GET /info  HTTP/1.1\r\n\r\n",
        // long parts, and the slot limit
        "GET /" + repeat("a\xC3\xA9", 400) + " HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nLong: " + repeat("v \t", 400) + "\r\n\r\n",
        "GET / HTTP/1.1\r\nBlank: " + repeat(" ", 1200) + "\r\n\r\n",
        "GET / HTTP/1.1\r\n" + repeat("N", 1200) + ": v\r\n\r\n",
        "GET / HTTP/1.1\r\n" + headers(MAX_HEADERS) + "\r\n",
        "GET / HTTP/1.1\n" + headers(MAX_HEADERS) + "\n",
        "GET / HTTP/1.1\r\n" + headers(MAX_HEADERS + 1) + "\r\n",
    };
    for (const auto& [before, after] : BYTE_POSITIONS)
        for (int b = 0; b < 256; ++b) all.push_back(before + static_cast<char>(b) + after);
    return all;
}

TEST(ResumableHeadParser, OneByteAtATimeAgreesWithOneCallAtEveryLength) {
    for (const std::string& input : heads()) {
        SCOPED_TRACE(testing::PrintToString(input.substr(0, 120)));
        const std::vector<Outcome> expected = one_call_outcomes(input);
        MovingFeed feed;
        for (std::size_t n = 0; n <= input.size(); ++n)
            ASSERT_EQ(feed.feed(std::string_view(input).substr(0, n)), expected[n]) << "after " << n << " bytes";
    }
}

TEST(ResumableHeadParser, TwoPiecesAgreeWithOneCallForEverySplit) {
    for (const std::string& input : heads()) {
        SCOPED_TRACE(testing::PrintToString(input.substr(0, 120)));
        const std::vector<Outcome> expected = one_call_outcomes(input);
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            MovingFeed feed;
            ASSERT_EQ(feed.feed(std::string_view(input).substr(0, cut)), expected[cut]) << "first " << cut << " bytes";
            ASSERT_EQ(feed.feed(input), expected.back()) << "then the rest after " << cut << " bytes";
        }
    }
}

// The reader's buffer, a string that grows in place, with the slots staying in one array or
// copied from one array to the other between calls (as into a coroutine's frame).
TEST(ResumableHeadParser, AGrowingBufferInPlaceWithOneOrTwoSlotArrays) {
    const std::string input = "GET /a HTTP/1.1\r\nHost: h\r\nX-Y: \t z \r\n\r\n";
    for (std::size_t arrays : {1, 2}) {
        std::string buffer;
        buffer.reserve(input.size());
        Slots slots[2]{};
        RequestHeadParser parser;
        ParseResult result;
        for (std::size_t n = 0; n < input.size(); ++n) {
            buffer.push_back(input[n]);
            if (n > 0) slots[n % arrays] = slots[(n - 1) % arrays];
            result = parser.parse(buffer, slots[n % arrays]);
        }
        ASSERT_EQ(result.status, ParseStatus::Complete);
        EXPECT_EQ(outcome_of(result, slots[(input.size() - 1) % arrays], buffer), one_call_outcomes(input).back())
            << arrays << " arrays";
    }
}

TEST(ResumableHeadParser, ABufferShorterThanTheBytesJudgedStartsANewHead) {
    Slots slots{};
    RequestHeadParser parser;
    ASSERT_EQ(parser.parse("GET /first HTTP/1.1\r\nX: y", slots).status, ParseStatus::Incomplete);
    const std::string next = "GET /b HTTP/1.1\r\n\r\n";
    const ParseResult result = parser.parse(next, slots);
    ASSERT_EQ(result.status, ParseStatus::Complete);
    EXPECT_EQ(result.head.target, "/b");
    EXPECT_EQ(result.head.header_count, 0u);
}

// Parsing again from the start after every byte takes about 2 * 10^9 steps for these heads. A
// parser that resumes never looks back at bytes it has judged, so spoiling them between calls
// changes nothing; one that starts over meets the spoilt first byte. (The cost itself is measured
// by bench_parse, not here.)
TEST(ResumableHeadParser, ALongPartArrivingOneByteAtATimeIsNotScannedAgain) {
    const std::vector<std::string> inputs = {
        "GET / HTTP/1.1\r\nLong: " + repeat("v", 60 * 1024) + "\r\n\r\n",
        "GET /" + repeat("t", 60 * 1024) + " HTTP/1.1\r\n\r\n",
    };
    constexpr std::size_t LOOK_BACK = 4;  // a line end may still be decided by the bytes before
    for (const std::string& input : inputs) {
        std::string buffer;
        Slots slots{};
        RequestHeadParser parser;
        ParseResult result;
        for (char c : input) {
            if (buffer.size() > LOOK_BACK) buffer[buffer.size() - LOOK_BACK - 1] = '\x01';
            buffer.push_back(c);
            result = parser.parse(buffer, slots);
        }
        EXPECT_EQ(result.status, ParseStatus::Complete);
        EXPECT_EQ(result.head.head_len, input.size());
    }
}

}  // namespace
}  // namespace sockward
