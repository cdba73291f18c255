#include "proxy/daemon_body_stream.hpp"

#include "proxy/header_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace sockward {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

DaemonBodyStream::DaemonBodyStream(UpstreamStream stream) : stream_(std::move(stream)) { start_parser(); }

void DaemonBodyStream::start_parser() {
    parser_.emplace();
    // A statistics stream never ends and image lists can be large: the body is never limited.
    parser_->body_limit(boost::none);
    parser_->header_limit(DAEMON_HEAD_LIMIT);
}

boost::asio::awaitable<boost::system::error_code> DaemonBodyStream::read_head() {
    for (;;) {
        auto [ec, head_bytes] = co_await read_head_bytes();
        if (!ec) {
            blank_control_bytes(head_bytes);
            const std::size_t parsed = parser_->put(boost::asio::buffer(buffer_.data().data(), head_bytes), ec);
            // The parser ends a head where this reader does; anything else is no answer to relay.
            if (!ec && parsed != head_bytes) ec = http::error::bad_line_ending;
            buffer_.consume(head_bytes);
        }
        const unsigned status = ec ? 0 : parser_->get().result_int();
        // Nothing asks the daemon to switch protocols (Upgrade never reaches it), and a status below
        // 100 is no HTTP status: neither can be relayed as the answer.
        if (!ec && (status < 100 || status == 101)) ec = http::error::bad_status;
        if (ec) {
            finish();
            co_return ec;
        }
        if (status >= 200) co_return ec;
        // An interim answer precedes the final one on the same connection; the bytes after it are
        // already in buffer_ or still to come, and belong to the next head.
        start_parser();
    }
}

boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> DaemonBodyStream::read_head_bytes() {
    constexpr std::string_view BLANK_LINE = "\r\n\r\n";
    std::size_t searched = 0;
    for (;;) {
        const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (const std::size_t end = held.find(BLANK_LINE, searched); end != std::string_view::npos)
            co_return std::pair(boost::system::error_code(), end + BLANK_LINE.size());
        if (held.size() >= DAEMON_HEAD_LIMIT) co_return std::pair(make_error_code(http::error::header_limit), 0);
        searched = held.size() < BLANK_LINE.size() ? 0 : held.size() - (BLANK_LINE.size() - 1);
        // Grown the way Beast grows it: a small head costs a small buffer.
        const std::size_t room = boost::beast::read_size(buffer_, DAEMON_CHUNK_BYTES);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), as_tuple(use_awaitable));
        if (ec) co_return std::pair(ec, 0);
        buffer_.commit(n);
    }
}

void DaemonBodyStream::blank_control_bytes(std::size_t head_bytes) {
    // The parser refuses a control byte anywhere in a head, which would turn the whole answer into a
    // failure; a header value holding one is only to be left out. Made a byte of 0x80 or above, it
    // still fails in a header name, and in a value it is no visible text, so the relay drops that
    // header. The status line is left as it came: a control byte there is still no HTTP answer. CR LF
    // line ends are kept; a CR that no LF follows is no line end.
    auto* head = static_cast<unsigned char*>(buffer_.data().data());
    std::size_t i = 0;
    while (head[i] != '\n') ++i;  // the head ends in a blank line, so there is one
    for (++i; i < head_bytes; ++i) {
        const unsigned char c = head[i];
        const bool line_end = c == '\n' || (c == '\r' && i + 1 < head_bytes && head[i + 1] == '\n');
        if (!is_field_value_byte(c) && !line_end) head[i] = 0xFF;
    }
}

std::uint16_t DaemonBodyStream::status() const { return static_cast<std::uint16_t>(parser_->get().result_int()); }

UpstreamHeaders DaemonBodyStream::headers() const {
    UpstreamHeaders out;
    for (const auto& field : parser_->get())
        out.emplace_back(to_lower_ascii(field.name_string()), std::string(field.value()));
    return out;
}

boost::asio::awaitable<BodyItem> DaemonBodyStream::next() {
    if (finished_) co_return BodyItem::end();
    if (!chunk_) chunk_ = std::make_unique<char[]>(DAEMON_CHUNK_BYTES);
    while (!parser_->is_done()) {
        auto& body = parser_->get().body();
        body.data = chunk_.get();
        body.size = DAEMON_CHUNK_BYTES;
        // Beast reads the socket into buffer_ and moves the decoded body bytes into the chunk buffer:
        // one copy per chunk, the parser's price for de-chunking in place of us.
        auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, as_tuple(use_awaitable));
        // A full chunk buffer only means "hand this over and come back".
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            finish();
            co_return BodyItem::failure(IoError::from(ec).text());
        }
        const std::size_t produced = DAEMON_CHUNK_BYTES - body.size;
        if (produced > 0) co_return BodyItem::chunk(std::string_view(chunk_.get(), produced));
    }
    finish();
    co_return BodyItem::end();
}

void DaemonBodyStream::finish() {
    finished_ = true;
    chunk_.reset();
    boost::system::error_code ignored;
    stream_.close(ignored);
}

}  // namespace sockward
