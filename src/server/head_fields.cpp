#include "server/head_fields.hpp"

#include "server/unicode_text.hpp"
#include "wire/http_chars.hpp"

namespace sockward {

bool is_content_length(std::string_view name) { return equals_ignoring_ascii_case(name, CONTENT_LENGTH); }
bool is_connection(std::string_view name) { return equals_ignoring_ascii_case(name, "connection"); }

std::uint64_t parse_content_length(std::string_view value) {
    return parse_decimal_u64(trim_unicode_whitespace(value)).value_or(0);
}

void ConnectionTokens::add(std::string_view value) {
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view token = trim_unicode_whitespace(value.substr(0, comma));
        close_ = close_ || equals_ignoring_ascii_case(token, "close");
        keep_alive_ = keep_alive_ || equals_ignoring_ascii_case(token, "keep-alive");
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

bool ConnectionTokens::keep_alive(int minor_version) const { return minor_version == 0 ? keep_alive_ : !close_; }

}  // namespace sockward
