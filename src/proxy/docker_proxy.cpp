#include "proxy/docker_proxy.hpp"

#include "proxy/daemon_answer.hpp"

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

boost::asio::awaitable<IoResult<UpstreamResponse>> DockerProxy::send(UpstreamRequest request,
                                                                     ClientStream* client) const {
    IoResult<UpstreamStream> connected = co_await connector_.connect(co_await boost::asio::this_coro::executor);
    if (!connected) co_return IoError::other(ClientFailure{ClientFailure::Kind::Connect}.text());
    auto answer = std::make_unique<DaemonAnswer>(DaemonConnection(std::move(*connected), std::move(request)), client);
    if (!co_await answer->read_head()) co_return IoError::other(ClientFailure{ClientFailure::Kind::SendRequest}.text());
    co_return UpstreamResponse{answer->status(), answer->take_headers(), answer->declared_length(), std::move(answer)};
}

}  // namespace sockward
