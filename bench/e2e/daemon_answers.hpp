// What the benchmark's daemon answers: canned heads and bodies and the choice among them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

constexpr uint64_t BIG_BODY_BYTES = 256ull << 20;
constexpr std::string_view BIG_BODY_PATH = "/containers/big/json";

enum class Route { Info, InfoChunked, BigBody, Stats, NotFound };

// GET /info (behind an optional version prefix) is the ~2 KB answer, chunked when the query holds
// "chunked"; GET /containers/big/json the 256 MiB body; GET /containers/<id>/stats the stream.
Route route_of(std::string_view method, std::string_view target);

// The whole answer for Info, InfoChunked and NotFound; the head alone for BigBody and Stats.
const std::string& answer_of(Route route);

// One chunk of the statistics stream, framing included.
const std::string& stats_chunk();

}  // namespace bench
