#include "proxy/docker_proxy.hpp"

#include "proxy/daemon_body_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <utility>

namespace sockward {

std::string ClientFailure::text() const {
    static constexpr std::array<std::string_view, 7> NAMES{
        "Canceled",     "ChannelClosed", "Connect", "UserUnsupportedRequestMethod", "UserUnsupportedVersion",
        "UserAbsoluteUriRequired", "SendRequest"};
    return "client error (" + std::string(NAMES[static_cast<std::size_t>(kind)]) + ")";
}

DockerProxy::DockerProxy(std::string docker_socket)
    : connector_(std::make_shared<const std::string>(std::move(docker_socket))) {}

boost::asio::awaitable<IoResult<UpstreamResponse>> DockerProxy::send(UpstreamRequest request) const {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto connected = co_await connector_.connect(executor);
    if (!connected) co_return IoError::other(ClientFailure{ClientFailure::Kind::Connect}.text());
    auto response = std::make_unique<DaemonBodyStream>(std::move(*connected));
    const IoResult<void> exchanged = co_await response->exchange(std::move(request.head), std::move(request.body));
    if (!exchanged) co_return IoError::other(ClientFailure{ClientFailure::Kind::SendRequest}.text());
    UpstreamResponse out{response->status(), response->take_headers(), nullptr};
    out.body = std::move(response);
    co_return out;
}

}  // namespace sockward
