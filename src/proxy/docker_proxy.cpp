/*
 * Carries a request to the daemon and turns what comes back into an OutboundResponse. A send
 * connects, gives the stream and the request to a DaemonResponse, waits for its head, then moves
 * that object into the outgoing body, so the connection lasts as long as the body is held. A
 * failure at either step ends in the same 502 path, which is told only which step it was.
 */
#include "proxy/docker_proxy.hpp"

#include "proxy/own_responses.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

namespace sockward {

UnixConnector::UnixConnector(std::shared_ptr<const std::string> socket_path) : socket_path_(std::move(socket_path)) {}

boost::asio::awaitable<IoResult<DaemonStream>> UnixConnector::connect(boost::asio::any_io_executor executor) const {
    const auto address = unix_address(*socket_path_);
    if (!address) co_return IoError::other("socket path does not fit a Unix socket address");

    // Owns the descriptor once opened, so every early return below closes it.
    DaemonStream stream(executor);
    boost::system::error_code ec;
    stream.open(boost::asio::local::stream_protocol(), ec);
    // Non-blocking before the connect: a daemon whose backlog is full must fail it, not hold a worker.
    if (!ec) stream.native_non_blocking(true, ec);
    if (ec) co_return IoError::from(ec);

    const int fd = stream.native_handle();
    if (::connect(fd, address->get(), address->length) == 0) co_return stream;
    // A full backlog gives EAGAIN on a Unix socket: that is a failure, not a connect in progress.
    if (errno != EINPROGRESS) co_return IoError::system(errno);

    // Writable means only that the connect has ended, not that it succeeded: the result waits in
    // SO_ERROR, 0 for a connection or an errno value such as ECONNREFUSED.
    auto [wait_ec] = co_await stream.async_wait(DaemonStream::wait_write, use_nothrow_awaitable);
    if (wait_ec) co_return IoError::from(wait_ec);
    int pending = 0;
    socklen_t pending_len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_len) != 0) co_return IoError::system(errno);
    if (pending != 0) co_return IoError::system(pending);
    co_return stream;
}

std::string ClientFailure::text() const {
    // Indexed by the value of Kind, so the order must follow its enumerators: SendRequest is 1 and
    // gives "client error (SendRequest)".
    static constexpr std::array<std::string_view, 2> NAMES{"Connect", "SendRequest"};
    return "client error (" + std::string(NAMES[static_cast<std::size_t>(kind)]) + ")";
}

DockerProxy::DockerProxy(std::string docker_socket)
    : connector_(std::make_shared<const std::string>(std::move(docker_socket))) {}

boost::asio::awaitable<OutboundResponse> DockerProxy::send(UpstreamRequest request) const {
    // Connect stands until a stream is in hand; after that only a failed read_head gets past the
    // return, and its own error is not passed on.
    ClientFailure failure{ClientFailure::Kind::Connect};
    if (IoResult<DaemonStream> connected = co_await connector_.connect(co_await boost::asio::this_coro::executor)) {
        auto response = std::make_unique<DaemonResponse>(DaemonConnection(std::move(*connected), std::move(request)));
        if (co_await response->read_head()) co_return relay_response(std::move(response));
        failure.kind = ClientFailure::Kind::SendRequest;
    }
    // Abandoned because the client has gone: nothing failed that anyone will be answered about, and the
    // response made here is never written.
    const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (cancelled != boost::asio::cancellation_type::none) co_return OutboundResponse{502, {}, EmptyBody{}};
    co_return bad_gateway(docker_socket(), IoError::other(failure.text()));
}

boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, UpstreamRequest request) {
    return proxy.send(std::move(request));
}

boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, const InboundRequest& request,
                                                 std::string body) {
    UpstreamRequest daemon_request = build_upstream_request(request);
    daemon_request.body = std::move(body);
    // The awaitable still refers to the proxy, which must outlive it; the request has been moved
    // in.
    return forward(proxy, std::move(daemon_request));
}

OutboundResponse relay_response(std::unique_ptr<DaemonResponse> response) {
    // The headers are a view into the DaemonResponse, which stays where it is on the heap while
    // its unique_ptr moves into the body below.
    OutboundResponse out{response->status(), response->take_headers(), EmptyBody{}};
    if (const std::optional<std::uint64_t> length = response->declared_length())
        out.body = SizedBody{*length, std::move(response)};
    else
        out.body = StreamedBody{std::move(response)};
    return out;
}

}  // namespace sockward
