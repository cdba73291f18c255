#pragma once
// Every response the service writes itself: the 413 for a body over the limit (logged nowhere), and
// the 403 refusal and the 502 when the daemon could not be asked, each with its log line.

#include "wire/io.hpp"
#include "wire/response.hpp"

#include <cstdint>
#include <string_view>

namespace sockward {

// One array for the whole program, so every refusal refers to the same bytes.
inline constexpr char REJECTION_TEXT[] = "{\"error\":\"this Docker API verb is not on tovin-sockward's allowlist\"}\n";
inline constexpr std::string_view REJECTION_BODY{REJECTION_TEXT, sizeof REJECTION_TEXT - 1};

OutboundResponse json_response(std::uint16_t status, std::string_view constant_text);

// A declared body over the limit: no headers, an empty body, nothing logged.
OutboundResponse too_large_response();

// Logs "rejected: <method> <path> (not on the allowlist)" and makes the 403 with REJECTION_BODY. The
// path is the encoded one the allowlist judged, without the query.
OutboundResponse refusal(std::string_view method, std::string_view path);

// Logs "proxy error dialing <socket>: <failure>" and makes the bare 502.
OutboundResponse bad_gateway(std::string_view docker_socket, const IoError& failure);

}  // namespace sockward
