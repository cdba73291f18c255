#pragma once
// Reads requests off a client stream into the connection's buffer: the head, its target as a URI,
// and the body.

#include "head_parser/head_parser.hpp"
#include "wire/request.hpp"
#include "wire/byte_buffer.hpp"
#include "wire/io.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sockward {

// A request head as read: views into the connection's buffer, which begins with these bytes until the
// request is taken off it (read_request_body), and the positions of its header lines in them, held by
// whoever gave the reader their memory.
struct RequestHead {
    std::string_view bytes;  // the whole head, request line to blank line
    std::span<const HeaderSlot> headers;  // as received, values not yet decoded
    std::string_view method;
    std::string_view target;
    std::uint64_t content_length = 0;
    int http_minor = 1;  // HTTP/1.0 or HTTP/1.1
    bool keep_alive = false;
};

// Targets this long or longer are not parsed.
inline constexpr std::size_t MAX_TARGET_BYTES = 65535;

// A parsed target: a view of the target's own bytes when they parse as they are (valid while those
// bytes are), or a URI of its own when it had to be made.
class TargetUri {
public:
    explicit TargetUri(boost::urls::url_view view) : uri_(view) {}
    explicit TargetUri(boost::urls::url owned) : uri_(std::move(owned)) {}

    const boost::urls::url_view_base& operator*() const {
        return std::visit([](const auto& uri) -> const boost::urls::url_view_base& { return uri; }, uri_);
    }
    const boost::urls::url_view_base* operator->() const { return &**this; }

private:
    std::variant<boost::urls::url_view, boost::urls::url> uri_;
};

// The URI "/" when the target does not parse. A query of printable ASCII that the URI grammar
// rejects (Docker clients send raw JSON filters) is taken with those bytes percent-encoded;
// the path is never changed.
TargetUri parse_target_uri(std::string_view target);

inline constexpr std::size_t MAX_HEAD_BYTES = 65536;
inline constexpr std::size_t READ_CHUNK_BYTES = 8192;

// Bytes a connection buffer holds inside itself: a connection waiting for its next request reads into
// these, and holds no heap block until a request needs more. Most clients' heads fit.
inline constexpr std::size_t IDLE_READ_BYTES = 256;

// The connection's growable buffer: bytes received that no request has consumed yet, and whether the
// client's sending side has ended. That end is kept once a read has met it: after a read that came
// short, the reactor waits for the socket's next event before it reads again, and an end that has
// been read brings no further event.
class ConnectionBuffer : public ByteBuffer<IDLE_READ_BYTES> {
public:
    // What one read of the client came to (read_outcome), an end it met kept.
    IoResult<std::size_t> note_read(const boost::system::error_code& ec, std::size_t n) {
        IoResult<std::size_t> got = read_outcome(ec, n);
        if (got && *got == 0) client_done = true;
        return got;
    }

    bool client_done = false;
};

// The space a connection waiting for its next request reads into: the buffer's inline bytes, when
// the buffer is empty and holds no heap block.
std::span<char> idle_read_space(ConnectionBuffer& buffer);

// Takes the n bytes a read put into idle_read_space. When they filled it, what else has arrived
// already is read at once, so that reads are cut where one large read would cut them. Yields all the
// bytes taken.
std::size_t take_idle_read(ClientStream& stream, ConnectionBuffer& buffer, std::size_t n);

// IoErrorKind::Closed: the stream ended cleanly between requests. On success the buffer still begins
// with the head, and the head's header lines are in `lines`, which must outlive the head.
boost::asio::awaitable<IoResult<RequestHead>> read_request_head(ClientStream& stream, ConnectionBuffer& buffer,
                                                                HeaderLines& lines);

// The two header fields the reader interprets itself: Content-Length and Connection.
bool is_content_length(std::string_view name);  // ASCII letter case ignored
bool is_connection(std::string_view name);

// An optional "+" and decimal digits that fit in 64 bits, white space around them allowed; otherwise 0.
std::uint64_t parse_content_length(std::string_view value);

// The tokens of every Connection header of one head, reduced to the two that decide keep-alive.
class ConnectionTokens {
public:
    void add(std::string_view value);  // a decoded Connection header value
    bool keep_alive(int minor_version) const;

private:
    bool close_ = false;
    bool keep_alive_ = false;
};

// Takes the head and body off the front of the buffer; bytes after them stay for the next request.
// body: where the body goes, reserved at its declared length at once (the connection refuses any
// length over its limit before the body is read), and read past the buffer, whose bytes stay where
// they are: the head's views last until the buffer is next read into or released. nullptr drops the
// body, a few kilobytes at a time through the buffer, which ends the head's views, so that the
// connection stays in step without holding it.
boost::asio::awaitable<IoResult<void>> read_request_body(ClientStream& stream, ConnectionBuffer& buffer,
                                                         const RequestHead& head, std::string* body);

}  // namespace sockward
