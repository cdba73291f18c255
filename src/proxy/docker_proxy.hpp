#pragma once
// Talking to the Docker daemon: a new connection to its socket for every admitted request, the request
// sent on it, and the response made ready for the client, or the 502 when there is none.

#include "proxy/daemon_response.hpp"
#include "proxy/upstream_request.hpp"
#include "wire/io.hpp"
#include "wire/response.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sockward {

// The only transport to the Docker daemon: a fresh Unix-socket connection for every request.
class UnixConnector {
public:
    explicit UnixConnector(std::shared_ptr<const std::string> socket_path);

    // Connects a new non-blocking stream to the socket path on the given executor; never reuses a
    // connection, never retries. A path that cannot form a socket address fails before any connect.
    boost::asio::awaitable<IoResult<DaemonStream>> connect(boost::asio::any_io_executor executor) const;

    const std::string& socket_path() const { return *socket_path_; }

private:
    std::shared_ptr<const std::string> socket_path_;
};

// Why the daemon gave no response, shown as "client error (<kind>)": Connect when its socket cannot
// be reached, SendRequest when the request could not be written or no complete head came back.
struct ClientFailure {
    enum class Kind { Connect, SendRequest };
    Kind kind;
    std::string text() const;
};

class DockerProxy {
public:
    // Dials nothing; the daemon is first contacted when a request is forwarded. Copies are cheap and
    // share the read-only parts; a copy opens no connection.
    explicit DockerProxy(std::string docker_socket);

    // Dials the socket afresh, writes the request and waits for the response head: the response as the
    // client gets it, which owns the connection with its body still on it, or the 502 when there is
    // none, its ClientFailure logged. No pooling, no retries, no timeouts.
    boost::asio::awaitable<OutboundResponse> send(UpstreamRequest request) const;

    const std::string& docker_socket() const { return connector_.socket_path(); }

private:
    UnixConnector connector_;  // the one shared copy of the path: each connection holds a DockerProxy
};

// Takes the daemon's request for one the allowlist admitted; always yields a response: the relayed
// one or the 502.
boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, UpstreamRequest request);

// The same for a request as the client sent it: the daemon's request is written from its head and
// the body read for it before this returns, then forwarded when awaited.
boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, const InboundRequest& request,
                                                 std::string body);

// The daemon's response as the client gets it: its status, its cleaned headers, and its body sized by
// the daemon's length or streamed.
OutboundResponse relay_response(std::unique_ptr<DaemonResponse> response);

}  // namespace sockward
