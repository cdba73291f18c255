#pragma once
// The forwarding step of an admitted request: the exchange with the daemon, and the daemon's answer
// made ready for the client, or the 502 when there is none.

#include "proxy/docker_proxy.hpp"
#include "wire/response.hpp"

#include <boost/asio/awaitable.hpp>


namespace sockward {

// Takes the daemon's request for one the allowlist admitted; always yields a response: the relayed
// answer or the 502. The request is consumed, and borrowed until then: the caller's frame holds it,
// not this one's.
// client: the connection the answer goes to, where the rest of a long sized body may go straight.
boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, UpstreamRequest&& request,
                                                 ClientStream* client = nullptr);

// The daemon's answer as the client gets it: its status, its cleaned headers, and its body sized by
// the daemon's length or streamed.
OutboundResponse relay_response(UpstreamResponse response);

}  // namespace sockward
