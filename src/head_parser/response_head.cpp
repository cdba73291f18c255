#include "head_parser/response_head.hpp"

#include "wire/headers.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace sockward {

namespace {

using boost::system::error_code;
using HttpError = boost::beast::http::error;

// The longest folded value Beast joins (its obs-fold buffer); a longer one exceeds its header limit.
constexpr std::size_t MAX_FOLDED_VALUE = 4096;

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// "HTTP/1.0" or "HTTP/1.1", SP, three digits, SP, then a reason of any bytes but controls other than
// HTAB: Beast's status line. `line` is the status line without its CR LF.
error_code check_status_line(std::string_view line, std::uint16_t& status) {
    constexpr std::string_view VERSION = "HTTP/1.";
    // Past the line's end is its CR: every check there fails, as it does for Beast.
    const auto at = [&](std::size_t i) { return i < line.size() ? line[i] : '\r'; };
    for (std::size_t i = 0; i < VERSION.size(); ++i)
        if (at(i) != VERSION[i]) return HttpError::bad_version;
    if ((at(7) != '0' && at(7) != '1') || at(8) != ' ') return HttpError::bad_version;
    if (!is_digit(at(9)) || !is_digit(at(10)) || !is_digit(at(11)) || at(12) != ' ') return HttpError::bad_status;
    status = static_cast<std::uint16_t>((at(9) - '0') * 100 + (at(10) - '0') * 10 + (at(11) - '0'));
    for (std::size_t i = 13; i < line.size(); ++i) {
        if (is_field_value_byte(static_cast<unsigned char>(line[i]))) continue;
        return line[i] == '\r' ? HttpError::bad_line_ending : HttpError::bad_reason;
    }
    return {};
}

// One header field: its line and the lines folded onto it, as received, CR LF at the end of each.
class FieldLines {
public:
    FieldLines(std::span<char> head, std::string_view lines) : head_(head), lines_(lines) {}

    // The name before the colon, in lower case: empty when the field has no proper name.
    std::string_view lowered_name() const {
        const std::size_t colon = lines_.find(':');
        if (colon == std::string_view::npos || lines_.find('\n') < colon) return {};
        const std::string_view name = lines_.substr(0, colon);
        if (!is_header_name(name)) return {};
        std::transform(name.begin(), name.end(), writable(name), ascii_lower);
        return name;
    }

    // Beast refuses a framing line whose value holds a control byte: a CR that ends no line, or any
    // other but HTAB.
    error_code check_framing_value(std::size_t name_size) const {
        std::string_view pieces = lines_.substr(name_size + 1);
        while (!pieces.empty()) {
            const std::size_t line_end = pieces.find(CRLF);
            for (const char c : pieces.substr(0, line_end)) {
                if (is_field_value_byte(static_cast<unsigned char>(c))) continue;
                return c == '\r' ? HttpError::bad_line_ending : HttpError::bad_value;
            }
            pieces.remove_prefix(line_end + CRLF.size());
        }
        return {};
    }

    // Joins the value's pieces where its first piece lies: each joint, a CR LF and at least one
    // blank, becomes one space, so the writing never overtakes the reading. Empty when a piece holds
    // a line feed: it could end the line for a reader further on.
    std::optional<std::string_view> joined_value(std::size_t name_size, bool& folded) const {
        char* value = nullptr;
        std::size_t value_size = 0;
        folded = false;
        std::string_view pieces = lines_.substr(name_size + 1);
        while (!pieces.empty()) {
            const std::size_t line_end = pieces.find(CRLF);
            const std::string_view piece = trim_blanks(pieces.substr(0, line_end));
            pieces.remove_prefix(line_end + CRLF.size());
            if (piece.find('\n') != std::string_view::npos) return std::nullopt;
            if (piece.empty()) continue;
            // Beast joins into a buffer of its own only from a piece that has another after it.
            if (value == nullptr) {
                value = writable(piece);
                folded = !pieces.empty();
            } else {
                value[value_size++] = ' ';
                std::memmove(value + value_size, piece.data(), piece.size());
            }
            value_size += piece.size();
        }
        return std::string_view(value, value_size);
    }

private:
    // Where a part of the lines lies in the bytes that may be rewritten.
    char* writable(std::string_view part) const { return head_.data() + (part.data() - head_.data()); }

    std::span<char> head_;
    std::string_view lines_;
};

bool frames_the_body(std::string_view lowered_name) {
    return lowered_name == CONTENT_LENGTH || lowered_name == "transfer-encoding";
}

// What the framing lines so far have said, as Beast keeps it.
struct FramingFields {
    std::optional<std::uint64_t> length;
    bool chunked = false;
};

// Walks a comma-separated list of tokens as Beast does (blanks around commas, empty elements
// allowed), calling use(token) for each; false when it stopped at a byte that breaks the list.
template <class Use>
bool walk_token_list(std::string_view value, Use&& use) {
    bool need_comma = false;
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        if (is_blank(c)) {
            ++i;
        } else if (c == ',') {
            need_comma = false;
            ++i;
        } else if (is_tchar(static_cast<unsigned char>(c)) && !need_comma) {
            const std::size_t start = i;
            while (i < value.size() && is_tchar(static_cast<unsigned char>(value[i]))) ++i;
            use(value.substr(start, i - start));
            need_comma = true;
        } else {
            return false;
        }
    }
    return true;
}

