#pragma once
// A stateless HTTP/1.x request-head parser over a span of bytes, re-run from the start after
// every read. Results are views into the caller's buffer; nothing is allocated.

#include <array>
#include <cstddef>
#include <string_view>

namespace sockward {

inline constexpr std::size_t MAX_HEADERS = 64;

struct HeaderSlot {
    std::string_view name;
    std::string_view value;  // without the spaces and tabs around it
};

struct ParsedHead {
    std::size_t head_len = 0;  // up to and including the blank line that ends the head
    std::string_view method;
    std::string_view target;
    int minor_version = 1;     // 0 or 1
    std::size_t header_count = 0;
};

enum class ParseStatus { Complete, Incomplete, Error };

struct ParseResult {
    ParseStatus status = ParseStatus::Incomplete;
    ParsedHead head;               // Complete only
    std::string_view error;        // Error only: one of the parser's fixed texts
};

// headers receives at most MAX_HEADERS pairs; a head with more is an error ("too many headers").
ParseResult parse_request_head(std::string_view buffer, std::array<HeaderSlot, MAX_HEADERS>& headers);

}  // namespace sockward
