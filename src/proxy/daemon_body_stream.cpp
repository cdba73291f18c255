#include "proxy/daemon_body_stream.hpp"

#include "wire/http_chars.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

namespace sockward {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::use_awaitable;
using boost::system::error_code;

DaemonAnswerParser::DaemonAnswerParser() {
    // A statistics stream never ends and image lists can be large: the body is never limited.
    body_limit(boost::none);
    header_limit(DAEMON_HEAD_LIMIT);
    eager(false);  // one framing step per put, so that each piece of body is seen on its own
}

void DaemonAnswerParser::on_response_impl(int code, beast_view, int, error_code&) {
    status = static_cast<unsigned>(code);
}

void DaemonAnswerParser::on_field_impl(http::field, beast_view name, beast_view value, error_code&) {
    if (is_header_done()) return;  // a trailer: never relayed
    if (headers.empty()) headers.reserve(16);  // the daemon's usual head, in one block
    std::string lower = to_lower_ascii(name);
    for (const auto& [where, first] : renamed)
        if (where == name.data()) lower.front() = ascii_lower(first);
    headers.emplace_back(std::move(lower), std::string(value));
}

std::size_t DaemonAnswerParser::on_body_impl(beast_view body, error_code&) {
    piece = body;
    return body.size();
}

std::size_t DaemonAnswerParser::on_chunk_body_impl(std::uint64_t, beast_view body, error_code&) {
    piece = body;
    return body.size();
}

DaemonBodyStream::DaemonBodyStream(UpstreamStream stream) : stream_(std::move(stream)) {
    buffer_.reallocate(DAEMON_BUFFER_BYTES);
    start_parser();
}

void DaemonBodyStream::start_parser() { parser_.emplace(); }

asio::awaitable<IoResult<void>> DaemonBodyStream::exchange(std::string head, std::string body) {
    request_head_ = std::move(head);
    request_body_ = std::move(body);
    writing_ = true;
    // A fresh connection takes at least the head at once; what a large body leaves over goes on
    // being written while the answer is read.
    auto [ec, written] = co_await stream_.async_write_some(unwritten(), use_nothrow_awaitable);
    account_write(ec, written);
    co_return co_await read_head();
}

std::array<asio::const_buffer, 2> DaemonBodyStream::unwritten() const {
    const std::size_t head = std::min(written_, request_head_.size());
    const std::size_t body = written_ - head;
    return {asio::buffer(request_head_.data() + head, request_head_.size() - head),
            asio::buffer(request_body_.data() + body, request_body_.size() - body)};
}

void DaemonBodyStream::account_write(const error_code& ec, std::size_t bytes) {
    written_ += bytes;
    // A daemon that closed or will not read more has said all it will: only its answer counts now.
    if (ec || written_ == request_head_.size() + request_body_.size()) {
        writing_ = false;
        // Let go, not just emptied: a stream may last long after its request was written.
        std::string().swap(request_head_);
        std::string().swap(request_body_);
    }
}

asio::awaitable<IoResult<std::size_t>> DaemonBodyStream::read_some(std::span<char> space) {
    namespace experimental = asio::experimental;
    while (writing_) {
        // One write and one read in flight: the first to complete ends the wait, the other is
        // cancelled, and what both did is kept.
        auto [order, write_ec, written, read_ec, got] =
            co_await experimental::make_parallel_group(
                stream_.async_write_some(unwritten(), asio::deferred),
                stream_.async_read_some(asio::buffer(space.data(), space.size()), asio::deferred))
                .async_wait(experimental::wait_for_one(), use_awaitable);
        account_write(write_ec == asio::error::operation_aborted ? error_code() : write_ec, written);
        const bool read_done = got > 0 || (read_ec && read_ec != asio::error::operation_aborted);
        if (read_done || write_ec == asio::error::operation_aborted) co_return read_outcome(read_ec, got);
    }
    auto [ec, got] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_nothrow_awaitable);
    co_return read_outcome(ec, got);
}

asio::awaitable<IoResult<void>> DaemonBodyStream::read_head() {
    for (;;) {
        const IoResult<std::size_t> head_bytes = co_await read_head_bytes();
        const error_code ec = head_bytes ? parse_head(*head_bytes) : error_code();
        if (!head_bytes || ec) {
            finish(BodyItem::end());
            co_return head_bytes ? IoError::from(ec) : head_bytes.error();
        }
        if (parser_->status >= 200) co_return IoResult<void>{};
        // An interim answer precedes the final one on the same connection; the bytes after it are
        // already in the buffer or still to come, and belong to the next head.
        start_parser();
    }
}