// Beast's decimal: digits only, fitting in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (!is_digit(c) || value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A Content-Length value is a list of equal decimals, one per comma-separated element, equal to any
// earlier Content-Length too.
error_code take_content_length(std::string_view value, FramingFields& fields) {
    if (fields.chunked) return HttpError::bad_content_length;
    std::size_t tokens = 0;
    if (!walk_token_list(value, [&](std::string_view) { ++tokens; }) || tokens == 0)
        return HttpError::bad_content_length;
    // An empty element ("1,,1") leaves fewer tokens than commas and one; Beast finds a mismatch first.
    error_code ec;
    walk_token_list(value, [&](std::string_view token) {
        if (ec) return;
        const std::optional<std::uint64_t> length = parse_decimal(token);
        if (!length) ec = HttpError::bad_content_length;
        else if (fields.length && *fields.length != *length) ec = HttpError::multiple_content_length;
        else fields.length = length;
    });
    if (ec) return ec;
    if (tokens != 1 + static_cast<std::size_t>(std::count(value.begin(), value.end(), ','))) return HttpError::bad_content_length;
    return {};
}

// Chunked counts only as the last coding, and only where it first appears: "chunked, gzip" and
// "chunked, chunked" leave the body to run until the close. The list ends quietly at a byte that
// breaks it.
error_code take_transfer_encoding(std::string_view value, FramingFields& fields) {
    if (fields.chunked || fields.length) return HttpError::bad_transfer_encoding;
    bool seen = false;
    bool last = false;
    walk_token_list(value, [&](std::string_view token) {
        last = !seen && equals_ignoring_ascii_case(token, "chunked");
        seen = seen || last;
    });
    fields.chunked = last;
    return {};
}

// Takes a Content-Length or Transfer-Encoding field's framing meaning.
error_code take_framing_field(std::string_view name, std::string_view value, bool folded, FramingFields& fields) {
    if (folded && value.size() > MAX_FOLDED_VALUE) return HttpError::header_limit;
    return name == CONTENT_LENGTH ? take_content_length(value, fields) : take_transfer_encoding(value, fields);
}

BodyFraming framing_of(std::uint16_t status, const FramingFields& fields) {
    if (status / 100 == 1 || status == 204 || status == 304) return BodyFraming::None;
    if (fields.length) return *fields.length > 0 ? BodyFraming::Sized : BodyFraming::None;
    if (fields.chunked) return BodyFraming::Chunked;
    return BodyFraming::UntilClose;
}

}  // namespace

std::size_t find_head_end(std::string_view bytes, std::size_t searched) {
    constexpr std::string_view BLANK_LINE = "\r\n\r\n";
    // The blank line may have begun in the bytes already searched.
    const std::size_t from = searched < BLANK_LINE.size() ? 0 : searched - (BLANK_LINE.size() - 1);
    const std::size_t at = bytes.find(BLANK_LINE, from);
    return at == std::string_view::npos ? at : at + BLANK_LINE.size();
}

error_code parse_response_head(std::span<char> bytes, ResponseHead& out, ResponseHeaders& headers) {
    const std::string_view head(bytes.data(), bytes.size());
    // Lines end in CR LF; the last line of a head is the empty one.
    const std::size_t status_end = head.find(CRLF);
    if (const error_code ec = check_status_line(head.substr(0, status_end), out.status)) return ec;
    std::string_view rest = head.substr(status_end + CRLF.size());
    rest.remove_suffix(CRLF.size());

    FramingFields fields;
    while (!rest.empty()) {
        // A field's lines: its own, then any folded onto it (beginning with a blank).
        std::size_t end = rest.find(CRLF) + CRLF.size();
        while (end < rest.size() && is_blank(rest[end])) end = rest.find(CRLF, end) + CRLF.size();
        const FieldLines field(bytes, rest.substr(0, end));
        rest.remove_prefix(end);

        const std::string_view name = field.lowered_name();
        if (name.empty()) return HttpError::bad_field;
        const bool frames = frames_the_body(name);
        if (frames)
            if (const error_code ec = field.check_framing_value(name.size())) return ec;
        // A bare carriage return only leaves its value out, as any control byte does.
        bool folded = false;
        const std::optional<std::string_view> value = field.joined_value(name.size(), folded);
        if (!value) return HttpError::bad_field;
        if (frames)
            if (const error_code ec = take_framing_field(name, *value, folded, fields)) return ec;
        headers.emplace_back(name, *value);
    }
    out.framing = framing_of(out.status, fields);
    out.content_length = fields.length;
    return {};
}

}  // namespace sockward
