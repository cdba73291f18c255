#pragma once
// Strict UTF-8 decoding, one code point at a time.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sockward {

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken from the input
};

// The code point at the start of text (not empty); nullopt for a malformed, overlong or surrogate
// sequence or one above U+10FFFF.
std::optional<CodePoint> decode_utf8(std::string_view text);

}  // namespace sockward
