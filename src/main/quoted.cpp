#include "main/quoted.hpp"

#include "wire/headers.hpp"

#include <cstdio>

namespace sockward {
namespace {

// Control characters, and the invisible format and separator characters that would hide in a line.
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || c == 0xFEFF) return false;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
    if (c >= 0xFFF9 && c <= 0xFFFB) return false;
    return true;
}

void append_hex_escape(std::string& out, char32_t c) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string quoted_name(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const Utf8Sequence cp = next_utf8_sequence(text);
        if (!cp.valid) {
            // Not reachable for settings (they are valid UTF-8); show the stray byte rather than drop it.
            append_hex_escape(out, static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = cp.code_point;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\t': out.append("\\t"); break;
            case '\r': out.append("\\r"); break;
            case '\n': out.append("\\n"); break;
            case U'\0': out.append("\\0"); break;
            default:
                if (is_printable(c)) out.append(text.substr(0, cp.length));
                else append_hex_escape(out, c);
        }
        text.remove_prefix(cp.length);
    }
    out.push_back('"');
    return out;
}

}  // namespace sockward
