#pragma once
// The record every response is built as, the pull source of a streamed body, and the one writer that
// frames and writes every response onto a client stream. The writer is a template over any stream with
// async_write_some, so that tests can drive it with streams that accept a few bytes at a time or none
// at all; write_response uses it for ClientStream.

#include "wire/byte_buffer.hpp"
#include "wire/headers.hpp"
#include "wire/io.hpp"
#include "wire/request.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace sockward {

// One pull from a BodyStream: a chunk of bytes (possibly empty), the end, or an error.
struct BodyItem {
    enum class Kind { Chunk, End, Error };
    Kind kind = Kind::End;
    std::string_view data;  // Chunk: valid until the next pull or until the stream is released
    IoError error;          // Error: what the writer reports

    static BodyItem chunk(std::string_view data) { return {Kind::Chunk, data, {}}; }
    static BodyItem end() { return {Kind::End, {}, {}}; }
    static BodyItem failure(IoError error) { return {Kind::Error, {}, std::move(error)}; }
};

// An owned source of body data, pulled one item at a time. After End or Error it is not pulled again.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // direct: the client's socket, offered by a writer that frames the body by its length; a stream
    // may move what is left of its body into it itself, and then yields the end.
    virtual boost::asio::awaitable<BodyItem> next(ClientStream* direct) = 0;
    // The next item when it is at hand without waiting (bytes that arrived with the head), or
    // nothing. Chunks from consecutive calls stay valid together until next() is called.
    virtual std::optional<BodyItem> next_ready() { return std::nullopt; }
};

struct EmptyBody {};

// The whole body in one buffer: either constant text (not copied) or bytes the record owns.
struct FullBody {
    std::variant<std::string_view, std::string> bytes;
    std::string_view view() const {
        if (auto* s = std::get_if<std::string>(&bytes)) return *s;
        return std::get<std::string_view>(bytes);
    }
};

struct SizedBody {
    std::uint64_t length = 0;
    std::unique_ptr<BodyStream> stream;
};

struct StreamedBody {
    std::unique_ptr<BodyStream> stream;
};

using ResponseBody = std::variant<EmptyBody, FullBody, SizedBody, StreamedBody>;

// What of the request its response's framing depends on, carried from the head to the writer: the
// protocol the client speaks, whether it asked to keep the connection, and whether it asked for the
// head alone.
struct RequestTerms {
    int http_minor = 1;  // HTTP/1.0 or HTTP/1.1
    bool keep_alive = true;
    bool head_only = false;  // HEAD: the framing header says what the body would be, no body bytes go
};

// One header of a response, borrowed: (name, value).
using Header = std::pair<std::string_view, std::string_view>;

struct OutboundResponse {
    std::uint16_t status = 200;
    // Never Content-Length or Transfer-Encoding: the writer frames. Borrowed from whoever made the
    // response (the daemon's response read into its body stream, or constant text), and reordered in place
    // by the writer; valid until the writer has written the head.
    std::span<Header> headers;
    ResponseBody body = EmptyBody{};
};

// The canonical reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(std::uint16_t status);

// How a response is delimited on the wire. The one place that decides it: every response the
// service writes, its own and the daemon's, is framed here from the response and its request.
struct Framing {
    enum class Kind {
        None,        // no body at all: 204, 304 (and interim responses), never a framing header
        Length,      // Content-Length
        Chunked,     // Transfer-Encoding: chunked, only to an HTTP/1.1 request
        UntilClose,  // an HTTP/1.0 client reads a body of unknown length until the connection closes
    };
    Kind kind = Kind::Length;
    std::uint64_t length = 0;  // Length only
    bool body_bytes = true;    // false for None and for a response to HEAD
    bool keeps_open = true;    // whether the connection may serve another request after this response
};
Framing frame(std::uint16_t status, const ResponseBody& body, const RequestTerms& terms);

// Writes the status line, the title-cased and sorted headers with the framing header, then the body;
// success means everything was accepted by the stream, and yields whether the connection may serve
// another request. The response is moved into the writer's frame (never into the caller's), and its body
// stream ends with the writing.
boost::asio::awaitable<IoResult<bool>> write_response(ClientStream& stream, OutboundResponse&& response,
                                                      RequestTerms terms);

