#pragma once
// The request the Docker daemon receives, built from an admitted inbound request.

#include "wire/request.hpp"

#include <boost/url/url.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sockward {

inline constexpr std::array<std::string_view, 9> HOP_BY_HOP_HEADERS{
    "connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",          "transfer-encoding", "upgrade"};

inline constexpr std::array<std::string_view, 5> CLIENT_ORIGIN_HEADERS{
    "forwarded", "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "host"};

// The fixed placeholder host every forwarded request names; never resolved.
inline constexpr std::string_view UPSTREAM_AUTHORITY = "docker";

// Case-insensitive (ASCII only) test against HOP_BY_HOP_HEADERS.
bool is_hop_by_hop(std::string_view name);

struct UpstreamRequest {
    std::string method;
    std::string path_and_query;  // origin form, never empty
    HeaderList headers;          // lower-case names, filtered; at most one content-length, matching body
    std::string body;            // moved from the inbound request
};

// Consumes an admitted request: the body is moved, never copied. Whenever the client sent any
// Content-Length line, the result carries exactly one "content-length" holding body.size().
UpstreamRequest build_upstream_request(InboundRequest request);

// The path and query the daemon sees in the request line, in origin form.
std::string origin_form(const boost::urls::url& uri);

}  // namespace sockward
