#pragma once
// The forwarding step: allowlist, upstream exchange, and the response that goes back to the client.

#include "proxy/docker_proxy.hpp"
#include "wire/request.hpp"
#include "wire/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace sockward {

// One array for the whole program, so every refusal refers to the same bytes.
inline constexpr char REJECTION_TEXT[] = "{\"error\":\"this Docker API verb is not on tovin-sockward's allowlist\"}\n";
inline constexpr std::string_view REJECTION_BODY{REJECTION_TEXT, sizeof REJECTION_TEXT - 1};

// Whether the allowlist lets the request through to the daemon: its method and its encoded path,
// never decoded segments, since what is checked is what the daemon receives.
bool is_admitted(const InboundRequest& request);

// Always yields a response: the relayed answer, the 403 refusal or the 502 failure.
boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, InboundRequest request);

OutboundResponse json_response(std::uint16_t status, std::string_view constant_text);

void strip_hop_by_hop(HeaderList& headers);

OutboundResponse relay_response(UpstreamResponse response);

}  // namespace sockward
