// Per-request CPU cost of the hot path that runs before any upstream work: parsing a typical
// client head (in one piece, and in pieces parsed again from the start or resumed) and the allowlist.
#include "allowlist/allowlist.hpp"
#include "head_parser/head_parser.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string TYPICAL_HEAD =
    "GET /v1.43/containers/json?all=1&filters=%7B%22status%22%3A%5B%22running%22%5D%7D HTTP/1.1\r\n"
    "Host: api.moby.localhost\r\n"
    "User-Agent: Docker-Client/24.0.7 (linux)\r\n"
    "Accept: application/json\r\n"
    "Accept-Encoding: gzip\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

void parse_whole_head(benchmark::State& state) {
    std::array<sockward::HeaderSlot, sockward::MAX_HEADERS> slots;
    for (auto _ : state) {
        auto result = sockward::parse_request_head(TYPICAL_HEAD, slots);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TYPICAL_HEAD.size()));
}
BENCHMARK(parse_whole_head);

// A 64 KiB head (one long header value), the most the reader takes.
std::string long_head() {
    std::string head = "GET /info HTTP/1.1\r\nX-Long: ";
    head.append(65536 - head.size() - 4, 'v');
    return head + "\r\n\r\n";
}
const std::string LONG_HEAD = long_head();

// Hands parse the bytes of a head that arrives in pieces of step bytes, after each piece.
template <class Parse>
void arrive_in_pieces(std::string_view head, std::size_t step, Parse parse) {
    for (std::size_t n = step; n < head.size() + step; n += step) {
        auto result = parse(head.substr(0, n));
        benchmark::DoNotOptimize(result);
    }
}

// As the reader did before the parser could resume: every piece parses the head from its start.
void parsed_again_from_start(benchmark::State& state, std::string_view head, std::size_t step) {
    std::array<sockward::HeaderSlot, sockward::MAX_HEADERS> slots;
    for (auto _ : state) arrive_in_pieces(head, step, [&](std::string_view bytes) {
        return sockward::parse_request_head(bytes, slots);
    });
}

// One parser per head carries on where the previous piece left it.
void resumed(benchmark::State& state, std::string_view head, std::size_t step) {
    std::array<sockward::HeaderSlot, sockward::MAX_HEADERS> slots;
    for (auto _ : state) {
        sockward::RequestHeadParser parser;
        arrive_in_pieces(head, step, [&](std::string_view bytes) { return parser.parse(bytes, slots); });
    }
}

BENCHMARK_CAPTURE(parsed_again_from_start, typical_head_in_16_byte_pieces, TYPICAL_HEAD, 16);
BENCHMARK_CAPTURE(resumed, typical_head_in_16_byte_pieces, TYPICAL_HEAD, 16);
BENCHMARK_CAPTURE(parsed_again_from_start, head_of_64_KiB_byte_by_byte, LONG_HEAD, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(resumed, head_of_64_KiB_byte_by_byte, LONG_HEAD, 1)->Unit(benchmark::kMillisecond);

void allowlist(benchmark::State& state) {
    const std::string_view paths[] = {"/v1.43/containers/json", "/containers/3f2a9c/stats", "/v1.43/volumes",
                                      "/containers/create", "/v1.43/exec/abc/start"};
    for (auto _ : state) {
        for (auto path : paths) benchmark::DoNotOptimize(sockward::is_allowed("GET", path));
    }
}
BENCHMARK(allowlist);

}  // namespace

BENCHMARK_MAIN();
