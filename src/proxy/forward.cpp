#include "proxy/forward.hpp"

#include "proxy/own_answers.hpp"
#include "proxy/upstream_request.hpp"
#include "wire/http_chars.hpp"
#include "wire/unicode_text.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sockward {

boost::asio::awaitable<OutboundResponse> forward(const DockerProxy& proxy, InboundRequest request) {
    UpstreamRequest upstream = build_upstream_request(std::move(request));
    IoResult<UpstreamResponse> outcome = co_await proxy.send(std::move(upstream));
    if (!outcome) {
        // Abandoned because the client has gone: nothing failed that anyone will be answered about,
        // and the answer made here is never written.
        const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
        if (cancelled != boost::asio::cancellation_type::none) co_return OutboundResponse{502, {}, EmptyBody{}};
        co_return bad_gateway(proxy.docker_socket(), outcome.error());
    }
    co_return relay_response(std::move(*outcome));
}

void strip_hop_by_hop(HeaderList& headers) {
    // Collected before anything goes: the Connection header's own list is honoured though it is removed.
    // Visible text is ASCII, where the list's white space is only spaces and tabs.
    std::vector<std::string> listed;
    for (const auto& [name, value] : headers) {
        if (!equals_ignoring_ascii_case(name, "connection") || !is_visible_text(value)) continue;
        for_each_list_element(value, [&](std::string_view element) {
            if (is_header_name(element)) listed.push_back(to_lower_ascii(element));
        });
    }

    std::erase_if(headers, [&](const auto& header) {
        return is_hop_by_hop(header.first) ||
               std::any_of(listed.begin(), listed.end(),
                           [&](const std::string& n) { return equals_ignoring_ascii_case(header.first, n); });
    });
}

OutboundResponse relay_response(UpstreamResponse response) {
    HeaderList& headers = response.headers;
    strip_hop_by_hop(headers);

    std::optional<std::uint64_t> declared_length;
    for (const auto& [name, value] : headers) {
        if (!equals_ignoring_ascii_case(name, CONTENT_LENGTH)) continue;
        if (is_visible_text(value)) declared_length = parse_decimal_u64(value);
        break;
    }
    // The writer adds its own framing header; values that are not visible text stay behind.
    std::erase_if(headers, [](const auto& header) {
        return equals_ignoring_ascii_case(header.first, CONTENT_LENGTH) || !is_visible_text(header.second);
    });

    OutboundResponse out{response.status, std::move(headers), EmptyBody{}};
    if (declared_length)
        out.body = SizedBody{*declared_length, std::move(response.body)};
    else
        out.body = StreamedBody{std::move(response.body)};
    return out;
}

}  // namespace sockward
