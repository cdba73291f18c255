/*
 * Turns what the request reader yields into strings, so a test can compare a whole connection with
 * a list of lines. read_requests alternates head and body reads over one stream and one shared
 * buffer, formatting heads and errors through describe. A failed read adds its line and ends the
 * loop.
 */
#include "request_reader_harness.hpp"

#include "wire/headers.hpp"


namespace sockward::test {

std::string describe(const IoError& error) {
    switch (error.kind) {
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof: " + error.message;
    case IoErrorKind::InvalidData: return "InvalidData: " + error.message;
    case IoErrorKind::System: return "System " + std::to_string(error.os_errno) + ": " + error.message;
    default: return "Other: " + error.message;
    }
}

std::string describe(const RequestHead& head) {
    // A target that parse_target_uri refuses shows up as "/", not as received.
    std::string text = std::string(head.method) + " " + std::string(parse_target_uri(head.target)->buffer()) + " {";
    for (const HeaderSlot& slot : head.headers)
        text += std::string(slot.name(head.bytes)) + ": " + decode_utf8_lossy(slot.value(head.bytes)) + ";";
    return text + "}";
}

boost::asio::awaitable<std::vector<std::string>> read_requests(ClientStream& stream, ConnectionBuffer& buffer,
                                                               int max) {
    std::vector<std::string> lines;
    HeaderLines header_lines;
    for (int i = 0; i < max; ++i) {
        auto head = co_await read_request_head(stream, buffer, header_lines);
        if (!head) {
            // Closed is a clean end only between requests; from a body read it would print as
            // "Other: ".
            lines.push_back(head.error().kind == IoErrorKind::Closed ? "end" : describe(head.error()));
            break;
        }
        const std::string described = describe(*head);
        const bool keep_alive = head->keep_alive;
        auto body = co_await read_body(stream, buffer, *head);
        if (!body) {
            lines.push_back(describe(body.error()));
            break;
        }
        // "close" does not stop the loop, so the next head read still reports how the stream
        // ended.
        lines.push_back(described + " body=" + *body + (keep_alive ? " keep-alive" : " close"));
    }
    co_return lines;
}

}  // namespace sockward::test
