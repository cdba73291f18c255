#pragma once
// Text taken from header bytes: decoded as UTF-8 and trimmed of Unicode white space.

#include <string>
#include <string_view>

namespace sockward {

// Each ill-formed sequence (its maximal subpart) becomes one U+FFFD; everything else is kept.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes White_Space characters (not only ASCII blanks) from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace sockward
