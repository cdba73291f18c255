#pragma once
// Byte classes of HTTP/1 messages and the header names and values made of them, ASCII case folding
// and decimal numbers, shared by the request parser, the request reader and both sides of the proxy.
// Header-only: the parser uses them per byte.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sockward {

inline constexpr std::string_view CONTENT_LENGTH = "content-length";
inline constexpr std::string_view CRLF = "\r\n";

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The white space around header values and between list elements: space and horizontal tab.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

namespace detail {
constexpr std::array<bool, 256> make_tchar_table() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}
inline constexpr std::array<bool, 256> TCHAR_TABLE = make_tchar_table();
}  // namespace detail

// tchar: "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
constexpr bool is_tchar(unsigned char c) { return detail::TCHAR_TABLE[c]; }

// field-vchar, SP and HTAB, obs-text (0x80..0xFF) included: every byte but the other controls and DEL.
constexpr bool is_field_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// 1 to 65535 token characters: a header name.
inline bool is_header_name(std::string_view name) {
    return !name.empty() && name.size() <= 65535 &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// What may go into a header value on the wire.
inline bool is_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return is_field_value_byte(c); });
}

// Tab or 0x20..0x7E only: the values relayed to clients.
inline bool is_visible_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

inline std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// An optional single "+" then one or more ASCII digits, fitting in 64 unsigned bits.
inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars takes no sign for unsigned types and reports overflow, so "-1", "++1" and 2^64 fail.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace sockward
