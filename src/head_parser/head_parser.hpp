#pragma once
// An HTTP/1.x request-head parser over a span of bytes that may still grow. A RequestHeadParser
// remembers how far it got, so a head that arrives in many reads is scanned once. Header slots
// hold offsets into the bytes, method and target are views into the buffer of the call that
// completes the head; nothing is allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sockward {

inline constexpr std::size_t MAX_HEADERS = 64;

// One header line as offsets from the start of the bytes given to parse, so that a slot filled
// by an earlier call stays right wherever the buffer has moved since.
struct HeaderSlot {
    std::uint32_t name_begin = 0;
    std::uint32_t name_end = 0;
    std::uint32_t value_begin = 0;  // the value without the spaces and tabs around it
    std::uint32_t value_end = 0;

    // bytes: those the head was parsed from, wherever they are now.
    std::string_view name(std::string_view bytes) const { return bytes.substr(name_begin, name_end - name_begin); }
    std::string_view value(std::string_view bytes) const { return bytes.substr(value_begin, value_end - value_begin); }
};

// The header lines of one head, filled by the parser in the order received.
using HeaderLines = std::array<HeaderSlot, MAX_HEADERS>;

struct ParsedHead {
    std::size_t head_len = 0;  // up to and including the blank line that ends the head
    std::string_view method;   // both into the buffer of the call that gave this result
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

namespace detail {

// Where the scan of one head stands. Offsets, never pointers: the buffer may move between calls.
// 32 bits keep the parser small; the bytes of a buffer past 4 GiB are never looked at.
struct HeadScanState {
    std::uint32_t pos = 0;           // bytes judged so far
    std::uint32_t method_start = 0;  // after any empty lines before the request line
    std::uint32_t method_end = 0;    // the space after the method
    std::uint32_t target_end = 0;    // the space after the target
    std::uint32_t line_start = 0;    // the header line being read
    std::uint32_t name_end = 0;      // its colon
    std::uint32_t value_start = 0;   // its value, after the blanks
    std::uint8_t part = 0;           // the part of the head that pos is in
    std::uint8_t header_count = 0;
    std::uint8_t target_not_ascii = 0;  // 1 once the target has a byte from 0x80 up
};

}  // namespace detail

// One head: call parse with the same bytes plus more after each read. The bytes already given
// must not change, but the buffer may move between calls. Each call fills only the slots of the
// lines it completes, so the slot array must keep what earlier calls put in it; it may be copied
// elsewhere between calls. After Complete or Error, further calls give the same result. Use a
// new parser for the next head.
class RequestHeadParser {
public:
    // headers receives at most MAX_HEADERS slots; a head with more is an error ("too many headers").
    ParseResult parse(std::string_view buffer, std::array<HeaderSlot, MAX_HEADERS>& headers);

private:
    detail::HeadScanState state_;
};

// The whole head in one call: the same result as a fresh RequestHeadParser's parse.
ParseResult parse_request_head(std::string_view buffer, std::array<HeaderSlot, MAX_HEADERS>& headers);

}  // namespace sockward
