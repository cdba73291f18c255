#include "wire/utf8.hpp"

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
    if (lead == 0xED) return {0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return CONTINUATION;
    if (lead == 0xF0) return {0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return CONTINUATION;
    if (lead == 0xF4) return {0x80, 0x8F};
    return {0, 0};
}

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
    char32_t code_point = lead & (0x7F >> length);
    std::size_t taken = 1;
    // A sequence cut short by a byte outside its range (or by the end) is replaced up to that byte.
    while (taken < length) {
        if (taken == bytes.size()) return {taken, false, 0};
        const auto byte = static_cast<unsigned char>(bytes[taken]);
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

}  // namespace sockward
