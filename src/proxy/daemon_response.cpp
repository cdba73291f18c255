#include "proxy/daemon_response.hpp"

#include "proxy/body_splice.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace sockward {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

DaemonConnection::DaemonConnection(DaemonStream stream, UpstreamRequest request)
    : stream_(std::move(stream)), request_(std::move(request)) {
    account_write({}, send_now(stream_.native_handle(), unwritten()));
}

std::array<asio::const_buffer, 2> DaemonConnection::unwritten() const {
    const std::size_t head = std::min(written_, request_.head.size());
    const std::size_t body = written_ - head;
    return {asio::buffer(request_.head.data() + head, request_.head.size() - head),
            asio::buffer(request_.body.data() + body, request_.body.size() - body)};
}

void DaemonConnection::account_write(const error_code& ec, std::size_t bytes) {
    written_ += bytes;
    // A daemon that closed or will not read more has said all it will: only its response counts now.
    if (ec || written_ == request_.head.size() + request_.body.size()) {
        writing_ = false;
        // Let go, not just emptied: a stream may last long after its request was written.
        UpstreamRequest().head.swap(request_.head);
        UpstreamRequest().body.swap(request_.body);
    }
}

DaemonConnection::ReadSome DaemonConnection::read_some(std::span<char> space) {
    // Once the request is written, a read is one operation, without a coroutine frame of its own.
    if (!writing_) return stream_.async_read_some(asio::buffer(space.data(), space.size()), use_nothrow_awaitable);
    return read_while_writing(space);
}

DaemonConnection::ReadSome DaemonConnection::read_while_writing(std::span<char> space) {
    namespace experimental = asio::experimental;
    while (writing_) {
        // One write and one read in flight: the first to complete ends the wait, the other is
        // cancelled, and what both did is kept.
        auto [order, write_ec, written, read_ec, got] =
            co_await experimental::make_parallel_group(
                stream_.async_write_some(unwritten(), asio::deferred),
                stream_.async_read_some(asio::buffer(space.data(), space.size()), asio::deferred))
                .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        account_write(write_ec == asio::error::operation_aborted ? error_code() : write_ec, written);
        const bool read_done = got > 0 || (read_ec && read_ec != asio::error::operation_aborted);
        if (read_done || write_ec == asio::error::operation_aborted) co_return std::tuple(read_ec, got);
    }
    co_return co_await stream_.async_read_some(asio::buffer(space.data(), space.size()), use_nothrow_awaitable);
}

