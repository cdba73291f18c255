#include "proxy/daemon_body_stream.hpp"

#include "proxy/header_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <string>
#include <string_view>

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
        auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, as_tuple(use_awaitable));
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
