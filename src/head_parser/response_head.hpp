#pragma once
// The daemon's response head, read in one pass once the whole of it is in the buffer: the status
// line, the header list and how the body is framed. The status line and the lines that frame a body
// (Content-Length, Transfer-Encoding) are judged as Beast (1.81 and 1.83 alike) judges a response;
// the other header lines by the relay's own rules, which accept what the relay must pass on or leave
// out (a value holding a control byte is left out later) where a strict parser would refuse the
// whole response.
// The headers are views into the head itself, which is rewritten in place: nothing is copied and
// nothing is allocated unless a daemon sends more than 16 headers.

#include "wire/response.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sockward {

// Where the head at the start of `bytes` ends, its blank line included; npos while it is incomplete.
// `searched`: how many bytes earlier calls have looked through already.
std::size_t find_head_end(std::string_view bytes, std::size_t searched);

// A response's headers as views into its head, in the head's order, duplicates kept. The daemon's usual
// head fits inline, so that the list costs no heap block of its own; an unusual one spills to the heap.
using ResponseHeaders = boost::container::small_vector<Header, 16>;

enum class BodyFraming : std::uint8_t {
    None,        // 1xx, 204, 304, or a Content-Length of 0
    Sized,       // by the Content-Length
    Chunked,     // chunked was the last transfer coding
    UntilClose,  // neither: the body runs until the daemon closes
};

struct ResponseHead {
    std::uint16_t status = 0;  // three digits, 000 to 999
    BodyFraming framing = BodyFraming::None;
    // The daemon's Content-Length, whatever the framing (a 204 or 304 may carry one): Sized bodies
    // have exactly this many bytes.
    std::optional<std::uint64_t> content_length;
};

// Reads a whole head (status line, header lines, blank line). `headers` gets every header with its
// name in lower case and its value without the blanks around it, a folded value joined by single
// spaces; the head is rewritten in place for that (names lowered, folded values joined: never longer
// than they were) and the views point into it. The error, in Beast's terms, when the head is refused:
// bad_field for a line that is no header line (no colon, a name that is no token, a line feed without
// its carriage return), Beast's own error for a status line or a framing line Beast refuses.
boost::system::error_code parse_response_head(std::span<char> head, ResponseHead& out, ResponseHeaders& headers);

}  // namespace sockward
