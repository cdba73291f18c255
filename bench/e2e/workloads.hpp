// The load generator's workloads. Each drives the target, prints its figures with report() and
// returns the process exit status: 0, or 1 when an answer was wrong or a connection failed.
#pragma once

#include "options.hpp"

#include <string_view>

namespace bench {

// Requests the workloads send.
constexpr std::string_view INFO_REQUEST = "GET /v1.41/info HTTP/1.1\r\nHost: docker\r\nUser-Agent: sockward-bench\r\n\r\n";
constexpr std::string_view INFO_CHUNKED_REQUEST =
    "GET /v1.41/info?chunked=1 HTTP/1.1\r\nHost: docker\r\nUser-Agent: sockward-bench\r\n\r\n";
constexpr std::string_view BIG_BODY_REQUEST = "GET /containers/big/json HTTP/1.1\r\nHost: docker\r\n\r\n";
constexpr std::string_view STATS_REQUEST = "GET /v1.41/containers/4b5f1f7bd4d3/stats HTTP/1.1\r\nHost: docker\r\n\r\n";

int keep_alive_load(const Target& target, const Options& options);  // a) and b)
int big_body(const Target& target, const Options& options);         // c)
int open_streams(const Target& target, const Options& options);     // d)
int idle_connections(const Target& target, const Options& options); // e)
int latency(const Target& target, const Options& options);          // f)
int slow_head(const Target& target, const Options& options);        // g)
int refused_bodies(const Target& target, const Options& options);   // h)
int soak_mix(const Target& target, const Options& options);
int soak_concurrent(const Target& target, const Options& options);

}  // namespace bench