std::tuple<error_code, std::size_t> DaemonConnection::read_now(std::span<char> space) {
    const ssize_t got = ::recv(stream_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (got > 0) return {error_code(), static_cast<std::size_t>(got)};
    if (got == 0) return {asio::error::eof, 0};
    return {error_code(errno, boost::system::system_category()), 0};
}

void DaemonConnection::close() {
    writing_ = false;
    error_code ignored;
    stream_.close(ignored);
}

DaemonResponse::DaemonResponse(DaemonConnection connection) : connection_(std::move(connection)) {}

// What the daemon has sent is read at once, with no operation and no trip through the scheduler, when it
// is likely there: after a wait said so, or after a read that filled all it was offered. Otherwise, or
// when nothing turned out to be there, the response waits with no buffer: it goes back to its worker
// (would_block says so, and the caller takes one again), unless it holds bytes or has grown while reads
// kept filling it and not yet halved back to the first size. The head and a stream's pieces are waited
// for first: the daemon has seldom answered the moment its request is sent, and a read that finds
// nothing costs a receive more than the wait's re-arming. While the request is still being written, a
// read goes along with it.
DaemonConnection::ReadSome DaemonResponse::read_or_wait(std::span<char> space) {
    if (connection_.writing()) co_return co_await connection_.read_some(space);
    if (likely_more_) {
        const std::tuple<error_code, std::size_t> read = connection_.read_now(space);
        if (std::get<0>(read) != asio::error::would_block) co_return read;
    }
    if (buffer_.capacity() <= DAEMON_BUFFER_BYTES) buffer_.release_if_empty();
    auto [ec] = co_await connection_.stream().async_wait(DaemonStream::wait_read, use_nothrow_awaitable);
    likely_more_ = true;  // the wait says bytes are there
    co_return std::tuple(ec ? ec : error_code(asio::error::would_block), std::size_t{0});
}

asio::awaitable<IoResult<void>> DaemonResponse::read_head() {
    for (;;) {
        std::size_t searched = 0;
        std::size_t head_bytes = 0;
        while ((head_bytes = find_head_end(buffer_.data(), searched)) == std::string_view::npos) {
            if (buffer_.size() >= DAEMON_HEAD_LIMIT) {
                finish(BodyItem::end());
                co_return IoError::from(http::error::header_limit);
            }
            searched = buffer_.size();
            if (buffer_.capacity() == 0) buffer_.reallocate(DAEMON_BUFFER_BYTES);
            std::span<char> space = buffer_.prepare_free();
            space = space.first(std::min<std::size_t>(space.size(), DAEMON_HEAD_LIMIT - buffer_.size()));
            auto [ec, n] = co_await read_or_wait(space);
            if (ec == asio::error::would_block) continue;
            const IoResult<std::size_t> got = read_outcome(ec, n);
            if (!got || *got == 0) {
                finish(BodyItem::end());
                co_return got ? IoError::from(http::error::partial_message) : got.error();
            }
            buffer_.commit(*got);
            likely_more_ = *got == space.size();
        }
        if (const error_code ec = take_head(head_bytes)) {
            finish(BodyItem::end());
            co_return IoError::from(ec);
        }
        // An interim response precedes the final one on the same connection; the bytes after it are
        // already in the buffer or still to come, and belong to the next head.
        if (head_.status >= 200) co_return IoResult<void>{};
        headers_.clear();
    }
}

error_code DaemonResponse::take_head(std::size_t head_bytes) {
    head_ = ResponseHead{};
    error_code ec = parse_response_head(buffer_.writable_data().first(head_bytes), head_, headers_);
    // Consuming never moves bytes: the headers' views stay where they are until the next read.
    buffer_.consume(head_bytes);
    // Nothing asks the daemon to switch protocols (Upgrade never reaches it), and a status below 100 is
    // no HTTP status: neither can be relayed as the response.
    if (!ec && (head_.status < 100 || head_.status == 101)) ec = http::error::bad_status;
    if (ec) return ec;
    sized_ = clean_for_relay(headers_);
    remaining_ = head_.framing == BodyFraming::Sized ? *head_.content_length : 0;
    if (head_.framing == BodyFraming::Chunked) chunks_.emplace();
    return {};
}

std::optional<std::uint64_t> DaemonResponse::declared_length() const {
    if (!sized_) return std::nullopt;
    return head_.content_length;
}

std::optional<BodyItem> DaemonResponse::next_ready() {
    if (finished_) return BodyItem::end();
    // Consuming never moves bytes, so a piece stays where it is until the next read.
    switch (head_.framing) {
    case BodyFraming::None:
        return finish(BodyItem::end());
    case BodyFraming::Sized: {
        if (remaining_ == 0) return finish(BodyItem::end());
        if (buffer_.empty()) return std::nullopt;
        const std::string_view piece = buffer_.data().substr(0, std::min<std::uint64_t>(remaining_, buffer_.size()));
        buffer_.consume(piece.size());
        remaining_ -= piece.size();
        return BodyItem::chunk(piece);
    }
    case BodyFraming::Chunked:
        return next_chunked();
    case BodyFraming::UntilClose:
        break;
    }
    if (buffer_.empty()) return std::nullopt;
    const std::string_view piece = buffer_.data();
    buffer_.consume(piece.size());
    return BodyItem::chunk(piece);
}

std::optional<BodyItem> DaemonResponse::next_chunked() {
    // The decoder takes every byte up to the end of the piece it yields, or all of them: nothing of a
    // size line or a trailer waits in the buffer for the next read.
    while (!buffer_.empty()) {
        const ChunkStep step = chunks_->next(buffer_.data());
        buffer_.consume(step.used);
        switch (step.status) {
        case ChunkStatus::Data:
            return BodyItem::chunk(step.data);
        case ChunkStatus::NeedMore:
            break;
        case ChunkStatus::Done:
            return finish(BodyItem::end());
        case ChunkStatus::Failed:
            return finish(BodyItem::failure(IoError::from(chunks_->error())));
        }
    }
    return std::nullopt;
}

bool DaemonResponse::splices_the_rest(const ClientStream* direct) const {
    // What is buffered, a request still being written the other way or a chunked body go the usual way.
    // Only a body the client reads by its length takes bytes as they come: the writer offers its
    // socket only then.
    return direct != nullptr && declared_length() && !connection_.writing() && buffer_.empty() &&
           head_.framing == BodyFraming::Sized && remaining_ > DAEMON_CHUNK_BYTES;
}

asio::awaitable<BodyItem> DaemonResponse::next(ClientStream* direct) {
    for (;;) {
        if (std::optional<BodyItem> item = next_ready()) co_return std::move(*item);
        if (splices_the_rest(direct)) {
            std::optional<IoResult<void>> moved =
                co_await splice_body(connection_.stream(), *direct, remaining_, DAEMON_CHUNK_BYTES);
            if (moved) co_return finish(*moved ? BodyItem::end() : BodyItem::failure(moved->error()));
        }
        auto [ec, n] = co_await read_or_wait(body_read_space());
        if (ec == asio::error::would_block) continue;
        if (std::optional<BodyItem> last = take_read(read_outcome(ec, n))) co_return std::move(*last);
    }
}

std::optional<BodyItem> DaemonResponse::take_read(const IoResult<std::size_t>& got) {
    last_read_ = got ? *got : 0;
    likely_more_ = last_read_ == last_offer_;
    if (!got) return finish(BodyItem::failure(got.error()));
    if (*got == 0) {
        // The end of a body that runs to the close; any other body is cut short.
        if (head_.framing == BodyFraming::UntilClose) return finish(BodyItem::end());
        return finish(BodyItem::failure(IoError::from(http::error::partial_message)));
    }
    buffer_.commit(*got);
    return std::nullopt;
}

std::span<char> DaemonResponse::body_read_space() {
    // A read that filled all it was offered says more is waiting: offer twice as much next time. When
    // what is held and the last read fit in less than half, the buffer halves, down to the first size.
    const std::size_t capacity = buffer_.capacity();
    if (capacity == 0)
        buffer_.reallocate(DAEMON_BUFFER_BYTES);
    else if (last_read_ == last_offer_ && last_offer_ > 0 && capacity < DAEMON_CHUNK_BYTES)
        buffer_.reallocate(std::min(capacity * 2, DAEMON_CHUNK_BYTES));
    else if (capacity > DAEMON_BUFFER_BYTES && buffer_.size() + last_read_ < capacity / 2)
        buffer_.reallocate(capacity / 2);
    const std::span<char> space = buffer_.prepare_free();
    last_offer_ = space.size();
    return space;
}

BodyItem DaemonResponse::finish(BodyItem last) {
    finished_ = true;
    connection_.close();
    return last;
}

}  // namespace sockward
