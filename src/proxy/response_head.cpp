#include "proxy/response_head.hpp"

#include "wire/headers.hpp"

#include <algorithm>
#include <cstring>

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

template <class Drop>
void erase_where(ResponseHeaders& headers, Drop&& drop) {
    headers.erase(std::remove_if(headers.begin(), headers.end(), drop), headers.end());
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

bool split_response_head(std::span<char> bytes, ResponseHeaders& headers, FramingLines& framing) {
    const std::string_view head(bytes.data(), bytes.size());
    // Where a part of the head lies in the bytes that may be rewritten.
    const auto writable = [&](std::string_view part) { return bytes.data() + (part.data() - head.data()); };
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
        // The parser sees these lines as received, so they are taken before the field is rewritten.
        if (frames_the_body(name)) framing.append(lines);
        std::transform(name.begin(), name.end(), writable(name), ascii_lower);

        // A bare line feed could end the line for a reader further on: no response holding one is
        // relayed. A bare carriage return only leaves its value out, as any control byte does. The
        // pieces of a folded value are joined where its first piece lies: each joint, a CR LF and at
        // least one blank, becomes one space, so the writing never overtakes the reading.
        char* value = nullptr;
        std::size_t value_size = 0;
        std::string_view pieces = lines.substr(colon + 1);
        while (!pieces.empty()) {
            const std::size_t line_end = pieces.find(CRLF);
            const std::string_view piece = trim_blanks(pieces.substr(0, line_end));
            if (piece.find('\n') != std::string_view::npos) return false;
            if (!piece.empty() && value == nullptr) {
                value = writable(piece);
            } else if (!piece.empty()) {
                value[value_size++] = ' ';
                std::memmove(value + value_size, piece.data(), piece.size());
            }
            value_size += piece.size();
            pieces.remove_prefix(line_end + CRLF.size());
        }
        headers.emplace_back(name, std::string_view(value, value_size));
    }
    framing.append(CRLF);
    return true;
}

void strip_hop_by_hop(ResponseHeaders& headers) {
    // Collected before anything goes: the Connection header's own list is honoured though it is removed.
    // Visible text is ASCII, where the list's white space is only spaces and tabs. The names are views
    // into the head, which dropping headers leaves where it is.
    boost::container::small_vector<std::string_view, 8> listed;
    for (const auto& [name, value] : headers) {
        if (!equals_ignoring_ascii_case(name, "connection") || !is_visible_text(value)) continue;
        for_each_list_element(value, [&](std::string_view element) {
            if (is_header_name(element)) listed.push_back(element);
        });
    }

    erase_where(headers, [&](const Header& header) {
        return is_hop_by_hop(header.first) ||
               std::any_of(listed.begin(), listed.end(),
                           [&](std::string_view n) { return equals_ignoring_ascii_case(header.first, n); });
    });
}

bool clean_for_relay(ResponseHeaders& headers) {
    strip_hop_by_hop(headers);
    const bool sized = std::any_of(headers.begin(), headers.end(),
                                   [](const Header& header) { return header.first == CONTENT_LENGTH; });
    erase_where(headers, [](const Header& header) {
        return header.first == CONTENT_LENGTH || !is_visible_text(header.second);
    });
    return sized;
}

ResponseParser::ResponseParser() {
    // A statistics stream never ends and image lists can be large: the body is never limited.
    body_limit(boost::none);
    header_limit(DAEMON_HEAD_LIMIT);
    eager(false);  // one framing step per put, so that each piece of body is seen on its own
}

std::size_t ResponseParser::on_body_impl(beast_view body, error_code&) {
    piece = body;
    return body.size();
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, beast_view body, error_code&) {
    piece = body;
    return body.size();
}

}  // namespace sockward
