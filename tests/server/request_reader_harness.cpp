#include "request_reader_harness.hpp"

namespace sockward::test {

std::string describe(const IoError& error) {
    switch (error.kind) {
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof: " + error.message;
    case IoErrorKind::InvalidData: return "InvalidData: " + error.message;
    case IoErrorKind::System: return "System " + std::to_string(error.os_errno) + ": " + error.message;
    default: return "Other: " + error.message;
    }
}

std::string describe(const InboundRequest& request, bool keep_alive) {
    std::string text = request.method + " " + std::string(request.uri.buffer()) + " {";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + ";";
    text += "} body=" + request.body;
    return text + (keep_alive ? " keep-alive" : " close");
}

boost::asio::awaitable<std::vector<std::string>> read_requests(ClientStream& stream, ConnectionBuffer& buffer,
                                                               int max) {
    std::vector<std::string> lines;
    for (int i = 0; i < max; ++i) {
        auto head = co_await read_request_head(stream, buffer);
        if (!head) {
            lines.push_back(head.error().kind == IoErrorKind::Closed ? "end" : describe(head.error()));
            break;
        }
        const bool keep_alive = head->keep_alive;
        auto request = co_await read_body(stream, buffer, std::move(*head));
        if (!request) {
            lines.push_back(describe(request.error()));
            break;
        }
        lines.push_back(describe(*request, keep_alive));
    }
    co_return lines;
}

}  // namespace sockward::test
