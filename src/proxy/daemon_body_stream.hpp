#pragma once
// The daemon's response on its connection: the head is read once, then the body is pulled chunk by
// chunk as the client's writer asks for it. Owns the connection and closes it at the end.

#include "proxy/upstream_request.hpp"
#include "unix_connector/unix_connector.hpp"
#include "wire/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
// g++ 12 takes Beast's optional content length for uninitialised when the parser is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace sockward {

// One read's worth of body: big enough for throughput, small enough to hold one per stream.
inline constexpr std::size_t DAEMON_CHUNK_BYTES = 64 * 1024;
// The daemon's response head may be large, but not without bound.
inline constexpr std::uint32_t DAEMON_HEAD_LIMIT = 1024 * 1024;

class DaemonBodyStream final : public BodyStream {
public:
    explicit DaemonBodyStream(UpstreamStream stream);

    // The connection, for writing the request before the head is read.
    UpstreamStream& stream() { return stream_; }

    // Waits for the status line and every header line of the final answer. Interim answers (100,
    // 102, 103) are read past; a 101 or a status below 100 is no answer to the request and fails.
    boost::asio::awaitable<boost::system::error_code> read_head();
    std::uint16_t status() const;
    UpstreamHeaders headers() const;  // names in lower case, in the order received

    // Each pull makes the reads needed for the next body bytes and yields what one read produced:
    // nothing is merged and nothing is read ahead. Chunk-size lines and trailers never show up.
    boost::asio::awaitable<BodyItem> next() override;

private:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    void start_parser();
    // Reads until buffer_ holds a whole head, its blank line included; yields the head's length.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_head_bytes();
    void blank_control_bytes(std::size_t head_bytes);
    void finish();

    UpstreamStream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;  // one per response head: a Beast parser reads a single message
    std::unique_ptr<char[]> chunk_;
    bool finished_ = false;
};

}  // namespace sockward
