#include "head_parser/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sockward {
namespace {

// What a body came to: its data, how it ended (Done, Failed or still NeedMore) with Beast's error
// text, and how many bytes the decoder took in all.
struct Decoded {
    std::string data;
    ChunkStatus end = ChunkStatus::NeedMore;
    std::string error;
    std::size_t used = 0;

    bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Decoded& d) {
    return out << "data \"" << d.data << "\" end " << static_cast<int>(d.end) << " error \"" << d.error << "\" used "
               << d.used;
}

// Feeds the pieces in order, as reads would bring them, taking each step's data.
Decoded decode(const std::vector<std::string_view>& pieces) {
    ChunkedDecoder decoder;
    Decoded out;
    for (std::string_view rest : pieces) {
        while (!rest.empty()) {
            const char* const begin = rest.data();
            const ChunkStep step = decoder.next(rest);
            EXPECT_LE(step.used, rest.size());
            rest.remove_prefix(step.used);
            out.used += step.used;
            if (step.status == ChunkStatus::Data) {
                // A view into the bytes given, ending where the step's bytes end.
                EXPECT_FALSE(step.data.empty());
                EXPECT_EQ(step.data.data() + step.data.size(), begin + step.used);
                out.data.append(step.data);
                continue;
            }
            out.end = step.status;
            if (step.status == ChunkStatus::Failed) out.error = decoder.error().message();
            if (step.status != ChunkStatus::NeedMore) return out;
            EXPECT_TRUE(rest.empty()) << "a step that needs more takes every byte";
        }
    }
    return out;
}

struct Case {
    std::string_view body;
    Decoded expected;
};

constexpr auto DONE = ChunkStatus::Done;
constexpr auto FAILED = ChunkStatus::Failed;
constexpr auto MORE = ChunkStatus::NeedMore;

Decoded done(std::string data, std::size_t used) { return {std::move(data), DONE, "", used}; }
Decoded failed(std::string data, std::string error, std::size_t used) { return {std::move(data), FAILED, std::move(error), used}; }
Decoded more(std::string data, std::size_t used) { return {std::move(data), MORE, "", used}; }

// The bodies Beast (1.81 and 1.83) reads and the ones it refuses, with what it yields before refusing.
const std::vector<Case> CASES = {
    // Accepted.
    {"0\r\n\r\n", done("", 5)},
    {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", done("abcde", 20)},
    {"3\r\nabc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", done("abc", 13)},  // what follows is no part of it
    {"A\r\n0123456789\r\n0\r\n\r\n", done("0123456789", 20)},
    {"00000000000000000003\r\nabc\r\n0\r\n\r\n", done("abc", 32)},       // leading zeros never overflow
    {"000\r\n\r\n", done("", 7)},
    {"3;ext\r\nabc\r\n0\r\n\r\n", done("abc", 17)},
    {"3;a=b;c=\"q \\\" \\\\ x\"\r\nabc\r\n0\r\n\r\n", done("abc", 31)},
    {"3 ; a = b ;c\r\nabc\r\n0\r\n\r\n", done("abc", 24)},
    {"3;a=\"\n\x01\"\r\nabc\r\n0\r\n\r\n", done("abc", 20)},                // any byte inside quotes
    {"0;last=1\r\n\r\n", done("", 12)},
    {"0\r\nX-Sum: 9\r\nX-Other:\r\n\r\n", done("", 25)},
    {"0\r\nX-Fold: a\r\n  b\r\n\r\n", done("", 21)},
    {"0\r\nConnection: close, x\r\n\r\n", done("", 27)},
    {"0\r\nUpgrade: anything at all\r\n\r\n", done("", 31)},
    {"0\r\nX: caf\xC3\xA9\t\r\n\r\n", done("", 16)},
    // Refused by the size line.
    {"\r\n", failed("", "bad chunk", 2)},
    {"g\r\n", failed("", "bad chunk", 3)},
    {"-1\r\n", failed("", "bad chunk", 4)},
    {"10000000000000000\r\n", failed("", "bad chunk", 19)},                // 2^64
    {"FFFFFFFFFFFFFFFF\r\n", more("", 18)},                               // 2^64 - 1: data is awaited
    {"3\rabc", failed("", "bad line ending", 3)},
    {"3\n\r\nabc", failed("", "bad chunk extension", 4)},
    {"3x\r\nabc", failed("", "bad chunk extension", 4)},
    {"g;\r\rx", failed("", "bad line ending", 4)},                        // the line end is judged first
    {"3;a=\"\\\r x\"\r\nabc", failed("", "bad line ending", 8)},            // even inside quotes
    {"3 \r\nabc", failed("", "bad chunk extension", 4)},
    {"3;\r\nabc", failed("", "bad chunk extension", 4)},
    {"3;a \r\nabc", failed("", "bad chunk extension", 6)},
    {"3;a=\r\nabc", failed("", "bad chunk extension", 6)},
    {"3;a=b c\r\nabc", failed("", "bad chunk extension", 9)},
    // A quoted value that runs past its line is read on, as Beast does, until that reading stops.
    {"3;a=\"b\r\nabc", more("", 11)},
    {"3;a=\"b\r\nabc\"x", failed("", "bad chunk extension", 13)},
    {"3;a=\"\\\r\n\"\"x", failed("", "bad chunk extension", 10)},
    {"0;a=\"b\r\n\r\n", more("", 10)},
    {"0;a=\"b\r\n\r\n\"x", failed("", "bad chunk extension", 12)},
    {"0;a=\"b\r\nX\" y\r\n\r\n", failed("", "bad chunk extension", 16)},
    {"0;a=\"b\r\nX\" y\r\n", more("", 14)},
    {"3;a=\"b\"c\r\nabc", failed("", "bad chunk extension", 10)},
    {"3;a=@\r\nabc", failed("", "bad chunk extension", 7)},
    // Refused after data, once the two bytes after where the CR LF should be have come.
    {"3\r\nabcX\r\n0\r\n\r\n", failed("abc", "bad chunk", 10)},
    {"3\r\nabc\rX\r\n\r\n", failed("abc", "bad chunk", 10)},
    {"3\r\nabc\n\r\n\r\n", failed("abc", "bad chunk", 10)},
    {"3\r\nabcX\r\n", more("abc", 9)},
    {"3\r\nabc\rX", more("abc", 8)},
    // The last chunk's faults show once its trailers end, and not before.
    {"0x\r\n\r\n", failed("", "bad chunk extension", 6)},
    {"0x\r\nX: 1\r\n", more("", 10)},
    {"0;a \r\nX\r\n\r\n", failed("", "bad chunk extension", 11)},
    {"0\r\nNo colon\r\n\r\n", failed("", "bad field", 15)},
    {"0\r\n : x\r\n\r\n", failed("", "bad field", 11)},
    {"0\r\n: x\r\n\r\n", failed("", "bad field", 10)},
    {"0\r\nX: a\x01\r\n\r\n", failed("", "bad value", 12)},
    {"0\r\nX: a\x7F\r\n\r\n", failed("", "bad value", 12)},
    {"0\r\nX: a\nb\r\n\r\n", failed("", "bad value", 13)},
    {"0\r\nX: a\rb\r\n\r\n", failed("", "bad line ending", 13)},
    {"0\r\nX: a\r\n\rb\r\n\r\n", failed("", "bad line ending", 15)},
    {"0\r\nContent-Length: 3\r\n\r\n", failed("", "bad Content-Length", 24)},
    {"0\r\ntransfer-ENCODING: chunked\r\n\r\n", failed("", "bad Transfer-Encoding", 33)},
    {"0\r\nConnection: a b\r\n\r\n", failed("", "bad value", 22)},
    {"0\r\nProxy-Connection: a;b\r\n\r\n", failed("", "bad value", 28)},
    {"0\r\nConnection: a\r\n b\r\n\r\n", failed("", "bad value", 24)},   // folded: "a b"
    {"0\r\nConnection: a,\r\n b\r\n\r\n", done("", 25)},
    {"0\r\nX-Content-Length: 3\r\nConnectionX: a b\r\n\r\n", done("", 44)},
    {"0\r\nX: 1\r\nNo colon\r\nX: 2\r\n", more("", 25)},                 // held until the blank line
};

TEST(ChunkedDecoder, ReadsWhatBeastReadsAndRefusesWhatItRefuses) {
    for (const Case& c : CASES) EXPECT_EQ(decode({c.body}), c.expected) << c.body;
}

// A read may end anywhere: two pieces split at every point, and one byte at a time, decode as the
// whole does.
TEST(ChunkedDecoder, EverySplitDecodesAsTheWhole) {
    for (const Case& c : CASES) {
        for (std::size_t at = 1; at < c.body.size(); ++at)
            EXPECT_EQ(decode({c.body.substr(0, at), c.body.substr(at)}), c.expected) << c.body << " split at " << at;
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < c.body.size(); ++i) bytes.push_back(c.body.substr(i, 1));
        EXPECT_EQ(decode(bytes), c.expected) << c.body << " byte by byte";
    }
}

// Until its last byte, an accepted body is neither done nor refused, and has yielded no more data
// than its prefix holds.
TEST(ChunkedDecoder, EveryPrefixOfAnAcceptedBodyNeedsMore) {
    for (const Case& c : CASES) {
        if (c.expected.end != DONE) continue;
        for (std::size_t size = 0; size < c.expected.used; ++size) {
            const Decoded prefix = decode({c.body.substr(0, size)});
            EXPECT_EQ(prefix.end, MORE) << c.body << " cut at " << size;
            EXPECT_TRUE(c.expected.data.starts_with(prefix.data)) << c.body << " cut at " << size;
        }
    }
}

// Beast joins a folded trailer value in a buffer of 4096 bytes: longer is over its header limit,
// and only a value that is really folded is joined.
TEST(ChunkedDecoder, AFoldedTrailerValueLongerThanBeastJoinsIsRefused) {
    const std::string half(2047, 'a');
    const std::string fits = "0\r\nX: " + half + "\r\n " + std::string(2048, 'b') + "\r\n\r\n";
    const std::string over = "0\r\nX: " + half + "\r\n " + std::string(2049, 'b') + "\r\n\r\n";
    const std::string first_over = "0\r\nX: " + std::string(4097, 'a') + "\r\n b\r\n\r\n";
    const std::string unfolded = "0\r\nX: " + std::string(5000, 'a') + "\r\n\r\n";
    const std::string empty_then_long = "0\r\nX:\r\n " + std::string(5000, 'a') + "\r\n\r\n";
    EXPECT_EQ(decode({fits}), done("", fits.size()));
    EXPECT_EQ(decode({over}), failed("", "header limit exceeded", over.size()));
    EXPECT_EQ(decode({first_over}), failed("", "header limit exceeded", first_over.size()));
    EXPECT_EQ(decode({unfolded}), done("", unfolded.size()));
    EXPECT_EQ(decode({empty_then_long}), done("", empty_then_long.size()));
}

TEST(ChunkedDecoder, ALargeChunkComesOutInThePiecesItArrivesIn) {
    const std::string body = "10000\r\n" + std::string(0x10000, 'x') + "\r\n0\r\n\r\n";
    ChunkedDecoder decoder;
    std::size_t at = 0;
    std::size_t data = 0;
    for (std::size_t piece : {100u, 4096u, 70000u}) {
        std::string_view rest = std::string_view(body).substr(at, piece);
        while (!rest.empty()) {
            const ChunkStep step = decoder.next(rest);
            rest.remove_prefix(step.used);
            at += step.used;
            if (step.status == ChunkStatus::Data) data += step.data.size();
        }
    }
    EXPECT_EQ(data, 0x10000u);
    EXPECT_TRUE(decoder.done());
    EXPECT_EQ(at, body.size());
}

}  // namespace
}  // namespace sockward