error_code DaemonBodyStream::parse_head(std::size_t head_bytes) {
    prepare_head(head_bytes);
    error_code ec;
    const std::size_t parsed = parser_->put(asio::buffer(buffer_.held(), head_bytes), ec);
    // The parser ends a head where this reader does; anything else is no answer to relay.
    if (!ec && parsed != head_bytes) ec = http::error::bad_line_ending;
    parser_->renamed.clear();
    buffer_.consume(head_bytes);
    // Nothing asks the daemon to switch protocols (Upgrade never reaches it), and a status below
    // 100 is no HTTP status: neither can be relayed as the answer.
    if (!ec && (parser_->status < 100 || parser_->status == 101)) ec = http::error::bad_status;
    return ec;
}

asio::awaitable<IoResult<std::size_t>> DaemonBodyStream::read_head_bytes() {
    constexpr std::string_view BLANK_LINE = "\r\n\r\n";
    std::size_t searched = 0;
    for (;;) {
        const std::string_view held = buffer_.data();
        if (const std::size_t end = held.find(BLANK_LINE, searched); end != std::string_view::npos)
            co_return end + BLANK_LINE.size();
        if (held.size() >= DAEMON_HEAD_LIMIT) co_return IoError::from(http::error::header_limit);
        searched = held.size() < BLANK_LINE.size() ? 0 : held.size() - (BLANK_LINE.size() - 1);
        std::span<char> space = buffer_.prepare_free();
        space = space.first(std::min<std::size_t>(space.size(), DAEMON_HEAD_LIMIT - held.size()));
        const IoResult<std::size_t> got = co_await read_some(space);
        if (!got) co_return got;
        if (*got == 0) co_return IoError::from(http::error::partial_message);
        buffer_.commit(*got);
    }
}

void DaemonBodyStream::prepare_head(std::size_t head_bytes) {
    auto* head = reinterpret_cast<unsigned char*>(buffer_.held());
    std::size_t status_line_end = 0;
    while (head[status_line_end] != '\n') ++status_line_end;  // the head ends in a blank line, so there is one

    // The parser refuses a control byte anywhere in a head, which would turn the whole answer into a
    // failure; a header value holding one is only to be left out. Made a byte of 0x80 or above, it
    // still fails in a header name, and in a value it is no visible text, so the relay drops that
    // header. The status line is left as it came: a control byte there is still no HTTP answer. CR LF
    // line ends are kept; a CR that no LF follows is no line end.
    for (std::size_t i = status_line_end + 1; i < head_bytes; ++i) {
        const unsigned char c = head[i];
        const bool line_end = c == '\n' || (c == '\r' && i + 1 < head_bytes && head[i + 1] == '\n');
        if (!is_field_value_byte(c) && !line_end) head[i] = 0xFF;
    }

    // The parser also refuses a whole head whose Connection value is no list of header names (an inner
    // space), where the relay only has to ignore that piece. The relay reads Connection itself and the
    // parser needs it for nothing that frames an answer, so the parser is shown another name there.
    for (std::size_t line = status_line_end + 1; line < head_bytes;) {
        const std::string_view rest(reinterpret_cast<const char*>(head) + line, head_bytes - line);
        const std::size_t line_length = rest.find('\n');
        const std::string_view name = rest.substr(0, std::min(rest.find(':'), line_length));
        if (equals_ignoring_ascii_case(name, "connection") || equals_ignoring_ascii_case(name, "proxy-connection")) {
            parser_->renamed.emplace_back(name.data(), name.front());
            head[line] = '~';
        }
        line += line_length + 1;
    }
}

std::uint16_t DaemonBodyStream::status() const { return static_cast<std::uint16_t>(parser_->status); }

HeaderList DaemonBodyStream::take_headers() { return std::move(parser_->headers); }

std::optional<BodyItem> DaemonBodyStream::next_ready() {
    if (finished_) return BodyItem::end();
    while (!parser_->is_done() && !buffer_.empty()) {
        error_code ec;
        parser_->piece = {};
        // Consuming never moves bytes, so the piece stays where it is until the next read.
        const std::size_t used = parser_->put(asio::buffer(buffer_.data().data(), buffer_.size()), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more || (!ec && used == 0)) return std::nullopt;
        if (ec) return finish(BodyItem::failure(IoError::from(ec)));
        if (!parser_->piece.empty()) return BodyItem::chunk(parser_->piece);
    }
    if (parser_->is_done()) return finish(BodyItem::end());
    return std::nullopt;
}

