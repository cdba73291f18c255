#include "server/head_fields.hpp"

#include "server/unicode_text.hpp"

#include <charconv>

namespace sockward {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// lower_case must already be in lower case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_case) {
    if (text.size() != lower_case.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != lower_case[i]) return false;
    return true;
}

}  // namespace

bool is_content_length(std::string_view name) { return equals_ignoring_ascii_case(name, "content-length"); }
bool is_connection(std::string_view name) { return equals_ignoring_ascii_case(name, "connection"); }

std::uint64_t parse_content_length(std::string_view value) {
    std::string_view digits = trim_unicode_whitespace(value);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars takes no sign for unsigned types and reports overflow, so "-1", "++1" and 2^64 fail here.
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return length;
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
