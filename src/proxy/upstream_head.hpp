#pragma once
// The request line and header section written to the daemon ahead of the body.

#include "proxy/upstream_request.hpp"

#include <string>

namespace sockward {

// "<method> <path and query> HTTP/1.1", "host: docker", the request's headers, then the framing:
// one "content-length" with the body's size whenever the request declares a length or has a body.
// The host, any content-length and any hop-by-hop header in the list are never written, so the
// daemon frames exactly the body that follows; names go out in lower case.
// Expects a token method and an origin-form target (build_upstream_request gives both).
std::string upstream_request_head(const UpstreamRequest& request);

}  // namespace sockward
