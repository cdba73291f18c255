#pragma once
// Beast's response parser, where it serves the relay: it frames the daemon's body (Content-Length,
// chunked coding or the connection's end, and no body for 204 and 304) and decodes chunks. It keeps
// nothing of its own: the status, and the body bytes of the last put as a view into the caller's
// buffer. Header fields are the relay's to read (answer_head.hpp); this parser is shown only the lines
// that frame a body.

#include <boost/asio/buffer.hpp>
// g++ 12 takes Beast's optional content length for uninitialised when the parser is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string_view>

namespace sockward {

// The daemon's response head may be large, but not without bound.
inline constexpr std::uint32_t DAEMON_HEAD_LIMIT = 1024 * 1024;

class AnswerParser final : public boost::beast::http::basic_parser<false> {
public:
    AnswerParser();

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
