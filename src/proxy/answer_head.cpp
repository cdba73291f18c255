#include "proxy/answer_head.hpp"

#include "proxy/upstream_request.hpp"
#include "wire/http_chars.hpp"
#include "wire/unicode_text.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sockward {

namespace {

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool frames_the_body(std::string_view name) {
    return equals_ignoring_ascii_case(name, CONTENT_LENGTH) || equals_ignoring_ascii_case(name, "transfer-encoding");
}

}  // namespace

std::size_t find_head_end(std::string_view bytes, std::size_t searched) {
    constexpr std::string_view BLANK_LINE = "\r\n\r\n";
    // The blank line may have begun in the bytes already searched.
    const std::size_t from = searched < BLANK_LINE.size() ? 0 : searched - (BLANK_LINE.size() - 1);
    const std::size_t at = bytes.find(BLANK_LINE, from);
    return at == std::string_view::npos ? at : at + BLANK_LINE.size();
}

void FramingLines::append(std::string_view bytes) {
    if (spill_.empty() && used_ + bytes.size() <= sizeof inline_) {
        std::memcpy(inline_ + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return;
    }
    if (spill_.empty()) spill_.assign(inline_, used_);
    spill_.append(bytes);
}

bool split_answer_head(std::string_view head, HeaderList& headers, FramingLines& framing) {
    // Lines end in CR LF; the last line of a head is the empty one.
    const std::size_t status_end = head.find(CRLF) + CRLF.size();
    framing.append(head.substr(0, status_end));
    std::string_view rest = head.substr(status_end, head.size() - status_end - CRLF.size());
    while (!rest.empty()) {
        // A field's lines: its own, then any folded onto it (beginning with a blank).
        std::size_t end = rest.find(CRLF) + CRLF.size();
        while (end < rest.size() && is_blank(rest[end])) end = rest.find(CRLF, end) + CRLF.size();
        const std::string_view lines = rest.substr(0, end);
        rest.remove_prefix(end);

        const std::size_t colon = lines.find(':');
        if (colon == std::string_view::npos || lines.find('\n') < colon) return false;
        const std::string_view name = lines.substr(0, colon);
        if (!is_header_name(name)) return false;
        if (frames_the_body(name)) framing.append(lines);

        // A bare line feed could end the line for a reader further on: no answer holding one is
        // relayed. A bare carriage return only leaves its value out, as any control byte does.
        std::string value;
        std::string_view pieces = lines.substr(colon + 1);
        while (!pieces.empty()) {
            const std::size_t line_end = pieces.find(CRLF);
            const std::string_view piece = trim_blanks(pieces.substr(0, line_end));
            if (piece.find('\n') != std::string_view::npos) return false;
            if (!piece.empty()) value.append(value.empty() ? "" : " ").append(piece);
            pieces.remove_prefix(line_end + CRLF.size());
        }
        if (headers.empty()) headers.reserve(16);  // the daemon's usual head, in one block
        headers.emplace_back(to_lower_ascii(name), std::move(value));
    }
    framing.append(CRLF);
    return true;
}

void strip_hop_by_hop(HeaderList& headers) {
    // Collected before anything goes: the Connection header's own list is honoured though it is removed.
    // Visible text is ASCII, where the list's white space is only spaces and tabs.
    std::vector<std::string> listed;
    for (const auto& [name, value] : headers) {
        if (!equals_ignoring_ascii_case(name, "connection") || !is_visible_text(value)) continue;
        for_each_list_element(value, [&](std::string_view element) {
            if (is_header_name(element)) listed.push_back(to_lower_ascii(element));
        });
    }

    std::erase_if(headers, [&](const auto& header) {
        return is_hop_by_hop(header.first) ||
               std::any_of(listed.begin(), listed.end(),
                           [&](const std::string& n) { return equals_ignoring_ascii_case(header.first, n); });
    });
}

bool clean_for_relay(HeaderList& headers) {
    strip_hop_by_hop(headers);
    const bool sized = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& header) { return header.first == CONTENT_LENGTH; });
    std::erase_if(headers, [](const auto& header) {
        return header.first == CONTENT_LENGTH || !is_visible_text(header.second);
    });
    return sized;
}

}  // namespace sockward
