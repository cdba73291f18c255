#pragma once
// UTF-8 scanning, one sequence at a time, by the table of well-formed byte sequences.

#include <cstddef>
#include <string_view>

namespace sockward {

struct Utf8Sequence {
    std::size_t length;    // bytes taken, at least 1
    bool valid;            // false: the bytes are the maximal ill-formed subpart, replaced as one U+FFFD
    char32_t code_point;   // the character, when valid
};

// bytes must not be empty.
Utf8Sequence next_utf8_sequence(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace sockward
