#pragma once
// What HTTP/1 headers are made of, and the rules for passing them on, for both directions: byte
// classes, ASCII case folding, decimal numbers, UTF-8 (scanned, decoded with U+FFFD, trimmed of Unicode
// white space), the elements of a comma-separated list, and the one table of header names the relay
// treats specially. Per-byte tests are inline: the parser uses them per byte.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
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

// An optional single "+" then one or more ASCII digits, fitting in 64 unsigned bits.
inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars takes no sign for unsigned types and reports overflow, so "-1", "++1" and 2^64 fail.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Utf8Sequence {
    std::size_t length;    // bytes taken, at least 1
    bool valid;            // false: the bytes are the maximal ill-formed subpart, replaced as one U+FFFD
    char32_t code_point;   // the character, when valid
};

// bytes must not be empty.
Utf8Sequence next_utf8_sequence(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Each ill-formed sequence (its maximal subpart) becomes one U+FFFD; everything else is kept.
std::string decode_utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& text, std::string_view bytes);  // the same, decoded onto the end of text

// Removes White_Space characters (not only ASCII blanks) from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Calls use(element) for each element of a comma-separated value of valid UTF-8 ("close, TE"),
// trimmed as above, in order; empty elements are skipped.
template <class Use>
void for_each_list_element(std::string_view value, Use&& use) {
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view element = trim_unicode_whitespace(value.substr(0, comma));
        if (!element.empty()) use(element);
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

// The names the relay treats specially, lower case: hop-by-hop names go to neither side, the names
// that say where a request came from never reach the daemon (it is told "host: docker" alone).
inline constexpr std::array<std::string_view, 9> HOP_BY_HOP_HEADERS{
    "connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",          "transfer-encoding", "upgrade"};

inline constexpr std::array<std::string_view, 5> CLIENT_ORIGIN_HEADERS{
    "forwarded", "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "host"};

// Case-insensitive (ASCII only) tests against the two lists above.
bool is_hop_by_hop(std::string_view name);
bool is_client_origin(std::string_view name);

// The name in lower case, appended to out.
void append_lower_ascii(std::string& out, std::string_view name);

}  // namespace sockward