namespace detail {

// The byte of a header name at `at` as the client sees it, title-cased: a letter starting a word (at
// the start or after "-") in upper case, every other ASCII letter in lower case, everything else
// untouched. Names are title-cased as they are copied out, never in place.
constexpr char title_cased_at(std::string_view name, std::size_t at) {
    const char c = name[at];
    const bool word_start = at == 0 || name[at - 1] == '-';
    if (word_start && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (!word_start && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

// Copies a name title-cased to `out`; returns the end of the copy.
char* copy_title_cased(std::string_view name, char* out);

// Whether a's title-cased form sorts before b's, compared as unsigned bytes, a prefix first.
bool title_cased_less(std::string_view a, std::string_view b);

// Sorts by title-cased name, stably: a repeated name keeps its values in their order.
void sort_by_name(std::span<Header> headers);

// Sorts the headers in place and writes the status line and the title-cased header block with the
// framing header, ending with the empty line, into `memory`: one block of its worker's, or for an
// unusually large head one of its size.
std::string_view assemble_head(std::uint16_t status, std::span<Header> headers, const Framing& framing,
                               ByteBuffer<0>& memory);

// Writes size in lower-case hex without leading zeros, then CR LF, into out; returns the length.
inline constexpr std::size_t CHUNK_SIZE_LINE_MAX = sizeof(std::size_t) * 2 + 2;
std::size_t chunk_size_line(std::size_t size, char (&out)[CHUNK_SIZE_LINE_MAX]);

// Takes n written bytes off the front of a gather list, in place.
inline void advance(std::span<boost::asio::const_buffer> buffers, std::size_t n) {
    for (std::size_t i = 0; n > 0; ++i) {
        const std::size_t taken = n < buffers[i].size() ? n : buffers[i].size();
        buffers[i] += taken;
        n -= taken;
    }
}

inline bool all_written(std::span<const boost::asio::const_buffer> buffers) {
    for (const auto& buffer : buffers)
        if (buffer.size() != 0) return false;
    return true;
}

// What the client's socket takes at once (send_now). The list is advanced in place; true when nothing
// is left.
template <class Stream>
bool write_now(Stream& stream, std::span<boost::asio::const_buffer> buffers) {
    // A stream without a descriptor of its own (a test's) is written the usual way only.
    if constexpr (!requires { stream.native_handle(); }) {
        return false;
    } else {
        advance(buffers, send_now(stream.native_handle(), buffers));
        return all_written(buffers);
    }
}

// Writes every byte of `buffers` (a gather list, written without copying), looping over partial
// writes; the list is advanced in place.
template <class Stream>
boost::asio::awaitable<IoResult<void>> write_all(Stream& stream, std::span<boost::asio::const_buffer> buffers) {
    std::size_t first = 0;
    for (;;) {
        while (first < buffers.size() && buffers[first].size() == 0) ++first;
        if (first == buffers.size()) co_return IoResult<void>{};
        auto [ec, n] = co_await stream.async_write_some(buffers.subspan(first), use_nothrow_awaitable);
        if (ec) co_return IoError::from(ec);
        // A stream that takes nothing of a non-empty buffer would make us loop for ever.
        if (n == 0) co_return IoError::write_zero();
        advance(buffers.subspan(first), n);
    }
}

inline constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

// What one write sends, as a gather list: the head with the body bytes already at hand (a small
// response usually arrives whole with its head and leaves in one write), or one later chunk. Chunks
// keep their boundaries; nothing is copied.
class GatherList {
public:
    // Pieces that go with the head: what a small response arrives in. Kept small, since the list lives
    // in the writer's frame, which must stay within what a worker recycles.
    static constexpr std::size_t MAX_CHUNKS = 3;

    bool has_room() const { return chunks_ < MAX_CHUNKS; }
    void add_chunk(std::string_view data, bool chunked) {
        if (data.empty()) return;  // its size line "0" would end a chunked body
        if (!chunked) {
            add(data);
        } else {
            const std::size_t size_len = chunk_size_line(data.size(), size_lines_[chunks_]);
            add({size_lines_[chunks_], size_len});
            add(data);
            add(CRLF);
        }
        ++chunks_;
    }
    void add(std::string_view bytes) { buffers_[count_++] = boost::asio::buffer(bytes); }
    void clear() { count_ = chunks_ = 0; }
    std::span<boost::asio::const_buffer> buffers() { return {buffers_.data(), count_}; }

private:
    std::array<boost::asio::const_buffer, 2 + MAX_CHUNKS * 3> buffers_;
    char size_lines_[MAX_CHUNKS][CHUNK_SIZE_LINE_MAX];
    std::size_t count_ = 0;
    std::size_t chunks_ = 0;
};

// The head, with a Full body or the ready part of a streamed one in the same write. Yields whether the
// body goes on (the rest still to be pulled), or the error that the ready part ended with. Its own
// frame, which ends before the rest is written: a response that streams for hours holds none of it.
template <class Stream>
boost::asio::awaitable<IoResult<bool>> write_head(Stream& stream, OutboundResponse& response, const Framing& framing,
                                                   BodyStream* body) {
    ByteBuffer<0> head_memory;  // held until the head is written
    GatherList gather;
    gather.add(assemble_head(response.status, response.headers, framing, head_memory));
    const bool chunked = framing.kind == Framing::Kind::Chunked;
    if (auto* full = std::get_if<FullBody>(&response.body); full && framing.body_bytes) gather.add(full->view());

    std::optional<BodyItem> last;  // End or Error, when it came with the ready part
    while (body != nullptr && gather.has_room() && !last) {
        std::optional<BodyItem> item = body->next_ready();
        if (!item) break;
        if (item->kind == BodyItem::Kind::Chunk)
            gather.add_chunk(item->data, chunked);
        else
            last = std::move(item);
    }
    const bool ended = body == nullptr || (last && last->kind == BodyItem::Kind::End);
    if (ended && body != nullptr && chunked) gather.add(LAST_CHUNK);
    if (!write_now(stream, gather.buffers()))
        if (auto written = co_await write_all(stream, gather.buffers()); !written) co_return written.error();
    if (last && last->kind == BodyItem::Kind::Error) co_return std::move(last->error);
    co_return !ended;
}

// The head with what of the body is at hand, then the rest: each chunk goes out as soon as it arrives,
// a chunked one with its size line and CR LF in the same write; an empty chunk is skipped.
// Every accepted byte is already in the kernel: a Unix stream socket keeps nothing in user space.
template <class Stream>
boost::asio::awaitable<IoResult<bool>> write_response_to(Stream& stream, OutboundResponse response, RequestTerms terms) {
    const Framing framing = frame(response.status, response.body, terms);
    BodyStream* body = nullptr;
    if (framing.body_bytes) {
        if (auto* sized = std::get_if<SizedBody>(&response.body)) body = sized->stream.get();
        if (auto* streamed = std::get_if<StreamedBody>(&response.body)) body = streamed->stream.get();
    }
    const IoResult<bool> goes_on = co_await write_head(stream, response, framing, body);
    if (!goes_on) co_return goes_on.error();
    if (!*goes_on) co_return framing.keeps_open;

    const bool chunked = framing.kind == Framing::Kind::Chunked;
    ClientStream* direct = nullptr;  // only a body framed by its length may go socket to socket
    if constexpr (std::is_same_v<Stream, ClientStream>)
        if (framing.kind == Framing::Kind::Length) direct = &stream;
    GatherList gather;
    for (;;) {
        BodyItem item = co_await body->next(direct);
        if (item.kind == BodyItem::Kind::Error) co_return std::move(item.error);
        const bool done = item.kind == BodyItem::Kind::End;
        gather.clear();
        if (done && chunked) gather.add(LAST_CHUNK);
        if (!done) gather.add_chunk(item.data, chunked);
        // Written at once when the socket takes it all, which needs no operation and no frame.
        if (!write_now(stream, gather.buffers()))
            if (auto written = co_await write_all(stream, gather.buffers()); !written) co_return written.error();
        if (done) co_return framing.keeps_open;
    }
}

}  // namespace detail
}  // namespace sockward
