#include "proxy/answer_parser.hpp"

namespace sockward {

AnswerParser::AnswerParser() {
    // A statistics stream never ends and image lists can be large: the body is never limited.
    body_limit(boost::none);
    header_limit(DAEMON_HEAD_LIMIT);
    eager(false);  // one framing step per put, so that each piece of body is seen on its own
}

std::size_t AnswerParser::on_body_impl(beast_view body, error_code&) {
    piece = body;
    return body.size();
}

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, beast_view body, error_code&) {
    piece = body;
    return body.size();
}

}  // namespace sockward
