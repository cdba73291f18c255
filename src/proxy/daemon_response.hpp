#pragma once
// The daemon's response to one exchange, on a connection of its own: the request goes out on it and
// it is read while what is left of the request is still being written; the response's head is read
// (interim responses read past), then its body pulled piece by piece as the client's writer asks for
// it. Owns the connection and the one buffer the response is read into, and closes the connection at
// the end.

#include "head_parser/chunked_decoder.hpp"
#include "proxy/response_head.hpp"
#include "proxy/upstream_request.hpp"
#include "wire/block_cache.hpp"
#include "wire/byte_buffer.hpp"
#include "wire/io.hpp"
#include "wire/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

namespace sockward {

// A connection to the daemon: a socket Asio opens itself, so that closing it takes it out of epoll
// with the descriptor, and never duplicated.
using DaemonStream = boost::asio::local::stream_protocol::socket;

// One connection to the daemon, for one exchange: a daemon may response, and stream, before it reads a
// body it does not want, so the connection is read while the request is still being written. A failed
// write fails nothing by itself: only a missing response does.
class DaemonConnection {
public:
    // Writes what the socket takes at once without waiting; a fresh connection takes at least the head.
    // A failure is met again, and counted, by the next write alongside a read.
    DaemonConnection(DaemonStream stream, UpstreamRequest request);

    // One read into `space`, with what is left of the request written alongside; 0 bytes when the
    // daemon has closed (read_outcome says what it came to).
    using ReadSome = boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>;
    ReadSome read_some(std::span<char> space);

    // What the socket holds now, read without waiting: the outcome read_some would give, or would_block
    // when there is nothing.
    std::tuple<boost::system::error_code, std::size_t> read_now(std::span<char> space);

    bool writing() const { return writing_; }
    DaemonStream& stream() { return stream_; }
    void close();

private:
    ReadSome read_while_writing(std::span<char> space);
    std::array<boost::asio::const_buffer, 2> unwritten() const;
    void account_write(const boost::system::error_code& ec, std::size_t bytes);

    DaemonStream stream_;
    UpstreamRequest request_;
    std::size_t written_ = 0;  // of head and body together
    bool writing_ = true;
};

// The first size of the response buffer, a block its worker keeps: a head and a small response fit. A
// response waiting for the daemon holds none (read_or_wait).
inline constexpr std::size_t DAEMON_BUFFER_BYTES = BUFFER_BLOCK_BYTES;
// Reads grow the buffer up to this when they fill it, so that large bodies move in few system calls;
// it is also the most one piece of body can hold, and the pipe a long sized body is spliced through.
inline constexpr std::size_t DAEMON_CHUNK_BYTES = 256 * 1024;

// Every admitted request makes one and drops it.
class DaemonResponse final : public BodyStream, public WorkerPooled<DaemonResponse> {
public:
    explicit DaemonResponse(DaemonConnection connection);

    // Reads until the final response's head is whole. Interim responses (100, 102, 103) are read past; a
    // 101, a status below 100 and a head that the parser refuses are no response to relay.
    boost::asio::awaitable<IoResult<void>> read_head();
    std::uint16_t status() const { return head_.status; }
    // What of the daemon's headers reaches the client (response_head.hpp), names in lower case: views
    // into the read buffer, valid until the first next(), whose read may overwrite or move the head.
    // next_ready() leaves them be, so a writer may take the ready body before it writes the head.
    std::span<Header> take_headers() { return headers_; }
    // The body's length, when the daemon declared a Content-Length and did not list it as hop-by-hop.
    std::optional<std::uint64_t> declared_length() const;

    // Each pull yields the body bytes of one framing step of what one read brought (a chunk's data,
    // or the bytes of a sized body), straight from the read buffer: nothing is merged and nothing is
    // read before the previous piece has been taken. Chunk-size lines and trailers never show up. The
    // rest of a long sized body, once nothing of it is buffered, goes by splice to the socket the
    // writer offers, and the pull yields the end.
    boost::asio::awaitable<BodyItem> next(ClientStream* direct) override;
    std::optional<BodyItem> next_ready() override;

private:
    // Takes the head that the buffer begins with: a failure when it is no final or interim response that
    // can be relayed.
    boost::system::error_code take_head(std::size_t head_bytes);
    std::optional<BodyItem> next_chunked();
    DaemonConnection::ReadSome read_or_wait(std::span<char> space);
    bool splices_the_rest(const ClientStream* direct) const;
    std::span<char> body_read_space();
    // Takes a read of body bytes: the last item when the read ended the body or failed.
    std::optional<BodyItem> take_read(const IoResult<std::size_t>& got);
    BodyItem finish(BodyItem last);

    DaemonConnection connection_;
    ByteBuffer<0> buffer_;
    ResponseHead head_;
    ResponseHeaders headers_;
    std::uint64_t remaining_ = 0;  // of a sized body
    std::optional<ChunkedDecoder> chunks_;  // made for a chunked body only
    bool sized_ = false;
    std::size_t last_read_ = 0;
    bool likely_more_ = false;  // bytes are likely there: a wait said so, or the last read filled its space
    std::size_t last_offer_ = 0;
    bool finished_ = false;
};

}  // namespace sockward
