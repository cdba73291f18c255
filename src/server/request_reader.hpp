#pragma once
// Reads request heads and bodies from a client stream into the connection's buffer.

#include "head_parser/head_parser.hpp"
#include "wire/request.hpp"
#include "wire/byte_buffer.hpp"
#include "wire/io.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <string>

namespace sockward {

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
