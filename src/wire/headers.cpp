/*
 * Decodes UTF-8 one sequence at a time and matches header names without regard to ASCII case.
 * Validation, lossy decoding and trimming share next_utf8_sequence and advance by the length it
 * reports, which is at least 1, so their loops end. It reads the first byte unchecked, so they
 * call it only while bytes remain.
 */
#include "wire/headers.hpp"

namespace sockward {

namespace {

struct ByteRange {
    unsigned char low;
    unsigned char high;
};

constexpr ByteRange CONTINUATION{0x80, 0xBF};

// The range the second byte must fall in after a lead byte; {0, 0} for bytes that cannot lead.
// The narrow ranges rule out overlong forms, surrogates and code points above U+10FFFF.
ByteRange second_byte_range(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return CONTINUATION;
    if (lead == 0xE0) return {0xA0, 0xBF};
    // Tested before the E1 to EF range, which also covers ED: otherwise ED A0 80 would decode to
    // the surrogate U+D800.
    if (lead == 0xED) return {0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return CONTINUATION;
    if (lead == 0xF0) return {0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return CONTINUATION;
    if (lead == 0xF4) return {0x80, 0x8F};
    return {0, 0};
}

// Expects a lead byte that second_byte_range accepted; a stray 0x80 would be given length 2.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

bool in_range(unsigned char byte, ByteRange range) { return byte >= range.low && byte <= range.high; }

}  // namespace

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {1, true, lead};
    const ByteRange second = second_byte_range(lead);
    if (second.high == 0) return {1, false, 0};

    const std::size_t length = sequence_length(lead);
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
    // AC goes from 0x2 to 0x82 to 0x20AC.
    char32_t code_point = lead & (0x7F >> length);
    std::size_t taken = 1;
    // A sequence cut short by a byte outside its range (or by the end) is replaced up to that byte.
    while (taken < length) {
        if (taken == bytes.size()) return {taken, false, 0};
        const auto byte = static_cast<unsigned char>(bytes[taken]);
        // The byte that does not fit is left uncounted, so the next call starts at it: E2 82 41
        // yields an invalid length of 2, then "A".
        if (!in_range(byte, taken == 1 ? second : CONTINUATION)) return {taken, false, 0};
        code_point = (code_point << 6) | (byte & 0x3F);
        ++taken;
    }
    return {length, true, code_point};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Sequence seq = next_utf8_sequence(bytes);
        if (!seq.valid) return false;
        bytes.remove_prefix(seq.length);
    }
    return true;
}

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
    // Only a first estimate: one bad byte becomes three, so the text can outgrow it.
    text.reserve(bytes.size());
    append_utf8_lossy(text, bytes);
    return text;
}

// Well-formed bytes are copied in whole runs, cut only at an invalid sequence: "a", FF, "b"
// appends "a", the replacement, then "b". The input must not view the output string, whose storage
// may move.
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

// The result views the same bytes as the argument. An ill-formed sequence has code point 0, which
// is not white space, so trimming stops there.
std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence first = next_utf8_sequence(text);
        if (!is_white_space(first.code_point)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes to the last character's lead: in 61 C2 A0 it moves
        // from index 2 to 1, decodes U+00A0 and removes both bytes.
        std::size_t last = text.size() - 1;
        while (last > 0 && is_continuation(text[last])) --last;
        if (!is_white_space(next_utf8_sequence(text.substr(last)).code_point)) break;
        text.remove_suffix(text.size() - last);
    }
    return text;
}

bool is_hop_by_hop(std::string_view name) {
    return std::any_of(HOP_BY_HOP_HEADERS.begin(), HOP_BY_HOP_HEADERS.end(),
                       [&](std::string_view hop) { return equals_ignoring_ascii_case(name, hop); });
}

bool is_client_origin(std::string_view name) {
    return std::any_of(CLIENT_ORIGIN_HEADERS.begin(), CLIENT_ORIGIN_HEADERS.end(),
                       [&](std::string_view origin) { return equals_ignoring_ascii_case(name, origin); });
}

// Adds to what the string already holds, so a caller reusing one must clear it first.
void append_lower_ascii(std::string& out, std::string_view name) {
    for (char c : name) out += ascii_lower(c);
}

}  // namespace sockward
