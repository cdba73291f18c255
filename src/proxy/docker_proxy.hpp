#pragma once
// The forwarding context: the HTTP/1 client over the Docker socket and the socket's configured path.
// Copies are cheap and share the read-only parts; a copy opens no connection.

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
    // Dials nothing; the daemon is first contacted when a request is forwarded.
    explicit DockerProxy(std::string docker_socket);

    // Dials the socket afresh, writes the request and waits for the response head. A failure carries
    // the ClientFailure's text: Connect when the socket cannot be reached, SendRequest when writing
    // fails or no complete head comes back. No pooling, no retries, no timeouts; the body stream owns
    // the connection. client: where the rest of a long sized body may go straight, when given.
    boost::asio::awaitable<IoResult<UpstreamResponse>> send(UpstreamRequest request, ClientStream* client = nullptr) const;

    const std::string& docker_socket() const { return connector_.socket_path(); }

private:
    UnixConnector connector_;  // the one shared copy of the path: each connection holds a DockerProxy
};

}  // namespace sockward
