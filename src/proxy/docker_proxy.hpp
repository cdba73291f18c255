#pragma once
// The forwarding step: the HTTP/1 client over the Docker socket and the socket's configured path, and
// the exchange of an admitted request with the daemon, whose answer is made ready for the client or
// becomes the 502 when there is none.

#include "proxy/upstream_request.hpp"
#include "unix_connector/unix_connector.hpp"
#include "wire/io_error.hpp"
#include "wire/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sockward {

// A failure of the HTTP client, shown as "client error (<kind>)".
struct ClientFailure {
    enum class Kind { Canceled, ChannelClosed, Connect, UserUnsupportedRequestMethod, UserUnsupportedVersion,
                      UserAbsoluteUriRequired, SendRequest };
    Kind kind;
    std::string text() const;
};

// The daemon's answer once its head has arrived; the body is still on the connection.
struct UpstreamResponse {
    std::uint16_t status = 0;
    std::span<Header> headers;                       // what reaches the client, names in lower case, held by body
    std::optional<std::uint64_t> declared_length;    // the body's, when the daemon framed it by length
    std::unique_ptr<BodyStream> body;                // owns the connection to the daemon
};

class DockerProxy {
public:
    // Dials nothing; the daemon is first contacted when a request is forwarded. Copies are cheap and
    // share the read-only parts; a copy opens no connection.
    explicit DockerProxy(std::string docker_socket);

    // Dials the socket afresh, writes the request and waits for the response head. A failure carries
    // the ClientFailure's text: Connect when the socket cannot be reached, SendRequest when writing
    // fails or no complete head comes back. No pooling, no retries, no timeouts; the body stream owns
    // the connection.
    boost::asio::awaitable<IoResult<UpstreamResponse>> send(UpstreamRequest request) const;

    const std::string& docker_socket() const { return connector_.socket_path(); }

private:
    UnixConnector connector_;  // the one shared copy of the path: each connection holds a DockerProxy
};

// Takes the daemon's request for one the allowlist admitted; always yields a response: the relayed
// answer or the 502. The request is consumed, and borrowed until then: the caller's frame holds it,
// not this one's.
boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, UpstreamRequest&& request);

// The daemon's answer as the client gets it: its status, its cleaned headers, and its body sized by
// the daemon's length or streamed.
OutboundResponse relay_response(UpstreamResponse response);

}  // namespace sockward
