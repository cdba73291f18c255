/*
 * Repairs and trims UTF-8 text by walking it one sequence at a time with next_utf8_sequence.
 * Decoding builds a new string or extends one, while trimming only narrows the view it was given.
 */
#include "wire/unicode_text.hpp"

#include "wire/utf8.hpp"

namespace sockward {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    // Only a first estimate: one bad byte can grow into the three of U+FFFD.
    text.reserve(bytes.size());
    append_utf8_lossy(text, bytes);
    return text;
}

// Well-formed runs are copied whole: for "a", 0xFF, "b" the bad byte flushes "a", adds U+FFFD and
// restarts the run at "b", which the final append copies.
void append_utf8_lossy(std::string& text, std::string_view bytes) {
    std::size_t run_start = 0;  // start of the well-formed run not yet copied
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Sequence seq = next_utf8_sequence(bytes.substr(pos));
        if (!seq.valid) {
            text.append(bytes.substr(run_start, pos - run_start));
            text.append(REPLACEMENT_CHARACTER);
            run_start = pos + seq.length;
        }
        pos += seq.length;
    }
    text.append(bytes.substr(run_start));
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence first = next_utf8_sequence(text);
        if (!is_white_space(first.code_point)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        // Steps back to the lead byte: with "a" then C2 A0, last moves from 2 to 1, and U+00A0 is
        // removed as two bytes.
        std::size_t last = text.size() - 1;
        while (last > 0 && is_continuation(text[last])) --last;
        if (!is_white_space(next_utf8_sequence(text.substr(last)).code_point)) break;
        text.remove_suffix(text.size() - last);
    }
    return text;
}

}  // namespace sockward
