#include "proxy/upstream_request.hpp"

#include "wire/http_chars.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace sockward {
namespace {

bool is_client_origin(std::string_view lower_name) {
    return std::find(CLIENT_ORIGIN_HEADERS.begin(), CLIENT_ORIGIN_HEADERS.end(), lower_name) !=
           CLIENT_ORIGIN_HEADERS.end();
}

}  // namespace

bool is_hop_by_hop(std::string_view name) {
    return std::any_of(HOP_BY_HOP_HEADERS.begin(), HOP_BY_HOP_HEADERS.end(),
                       [&](std::string_view hop) { return equals_ignoring_ascii_case(name, hop); });
}

std::string origin_form(const boost::urls::url& uri) {
    // Authority form ("host:port") names no resource on the daemon.
    if (!uri.has_scheme() && uri.has_authority() && !uri.encoded_authority().empty()) return "/";
    // Absolute form keeps only its path and query: the host and port named there never reach the daemon.
    const std::string_view path = uri.encoded_path();
    std::string target(path.empty() ? std::string_view("/") : path);
    if (uri.has_query()) {
        target += '?';
        target += uri.encoded_query();
    }
    return target;
}

UpstreamRequest build_upstream_request(InboundRequest request) {
    UpstreamRequest out;
    const std::string target = origin_form(request.uri);
    out.head.reserve(128 + target.size());
    out.head.append(request.method).append(" ").append(target).append(" HTTP/1.1\r\n");
    out.head.append("host: ").append(UPSTREAM_AUTHORITY).append(CRLF);

    bool client_declared_length = false;
    for (const auto& [name, value] : request.headers) {
        if (is_hop_by_hop(name) || !is_header_name(name)) continue;
        const std::string lower_name = to_lower_ascii(name);
        // The body was read by the last usable Content-Length line, or is empty when none was
        // usable; any line passed on as written could frame the body differently on the daemon
        // and expose the rest of it as a second request nobody checked.
        if (lower_name == CONTENT_LENGTH) {
            client_declared_length = true;
            continue;
        }
        if (is_client_origin(lower_name) || !is_header_value(value)) continue;
        out.head.append(lower_name).append(": ").append(value).append(CRLF);
    }
    out.body = std::move(request.body);
    if (client_declared_length || !out.body.empty())
        out.head.append("content-length: ").append(std::to_string(out.body.size())).append(CRLF);
    out.head.append(CRLF);
    return out;
}

}  // namespace sockward
