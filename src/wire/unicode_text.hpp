#pragma once
// Text taken from header bytes: decoded as UTF-8, trimmed of Unicode white space, split into the
// elements of a comma-separated list.

#include <cstddef>
#include <string>
#include <string_view>

namespace sockward {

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

}  // namespace sockward
