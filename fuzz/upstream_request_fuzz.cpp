// What the daemon receives for an admitted request is exactly one request, as a strict HTTP/1.1
// parser (Beast's) reads it: the admitted method and path, a body of the length the client
// declared, and nothing after it.
//
// Input: a client's request head and body. The request is built as the reader builds it.
#include "allowlist/allowlist.hpp"
#include "head_parser/head_parser.hpp"
#include "proxy/upstream_request.hpp"
#include "server/request_reader.hpp"
#include "wire/request.hpp"
#include "wire/headers.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using namespace sockward;

// What the connection writes for the input's request, after its body; nullopt when the input holds no
// whole head and body. The head is read and the daemon's request built from it as the connection does.
struct Written {
    std::string method;
    std::string path;
    std::string body;
    UpstreamRequest upstream;
};

std::optional<Written> write_request(std::string_view input) {
    std::array<HeaderSlot, MAX_HEADERS> slots;
    const ParseResult parsed = parse_request_head(input, slots);
    if (parsed.status != ParseStatus::Complete) return std::nullopt;
    std::uint64_t content_length = 0;
    for (std::size_t i = 0; i < parsed.head.header_count; ++i)
        if (is_content_length(slots[i].name(input)))
            content_length = parse_content_length(decode_utf8_lossy(slots[i].value(input)));
    const std::string_view after_head = input.substr(parsed.head.head_len);
    if (after_head.size() < content_length) return std::nullopt;

    const TargetUri uri = parse_target_uri(parsed.head.target);
    Written out{std::string(parsed.head.method), std::string(uri->encoded_path()),
                std::string(after_head.substr(0, content_length)), {}};
    if (!is_allowed(out.method, out.path)) return std::nullopt;
    out.upstream = build_upstream_request(
        {parsed.head.method, *uri, input, {slots.data(), parsed.head.header_count}, content_length});
    out.upstream.body = out.body;
    return out;
}

[[noreturn]] void finding(const char* what, std::string_view wire) {
    std::fprintf(stderr, "the daemon would receive %s:\n%.*s\n", what, static_cast<int>(wire.size()), wire.data());
    std::abort();
}

void expect_one_request(std::string_view wire, std::string_view method, std::string_view path, std::string_view body) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    if (ec) finding(("a request Beast rejects (" + ec.message() + ")").c_str(), wire);
    if (!parser.is_done()) finding("an unfinished request", wire);
    if (used != wire.size()) finding("bytes after the request", wire);

    const auto& request = parser.get();
    const std::string_view target = request.target();
    if (request.method_string() != method) finding("another method", wire);
    if (target.substr(0, target.find('?')) != path) finding("another path", wire);
    if (request.body() != body) finding("another body", wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<Written> written = write_request({reinterpret_cast<const char*>(data), size});
    if (!written) return 0;
    expect_one_request(written->upstream.head + written->upstream.body, written->method, written->path, written->body);
    return 0;
}
