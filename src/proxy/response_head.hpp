#pragma once
// The daemon's response head, read by the relay's own rules. They accept what the relay must pass on
// or leave out (a header value holding a control byte is left out, a Connection piece that names no
// header is ignored) where a strict parser would refuse the whole response. How the body is framed is
// left to Beast's parser: it is shown the status line and the lines that frame a body, as received,
// and nothing else, and then decodes the body. The headers are views into the head itself, which is
// the response's own read buffer: nothing of them is copied.

#include "wire/response.hpp"

#include <boost/asio/buffer.hpp>
// g++ 12 takes Beast's optional content length for uninitialised when the parser is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sockward {

// Where the head at the start of `bytes` ends, its blank line included; npos while it is incomplete.
// `searched`: how many bytes earlier calls have looked through already.
std::size_t find_head_end(std::string_view bytes, std::size_t searched);

// The status line and the Content-Length and Transfer-Encoding lines of a head, in their order and
// as received, then the blank line: a head for the parser to frame the body by. On the stack unless
// a daemon sends unusually long lines.
class FramingLines {
public:
    void append(std::string_view bytes);
    std::string_view view() const { return spill_.empty() ? std::string_view(inline_, used_) : spill_; }

private:
    char inline_[512];
    std::size_t used_ = 0;
    std::string spill_;
};

// An response's headers as views into its head, in the head's order, duplicates kept. The daemon's usual
// head fits inline, so that the list costs no heap block of its own; an unusual one spills to the heap.
using ResponseHeaders = boost::container::small_vector<Header, 16>;

// Splits a whole head (status line, header lines, blank line). `headers` gets every header with its
// name in lower case and its value without the blanks around it, a folded value joined by single
// spaces; `framing` the lines the parser frames the body by, as received. The head is rewritten in
// place for that (its names lowered, its folded values joined: never longer than they were), and the
// views point into it. False when a line is no header line: no colon, a name that is no token, or a
// line feed without its carriage return.
bool split_response_head(std::span<char> head, ResponseHeaders& headers, FramingLines& framing);

// Removes the hop-by-hop headers, and the headers the Connection header lists, with all their values.
void strip_hop_by_hop(ResponseHeaders& headers);

// What of the daemon's headers reaches the client: no hop-by-hop or listed header, no value that is no
// visible text, and no Content-Length, since the writer frames the response itself. True when a
// Content-Length survived the hop-by-hop strip: the response's length is then the parser's.
bool clean_for_relay(ResponseHeaders& headers);

// The daemon's response head may be large, but not without bound.
inline constexpr std::uint32_t DAEMON_HEAD_LIMIT = 1024 * 1024;

class ResponseParser final : public boost::beast::http::basic_parser<false> {
public:
    ResponseParser();

    unsigned status = 0;
    std::string_view piece;  // body bytes produced by the last put

private:
    using error_code = boost::system::error_code;
    using beast_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, beast_view, beast_view, int, error_code&) override {}
    void on_response_impl(int code, beast_view, int, error_code&) override { status = static_cast<unsigned>(code); }
    void on_field_impl(boost::beast::http::field, beast_view, beast_view, error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast_view body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, beast_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast_view body, error_code&) override;
    void on_finish_impl(error_code&) override {}
};

}  // namespace sockward
