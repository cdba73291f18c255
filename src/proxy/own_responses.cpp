#include "proxy/own_responses.hpp"

#include "wire/log.hpp"

#include <string>

namespace sockward {

namespace {

// Shared by every JSON response of every thread. The writer sorts a response's headers in place, which
// never writes to a list of one.
constinit Header JSON_HEADERS[] = {{"Content-Type", "application/json"}};

}  // namespace

OutboundResponse json_response(std::uint16_t status, std::string_view constant_text) {
    return OutboundResponse{status, JSON_HEADERS, FullBody{constant_text}};
}

OutboundResponse too_large_response() { return OutboundResponse{413, {}, EmptyBody{}}; }

OutboundResponse refusal(std::string_view method, std::string_view path) {
    log_stderr("rejected: " + std::string(method) + " " + std::string(path) + " (not on the allowlist)");
    return json_response(403, REJECTION_BODY);
}

OutboundResponse bad_gateway(std::string_view docker_socket, const IoError& failure) {
    log_stderr("proxy error dialing " + std::string(docker_socket) + ": " + failure.text());
    return OutboundResponse{502, {}, EmptyBody{}};
}

}  // namespace sockward
