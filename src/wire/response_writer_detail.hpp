#pragma once
// The response writer over any stream with async_write_some, so that tests can drive it with
// streams that accept a few bytes at a time or none at all. write_response uses it for ClientStream.

#include "wire/io_error.hpp"
#include "wire/response.hpp"
#include "wire/response_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sockward::detail {

// Rewrites a header name in place: a letter starting a word (at the start or after "-") in upper
// case, every other ASCII letter in lower case, everything else untouched.
void title_case(std::string& name);

// Adds the framing header for `body`, title-cases and stably sorts the headers, and returns the
// status line and header block, ending with the empty line.
std::string assemble_head(std::uint16_t status, ResponseHeaders& headers, const ResponseBody& body);

// Writes size in lower-case hex without leading zeros, then CR LF, into out; returns the length.
inline constexpr std::size_t CHUNK_SIZE_LINE_MAX = sizeof(std::size_t) * 2 + 2;
std::size_t chunk_size_line(std::size_t size, char (&out)[CHUNK_SIZE_LINE_MAX]);

// Writes every byte of `buffers` (a gather list, written without copying), looping over partial writes.
template <class Stream, std::size_t N>
boost::asio::awaitable<IoResult<void>> write_all(Stream& stream, std::array<boost::asio::const_buffer, N> buffers) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    std::size_t first = 0;
    for (;;) {
        while (first < N && buffers[first].size() == 0) ++first;
        if (first == N) co_return IoResult<void>{};
        auto [ec, n] = co_await stream.async_write_some(std::span(buffers).subspan(first), as_tuple(use_awaitable));
        if (ec) co_return IoError::from(ec);
        // A stream that takes nothing of a non-empty buffer would make us loop for ever.
        if (n == 0) co_return IoError::write_zero();
        for (std::size_t i = first; n > 0; ++i) {
            const std::size_t taken = n < buffers[i].size() ? n : buffers[i].size();
            buffers[i] += taken;
            n -= taken;
        }
    }
}

template <class Stream>
boost::asio::awaitable<IoResult<void>> write_all(Stream& stream, std::string_view bytes) {
    return write_all(stream, std::array{boost::asio::buffer(bytes)});
}

// Sized: the stream's chunks as they are, one at a time.
template <class Stream>
boost::asio::awaitable<IoResult<void>> write_sized(Stream& stream, BodyStream& body) {
    for (;;) {
        BodyItem item = co_await body.next();
        if (item.kind == BodyItem::Kind::End) co_return IoResult<void>{};
        if (item.kind == BodyItem::Kind::Error) co_return IoError::other(std::move(item.error));
        if (auto written = co_await write_all(stream, item.data); !written) co_return written;
    }
}

// Streamed: chunked coding. An empty chunk is skipped, since its size line "0" would end the body.
template <class Stream>
boost::asio::awaitable<IoResult<void>> write_chunked(Stream& stream, BodyStream& body) {
    static constexpr std::string_view CRLF = "\r\n";
    static constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
    for (;;) {
        BodyItem item = co_await body.next();
        if (item.kind == BodyItem::Kind::End) co_return co_await write_all(stream, LAST_CHUNK);
        if (item.kind == BodyItem::Kind::Error) co_return IoError::other(std::move(item.error));
        if (item.data.empty()) continue;
        char size_line[CHUNK_SIZE_LINE_MAX];
        const std::size_t size_len = chunk_size_line(item.data.size(), size_line);
        // Size line, data and CR LF go out as one gather write; the data is not copied.
        auto written = co_await write_all(stream, std::array<boost::asio::const_buffer, 3>{
            boost::asio::buffer(size_line, size_len), boost::asio::buffer(item.data), boost::asio::buffer(CRLF)});
        if (!written) co_return written;
    }
}

// The head with one write-all, then the body. There is no flush step: a Unix stream socket has
// nothing buffered in user space, accepted bytes are already in the kernel.
template <class Stream>
boost::asio::awaitable<IoResult<void>> write_response_to(Stream& stream, OutboundResponse response, BodyBytes body_bytes) {
    const std::string head = assemble_head(response.status, response.headers, response.body);
    if (auto written = co_await write_all(stream, std::string_view(head)); !written) co_return written;
    if (body_bytes == BodyBytes::Omit) co_return IoResult<void>{};

    if (auto* full = std::get_if<FullBody>(&response.body)) co_return co_await write_all(stream, full->view());
    if (auto* sized = std::get_if<SizedBody>(&response.body)) co_return co_await write_sized(stream, *sized->stream);
    if (auto* streamed = std::get_if<StreamedBody>(&response.body))
        co_return co_await write_chunked(stream, *streamed->stream);
    co_return IoResult<void>{};
}

}  // namespace sockward::detail
