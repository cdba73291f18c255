/*
 * Builds the head in one pass over the request's headers, dropping those that could change how the
 * daemon frames the body, and ends with a length taken from the body itself.
 */
#include "proxy/upstream_head.hpp"

#include "proxy/header_text.hpp"

#include <string>

namespace sockward {

std::string upstream_request_head(const UpstreamRequest& request) {
    std::string head;
    head.reserve(128 + request.path_and_query.size());
    head.append(request.method).append(" ").append(request.path_and_query).append(" HTTP/1.1\r\n");
    head.append("host: ").append(UPSTREAM_AUTHORITY).append("\r\n");

    bool declares_length = !request.body.empty();
    for (const auto& [name, value] : request.headers) {
        if (equals_ignoring_ascii_case(name, CONTENT_LENGTH)) {
            // The value is ignored: repeated or wrong lengths only set this flag.
            declares_length = true;
            continue;
        }
        // Framing and Host are this writer's alone; a hop-by-hop Transfer-Encoding would reframe the body.
        if (equals_ignoring_ascii_case(name, "host") || is_hop_by_hop(name) || !is_header_name(name) ||
            !is_header_value(value))
            continue;
        for (char c : name) head.push_back(ascii_lower(c));
        head.append(": ").append(value).append("\r\n");
    }
    // A declared length with an empty body still gives "content-length: 0"; with neither, the line
    // is left out.
    if (declares_length) head.append("content-length: ").append(std::to_string(request.body.size())).append("\r\n");
    head.append("\r\n");
    return head;
}

}  // namespace sockward
