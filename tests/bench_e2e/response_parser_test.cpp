// The load generator counts answers with this parser: a miscounted or missed response would make
// every benchmark figure wrong, so each framing is fed whole and one byte at a time.
#include "e2e/response_parser.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace bench {
namespace {

struct Case {
    const char* name;
    std::string input;
    bool end_of_stream;                           // the peer closes after the input
    std::vector<std::pair<int, uint64_t>> answers;  // (status, body bytes) of each complete response
    bool fails;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Outcome {
    std::vector<std::pair<int, uint64_t>> answers;
    bool failed = false;
};

// Runs a fresh parser over the input in pieces of the given size, the last one shorter if need be,
// until it ends or the parser fails. piece may be 0 only for an empty input, or the loop would not
// advance.
Outcome parse_in_pieces(const Case& c, size_t piece) {
    Outcome outcome;
    ResponseParser parser;
    // The status and byte count are read before next() moves the parser on to the following
    // response.
    auto take_done = [&] {
        if (!parser.done()) return;
        outcome.answers.emplace_back(parser.status(), parser.body_bytes());
        parser.next();
    };
    for (size_t at = 0; at < c.input.size() && !parser.failed(); at += piece) {
        std::string_view bytes = std::string_view(c.input).substr(at, piece);
        while (!bytes.empty() && !parser.failed()) {
            // feed returns how many bytes it took, and the rest goes round again. In
            // pipelined_refusal_then_chunked both responses can lie in one piece, so the 403 is
            // recorded before the bytes after it are fed.
            bytes.remove_prefix(parser.feed(bytes));
            take_done();
        }
    }
    // With no length given, as in until_close, the close is what completes the body of 3 bytes. In
    // closed_between_answers it must add neither a second answer nor a failure.
    if (c.end_of_stream && !parser.failed()) {
        parser.end_of_stream();
        take_done();
    }
    outcome.failed = parser.failed();
    return outcome;
}

class ResponseParserTest : public testing::TestWithParam<Case> {};

TEST_P(ResponseParserTest, SameAnswersWholeAndOneByteAtATime) {
    const Case& c = GetParam();
    for (size_t piece : {c.input.size(), size_t{1}}) {
        Outcome outcome = parse_in_pieces(c, piece);
        EXPECT_EQ(outcome.answers, c.answers) << "pieces of " << piece;
        EXPECT_EQ(outcome.failed, c.fails) << "pieces of " << piece;
    }
}

const std::string CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Body bytes are the data alone: chunk sizes 3 and hex 10 give 3 + 16 = 19, with size lines,
// extension and trailer left out.
INSTANTIATE_TEST_SUITE_P(Framings, ResponseParserTest, testing::Values(
    Case{"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, {{200, 5}}, false},
    Case{"name_in_any_case", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 3\r\n\r\nabc", false, {{200, 3}}, false},
    Case{"empty_413", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n", false, {{413, 0}}, false},
    Case{"chunked_with_extension_and_trailer",
         CHUNKED_HEAD + "3;x=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-T: 1\r\n\r\n", false, {{200, 19}}, false},
    Case{"pipelined_refusal_then_chunked",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\n{}" + CHUNKED_HEAD + "2\r\nab\r\n0\r\n\r\n", false,
         {{403, 2}, {200, 2}}, false},
    Case{"until_close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabc", true, {{200, 3}}, false},
    Case{"closed_between_answers", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", true, {{200, 1}}, false}));

// None of these may yield an answer: closed_mid_body brings 3 of its 10 bytes, and in
// chunk_longer_than_its_size the c stands where the line end after 2 bytes should be.
INSTANTIATE_TEST_SUITE_P(Broken, ResponseParserTest, testing::Values(
    Case{"not_http", "HTTX/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, {}, true},
    Case{"closed_mid_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, {}, true},
    Case{"closed_mid_head", "HTTP/1.1 200 OK\r\nContent-Len", true, {}, true},
    Case{"chunk_longer_than_its_size", CHUNKED_HEAD + "2\r\nabc\r\n0\r\n\r\n", false, {}, true},
    Case{"chunk_size_not_hex", CHUNKED_HEAD + "zz\r\nab\r\n0\r\n\r\n", false, {}, true}));

}  // namespace
}  // namespace bench
