#pragma once
// The daemon's side of one exchange: the request goes out, the answer's head is read, then the body
// is pulled piece by piece as the client's writer asks for it. Owns the connection and the one buffer
// the answer is read into, and closes the connection at the end.

#include "proxy/upstream_request.hpp"
#include "unix_connector/unix_connector.hpp"
#include "wire/byte_buffer.hpp"
#include "wire/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
// g++ 12 takes Beast's optional content length for uninitialised when the parser is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sockward {

// The first size of the answer buffer: a head and a small answer fit.
inline constexpr std::size_t DAEMON_BUFFER_BYTES = 4096;
// The least it shrinks to while the body's reads stay small: a statistics sample fits.
inline constexpr std::size_t DAEMON_BUFFER_MIN_BYTES = 2048;
// Reads grow the buffer up to this when they fill it, so that large bodies move in few system calls;
// it is also the most one piece of body can hold.
inline constexpr std::size_t DAEMON_CHUNK_BYTES = 256 * 1024;
// The daemon's response head may be large, but not without bound.
inline constexpr std::uint32_t DAEMON_HEAD_LIMIT = 1024 * 1024;

// Beast's parser over the answer, keeping nothing of its own: the status, the header fields of the
// head, and the body bytes of the last put as a view into the caller's buffer.
class DaemonAnswerParser final : public boost::beast::http::basic_parser<false> {
public:
    DaemonAnswerParser();

    unsigned status = 0;
    HeaderList headers;  // names in lower case, in the order received
    std::string_view piece;   // body bytes produced by the last put
    // Header names this reader changed before the parser saw them (where, and the first byte they had).
    std::vector<std::pair<const char*, char>> renamed;

private:
    using error_code = boost::system::error_code;
    using beast_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, beast_view, beast_view, int, error_code&) override {}
    void on_response_impl(int code, beast_view, int, error_code&) override;
    void on_field_impl(boost::beast::http::field, beast_view name, beast_view value, error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast_view body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, beast_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast_view body, error_code&) override;
    void on_finish_impl(error_code&) override {}
};

class DaemonBodyStream final : public BodyStream {
public:
    explicit DaemonBodyStream(UpstreamStream stream);

    // Writes the request and reads until the final answer's head is whole. Interim answers (100, 102,
    // 103) are read past; a 101 or a status below 100 is no answer to the request and fails. The body
    // goes on being written while the answer is read: a daemon may answer, and stream, before it
    // reads a body it does not want. A failed write fails nothing by itself: only a missing answer does.
    boost::asio::awaitable<IoResult<void>> exchange(std::string head, std::string body);
    std::uint16_t status() const;
    HeaderList take_headers();

    // Each pull yields the body bytes of one framing step of what one read brought (a chunk's data,
    // or the bytes of a sized body), straight from the read buffer: nothing is merged and nothing is
    // read before the previous piece has been taken. Chunk-size lines and trailers never show up.
    boost::asio::awaitable<BodyItem> next() override;
    std::optional<BodyItem> next_ready() override;
    // A body framed by its length with more than DAEMON_CHUNK_BYTES still to come goes from the
    // daemon's socket to the client's through a pipe of that size (splice(2)): never copied into this
    // process, and never more of it taken from the daemon than the client has not yet taken.
    boost::asio::awaitable<std::optional<IoResult<void>>> move_rest_to(ClientStream& client) override;

private:
    void start_parser();
    boost::asio::awaitable<IoResult<void>> read_head();
    // Reads until the buffer holds a whole head, its blank line included; yields the head's length.
    boost::asio::awaitable<IoResult<std::size_t>> read_head_bytes();
    // Parses the head that the buffer begins with and takes it off; a failure when it is no final or
    // interim answer that can be relayed.
    boost::system::error_code parse_head(std::size_t head_bytes);
    void prepare_head(std::size_t head_bytes);
    // One read into the buffer's free space, with the rest of the request written alongside; 0 when
    // the daemon has closed.
    boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> space);
    std::array<boost::asio::const_buffer, 2> unwritten() const;
    void account_write(const boost::system::error_code& ec, std::size_t bytes);
    std::span<char> body_read_space();
    // Takes a read of body bytes: the last item when the read ended the body or failed.
    std::optional<BodyItem> take_read(const IoResult<std::size_t>& got);
    BodyItem finish(BodyItem last);

    UpstreamStream stream_;
    ByteBuffer<0> buffer_;
    std::optional<DaemonAnswerParser> parser_;  // one per answer head: a parser reads a single message
    std::string request_head_;
    std::string request_body_;
    std::size_t written_ = 0;  // of head and body together
    bool writing_ = false;
    std::size_t last_read_ = 0;
    std::size_t last_offer_ = 0;
    bool finished_ = false;
};

}  // namespace sockward
