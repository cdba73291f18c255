// Per-request CPU cost of the hot path that runs before any upstream work: parsing a typical
// client head (re-run over growing prefixes, as the reader does after each read) and the allowlist.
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

// A head that arrives in 16-byte pieces is parsed from its start after every piece.
void parse_head_in_pieces(benchmark::State& state) {
    std::array<sockward::HeaderSlot, sockward::MAX_HEADERS> slots;
    for (auto _ : state) {
        for (std::size_t n = 16; n < TYPICAL_HEAD.size() + 16; n += 16) {
            auto result = sockward::parse_request_head(std::string_view(TYPICAL_HEAD).substr(0, n), slots);
            benchmark::DoNotOptimize(result);
        }
    }
}
BENCHMARK(parse_head_in_pieces);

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
