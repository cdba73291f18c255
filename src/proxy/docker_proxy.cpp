#include "proxy/docker_proxy.hpp"

#include "proxy/daemon_answer.hpp"
#include "proxy/own_answers.hpp"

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
    IoResult<UpstreamStream> connected = co_await connector_.connect(co_await boost::asio::this_coro::executor);
    if (!connected) co_return IoError::other(ClientFailure{ClientFailure::Kind::Connect}.text());
    auto answer = std::make_unique<DaemonAnswer>(DaemonConnection(std::move(*connected), std::move(request)));
    if (!co_await answer->read_head()) co_return IoError::other(ClientFailure{ClientFailure::Kind::SendRequest}.text());
    co_return UpstreamResponse{answer->status(), answer->take_headers(), answer->declared_length(), std::move(answer)};
}

boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, UpstreamRequest&& request) {
    IoResult<UpstreamResponse> outcome = co_await proxy.send(std::move(request));
    if (!outcome) {
        // Abandoned because the client has gone: nothing failed that anyone will be answered about,
        // and the answer made here is never written.
        const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
        if (cancelled != boost::asio::cancellation_type::none) co_return OutboundResponse{502, {}, EmptyBody{}};
        co_return bad_gateway(proxy.docker_socket(), outcome.error());
    }
    co_return relay_response(std::move(*outcome));
}

OutboundResponse relay_response(UpstreamResponse response) {
    OutboundResponse out{response.status, response.headers, EmptyBody{}};
    if (response.declared_length)
        out.body = SizedBody{*response.declared_length, std::move(response.body)};
    else
        out.body = StreamedBody{std::move(response.body)};
    return out;
}

}  // namespace sockward
