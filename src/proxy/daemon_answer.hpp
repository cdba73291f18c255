#pragma once
// The daemon's answer to one exchange: its head read (interim answers read past), then its body pulled
// piece by piece as the client's writer asks for it. Owns the connection and the one buffer the answer
// is read into, and closes the connection at the end.

#include "proxy/answer_head.hpp"
#include "proxy/answer_parser.hpp"
#include "proxy/daemon_connection.hpp"
#include "wire/byte_buffer.hpp"
#include "wire/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sockward {

// The first size of the answer buffer: a head and a small answer fit.
inline constexpr std::size_t DAEMON_BUFFER_BYTES = 4096;
// The least it shrinks to while the body's reads stay small: a statistics sample fits.
inline constexpr std::size_t DAEMON_BUFFER_MIN_BYTES = 2048;
// Reads grow the buffer up to this when they fill it, so that large bodies move in few system calls;
// it is also the most one piece of body can hold, and the pipe a long sized body is spliced through.
inline constexpr std::size_t DAEMON_CHUNK_BYTES = 256 * 1024;

// Where the answer buffer's blocks come from: those of DAEMON_BUFFER_BYTES, the size every answer's
// buffer starts at, are recycled on their thread (wire/block_cache.hpp); the other sizes go to the
// allocator.
struct AnswerBufferBlocks {
    static char* allocate(std::size_t bytes);
    static void release(char* block, std::size_t bytes) noexcept;
};

class DaemonAnswer final : public BodyStream {
public:
    explicit DaemonAnswer(DaemonConnection connection);

    // Every admitted request makes one and drops it: its memory is recycled on its thread.
    static void* operator new(std::size_t bytes);
    static void operator delete(void* block, std::size_t bytes) noexcept;

    // Reads until the final answer's head is whole. Interim answers (100, 102, 103) are read past; a
    // 101, a status below 100 and a head that the relay's rules or the parser refuse are no answer to
    // relay.
    boost::asio::awaitable<IoResult<void>> read_head();
    std::uint16_t status() const { return static_cast<std::uint16_t>(parser_->status); }
    // What of the daemon's headers reaches the client (answer_head.hpp), names in lower case: views
    // into the read buffer, valid until the first next(), whose read may overwrite or move the head.
    // next_ready() leaves them be, so a writer may take the ready body before it writes the head.
    std::span<Header> take_headers() { return headers_; }
    // The body's length, when the daemon's Content-Length framed it and was not listed as hop-by-hop.
    std::optional<std::uint64_t> declared_length() const;

    // Each pull yields the body bytes of one framing step of what one read brought (a chunk's data,
    // or the bytes of a sized body), straight from the read buffer: nothing is merged and nothing is
    // read before the previous piece has been taken. Chunk-size lines and trailers never show up. The
    // rest of a long sized body, once nothing of it is buffered, goes by splice to the socket the
    // writer offers, and the pull yields the end.
    boost::asio::awaitable<BodyItem> next(ClientStream* direct) override;
    std::optional<BodyItem> next_ready() override;

private:
    // Takes the head that the buffer begins with: a failure when it is no final or interim answer that
    // can be relayed.
    boost::system::error_code take_head(std::size_t head_bytes);
    bool splices_the_rest(const ClientStream* direct) const;
    std::span<char> body_read_space();
    // Takes a read of body bytes: the last item when the read ended the body or failed.
    std::optional<BodyItem> take_read(const IoResult<std::size_t>& got);
    BodyItem finish(BodyItem last);

    DaemonConnection connection_;
    ByteBuffer<0, AnswerBufferBlocks> buffer_;
    std::optional<AnswerParser> parser_;  // one per answer head: a parser reads a single message
    AnswerHeaders headers_;
    bool sized_ = false;
    std::size_t last_read_ = 0;
    std::size_t last_offer_ = 0;
    bool finished_ = false;
};

}  // namespace sockward
