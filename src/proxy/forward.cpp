#include "proxy/forward.hpp"

#include "proxy/own_answers.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace sockward {

boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, UpstreamRequest&& request,
                                                 ClientStream* client) {
    IoResult<UpstreamResponse> outcome = co_await proxy.send(std::move(request), client);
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
