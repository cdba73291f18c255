#pragma once
// The request the Docker daemon receives, written from an admitted inbound request.

#include "wire/request.hpp"

#include <boost/url/url.hpp>

#include <array>
#include <string>
#include <string_view>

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

// The bytes the daemon receives: the head, then the body it frames.
struct UpstreamRequest {
    std::string head;  // request line, header lines, blank line
    std::string body;  // moved from the inbound request
};

// Consumes an admitted request: the body is moved, never copied. The head is
// "<method> <path and query> HTTP/1.1", "host: docker", then the client's header lines with
// lower-case names, less the hop-by-hop ones, the client-origin ones, those whose name or value
// could not stand on the wire and every Content-Length; last one "content-length" holding the
// body's size whenever the client sent any Content-Length line or the body is not empty.
UpstreamRequest build_upstream_request(InboundRequest request);

// The path and query the daemon sees in the request line, in origin form.
std::string origin_form(const boost::urls::url& uri);

}  // namespace sockward
