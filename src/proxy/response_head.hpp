#pragma once
// What of the daemon's response head reaches the client. The head itself is read by
// head_parser/response_head.hpp, its headers left as views into the response's own read buffer.

#include "head_parser/response_head.hpp"

#include <cstdint>

namespace sockward {

// Removes the hop-by-hop headers, and the headers the Connection header lists, with all their values.
void strip_hop_by_hop(ResponseHeaders& headers);

// What of the daemon's headers reaches the client: no hop-by-hop or listed header, no value that is no
// visible text, and no Content-Length, since the writer frames the response itself. True when a
// Content-Length survived the hop-by-hop strip: the response's length is then the one it declared.
bool clean_for_relay(ResponseHeaders& headers);

// The daemon's response head may be large, but not without bound.
inline constexpr std::uint32_t DAEMON_HEAD_LIMIT = 1024 * 1024;

}  // namespace sockward