asio::awaitable<BodyItem> DaemonBodyStream::next() {
    for (;;) {
        if (std::optional<BodyItem> item = next_ready()) co_return std::move(*item);
        const std::span<char> space = body_read_space();
        // Once the request is written, a read is one operation here, without a frame of its own.
        if (writing_) {
            const IoResult<std::size_t> got = co_await read_some(space);
            if (std::optional<BodyItem> last = take_read(got)) co_return std::move(*last);
        } else {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()),
                                                            use_nothrow_awaitable);
            if (std::optional<BodyItem> last = take_read(read_outcome(ec, n))) co_return std::move(*last);
        }
    }
}

std::optional<BodyItem> DaemonBodyStream::take_read(const IoResult<std::size_t>& got) {
    last_read_ = got ? *got : 0;
    if (!got) return finish(BodyItem::failure(got.error()));
    if (*got == 0) {
        // The end of a body that runs to the close; any other body is cut short.
        error_code ec;
        parser_->put_eof(ec);
        if (!ec) return finish(BodyItem::end());
        return finish(BodyItem::failure(IoError::from(ec)));
    }
    buffer_.commit(*got);
    return std::nullopt;
}

namespace {

// The two ends of a pipe, closed with it.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    std::size_t capacity = 0;

    bool open() {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        read_end = ends[0];
        write_end = ends[1];
        const int size = ::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(DAEMON_CHUNK_BYTES));
        capacity = static_cast<std::size_t>(size > 0 ? size : ::fcntl(write_end, F_GETPIPE_SZ));
        return capacity > 0;
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

}  // namespace

asio::awaitable<std::optional<IoResult<void>>> DaemonBodyStream::move_rest_to(ClientStream& client) {
    const boost::optional<std::uint64_t> remaining = parser_->content_length_remaining();
    // What is buffered, a body still being written the other way or a chunked one go the usual way.
    if (finished_ || writing_ || !buffer_.empty() || parser_->chunked() || !remaining ||
        *remaining <= DAEMON_CHUNK_BYTES)
        co_return std::nullopt;
    Pipe pipe;
    if (!pipe.open()) co_return std::nullopt;

    constexpr unsigned FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    std::uint64_t left = *remaining;
    std::size_t in_pipe = 0;
    while (left > 0 || in_pipe > 0) {
        if (in_pipe == 0) {
            const std::size_t wanted = std::min<std::uint64_t>(left, pipe.capacity);
            const ssize_t n = ::splice(stream_.native_handle(), nullptr, pipe.write_end, nullptr, wanted, FLAGS);
            if (n > 0) {
                in_pipe = static_cast<std::size_t>(n);
                left -= in_pipe;
                continue;
            }
            // The same failures, with the same texts, as reading the body piece by piece would meet.
            error_code ec = n == 0 ? make_error_code(http::error::partial_message)
                                   : error_code(errno, boost::system::system_category());
            if (ec == asio::error::would_block) {
                auto [waited] = co_await stream_.async_wait(UpstreamStream::wait_read, use_nothrow_awaitable);
                ec = waited;
            }
            if (ec) {
                finish(BodyItem::end());
                co_return IoResult<void>(IoError::from(ec));
            }
            continue;
        }
        const ssize_t n = ::splice(pipe.read_end, nullptr, client.native_handle(), nullptr, in_pipe, FLAGS);
        if (n > 0) {
            in_pipe -= static_cast<std::size_t>(n);
            continue;
        }
        error_code ec = n == 0 ? make_error_code(asio::error::broken_pipe) : error_code(errno, boost::system::system_category());
        if (ec == asio::error::would_block) {
            auto [waited] = co_await client.async_wait(ClientStream::wait_write, use_nothrow_awaitable);
            ec = waited;
        }
        if (ec) {
            finish(BodyItem::end());
            co_return IoResult<void>(IoError::from(ec));
        }
    }
    finish(BodyItem::end());
    co_return IoResult<void>();
}

std::span<char> DaemonBodyStream::body_read_space() {
    // A read that filled all it was offered says more is waiting: offer twice as much next time. When
    // what is held and the last read fit in less than half, the buffer halves, so that a quiet stream
    // holds little between its pieces (a chunk's closing CR LF may still wait in it).
    const std::size_t capacity = buffer_.capacity();
    if (last_read_ == last_offer_ && last_offer_ > 0 && capacity < DAEMON_CHUNK_BYTES)
        buffer_.reallocate(std::min(capacity * 2, DAEMON_CHUNK_BYTES));
    else if (capacity > DAEMON_BUFFER_MIN_BYTES && buffer_.size() + last_read_ < capacity / 2)
        buffer_.reallocate(capacity / 2);
    const std::span<char> space = buffer_.prepare_free();
    last_offer_ = space.size();
    return space;
}

BodyItem DaemonBodyStream::finish(BodyItem last) {
    finished_ = true;
    writing_ = false;
    error_code ignored;
    stream_.close(ignored);
    return last;
}

}  // namespace sockward
