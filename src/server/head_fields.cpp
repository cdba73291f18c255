/*
 * Reduces Content-Length and Connection values to a body length and a keep-alive decision.
 */
#include "server/head_fields.hpp"

#include "wire/unicode_text.hpp"
#include "wire/http_chars.hpp"

namespace sockward {

bool is_content_length(std::string_view name) { return equals_ignoring_ascii_case(name, CONTENT_LENGTH); }
bool is_connection(std::string_view name) { return equals_ignoring_ascii_case(name, "connection"); }

std::uint64_t parse_content_length(std::string_view value) {
    return parse_decimal_u64(trim_unicode_whitespace(value)).value_or(0);
}

void ConnectionTokens::add(std::string_view value) {
    for_each_list_element(value, [this](std::string_view token) {
        // Flags are only ever set, so tokens add up over repeated headers in any order.
        close_ = close_ || equals_ignoring_ascii_case(token, "close");
        keep_alive_ = keep_alive_ || equals_ignoring_ascii_case(token, "keep-alive");
    });
}

// Minor version 0 needs "keep-alive" and ignores "close"; others persist unless "close" was seen.
bool ConnectionTokens::keep_alive(int minor_version) const { return minor_version == 0 ? keep_alive_ : !close_; }

}  // namespace sockward
