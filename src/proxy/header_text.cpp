/*
 * Checks header names and values byte by byte, and lowers the case of ASCII text in a copy.
 */
#include "proxy/header_text.hpp"

#include <algorithm>
#include <string_view>

namespace sockward {

bool is_header_name(std::string_view name) {
    return !name.empty() && name.size() <= 65535 &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// An empty value passes, here and in is_visible_text, since all_of holds for no bytes;
// is_header_name refuses an empty name itself.
bool is_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return is_field_value_byte(c); });
}

bool is_visible_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        // DEL (0x7F) and every byte from 0x80 up fail, so UTF-8 text beyond ASCII is refused.
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace sockward
