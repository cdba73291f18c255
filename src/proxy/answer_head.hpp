#pragma once
// The daemon's answer head, read by the relay's own rules. They accept what the relay must pass on or
// leave out (a header value holding a control byte is left out, a Connection piece that names no
// header is ignored) where a strict parser would refuse the whole answer. How the body is framed is
// left to the parser: it is shown the status line and the lines that frame a body, as received, and
// nothing else. The headers are views into the head itself, which is the answer's own read buffer:
// nothing of them is copied.

#include "wire/response.hpp"

#include <boost/container/small_vector.hpp>

#include <cstddef>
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

// An answer's headers as views into its head, in the head's order, duplicates kept. The daemon's usual
// head fits inline, so that the list costs no heap block of its own; an unusual one spills to the heap.
using AnswerHeaders = boost::container::small_vector<Header, 16>;

// Splits a whole head (status line, header lines, blank line). `headers` gets every header with its
// name in lower case and its value without the blanks around it, a folded value joined by single
// spaces; `framing` the lines the parser frames the body by, as received. The head is rewritten in
// place for that (its names lowered, its folded values joined: never longer than they were), and the
// views point into it. False when a line is no header line: no colon, a name that is no token, or a
// line feed without its carriage return.
bool split_answer_head(std::span<char> head, AnswerHeaders& headers, FramingLines& framing);

// Removes the hop-by-hop headers, and the headers the Connection header lists, with all their values.
void strip_hop_by_hop(AnswerHeaders& headers);

// What of the daemon's headers reaches the client: no hop-by-hop or listed header, no value that is no
// visible text, and no Content-Length, since the writer frames the answer itself. True when a
// Content-Length survived the hop-by-hop strip: the answer's length is then the parser's.
bool clean_for_relay(AnswerHeaders& headers);

}  // namespace sockward
