#pragma once
// The request the Docker daemon receives, written from an admitted inbound request.

#include "head_parser/head_parser.hpp"
#include "wire/headers.hpp"

#include <boost/url/url_view.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sockward {

// The fixed placeholder host every forwarded request names; never resolved.
inline constexpr std::string_view UPSTREAM_AUTHORITY = "docker";

// The bytes the daemon receives: the head, then the body it frames.
struct UpstreamRequest {
    std::string head;  // request line, header lines, blank line
    std::string body;  // exactly the declared length, read after the head is built
};

// An admitted request, borrowed from the bytes it was read from until the daemon's head is built.
struct InboundRequest {
    std::string_view method;
    boost::urls::url_view uri;
    std::string_view bytes;                // what the header slots point into
    std::span<const HeaderSlot> headers;   // as received, values not yet decoded
    std::uint64_t content_length = 0;      // of the body that follows
};

// The daemon's head for an admitted request; the body is left for the caller to read into it. The
// head is "<method> <path and query> HTTP/1.1", "host: docker", then the client's header lines with
// lower-case names and values decoded as UTF-8 with U+FFFD for invalid sequences, less the hop-by-hop
// ones, the client-origin ones, those whose name or value could not stand on the wire and every
// Content-Length; last one "content-length" holding the body's length whenever the client sent any
// Content-Length line or the body is not empty. Measured first, so that it is written in one block.
UpstreamRequest build_upstream_request(const InboundRequest& request);

}  // namespace sockward
