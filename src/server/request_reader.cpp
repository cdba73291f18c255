#include "server/request_reader.hpp"

#include "head_parser/head_parser.hpp"
#include "server/head_fields.hpp"
#include "server/target_uri.hpp"
#include "server/unicode_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace sockward {

namespace {

using boost::asio::as_tuple;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

// One read of at most max_bytes appended to the end of into; yields 0 when the stream has ended.
awaitable<IoResult<std::size_t>> read_chunk(ClientStream& stream, std::string& into, std::size_t max_bytes) {
    const std::size_t old_size = into.size();
    into.resize(old_size + max_bytes);
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(into.data() + old_size, max_bytes),
                                                   as_tuple(use_awaitable));
    into.resize(old_size + n);
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) co_return IoError::from(ec);
    co_return n;
}

RequestHead build_request_head(const ParsedHead& parsed, const std::array<HeaderSlot, MAX_HEADERS>& slots) {
    RequestHead head;
    head.method.assign(parsed.method);
    head.target.assign(parsed.target);
    head.head_len = parsed.head_len;
    head.headers.reserve(parsed.header_count);

    ConnectionTokens connection;
    for (std::size_t i = 0; i < parsed.header_count; ++i) {
        std::string value = decode_utf8_lossy(slots[i].value);
        // Every Content-Length sets the length again, an unusable one to 0: the last one wins.
        if (is_content_length(slots[i].name)) head.content_length = parse_content_length(value);
        if (is_connection(slots[i].name)) connection.add(value);
        head.headers.emplace_back(std::string(slots[i].name), std::move(value));
    }
    head.keep_alive = connection.keep_alive(parsed.minor_version);
    return head;
}

}  // namespace

awaitable<IoResult<std::optional<RequestHead>>> read_request_head(ClientStream& stream, ConnectionBuffer& buffer) {
    std::array<HeaderSlot, MAX_HEADERS> slots;
    for (;;) {
        const ParseResult parsed = parse_request_head(buffer, slots);
        if (parsed.status == ParseStatus::Error) co_return IoError::invalid_data(std::string(parsed.error));
        if (parsed.status == ParseStatus::Complete) co_return build_request_head(parsed.head, slots);

        // Tested only before a read, so the read that crosses the limit may still complete the head.
        if (buffer.size() >= MAX_HEAD_BYTES) co_return IoError::invalid_data("request head exceeds MAX_HEAD_BYTES");
        const IoResult<std::size_t> n = co_await read_chunk(stream, buffer, READ_CHUNK_BYTES);
        if (!n) co_return n.error();
        if (*n == 0) {
            if (buffer.empty()) co_return std::nullopt;
            co_return IoError::unexpected_eof("eof mid-head");
        }
    }
}

awaitable<IoResult<InboundRequest>> read_request_body(ClientStream& stream, ConnectionBuffer& buffer,
                                                      RequestHead head) {
    // The part of the body already buffered moves out with the head; the rest is read straight into
    // the body, never past its end, so the bytes of a next request stay on the stream until asked for.
    const std::size_t buffered = std::min<std::uint64_t>(buffer.size() - head.head_len, head.content_length);
    std::string body = buffer.substr(head.head_len, buffered);
    buffer.erase(0, head.head_len + buffered);

    while (body.size() < head.content_length) {
        const std::size_t wanted = std::min<std::uint64_t>(READ_CHUNK_BYTES, head.content_length - body.size());
        const IoResult<std::size_t> n = co_await read_chunk(stream, body, wanted);
        if (!n) co_return n.error();
        if (*n == 0) co_return IoError::unexpected_eof("eof mid-body");
    }
    co_return InboundRequest{std::move(head.method), std::move(head.headers), parse_target_uri(head.target),
                             std::move(body)};
}

}  // namespace sockward
