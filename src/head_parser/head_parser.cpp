#include "head_parser/head_parser.hpp"

#include "wire/http_chars.hpp"
#include "wire/utf8.hpp"

namespace sockward {

namespace {

constexpr std::string_view INVALID_HEADER_NAME = "invalid header name";
constexpr std::string_view INVALID_HEADER_VALUE = "invalid header value";
constexpr std::string_view INVALID_NEW_LINE = "invalid new line";
constexpr std::string_view INVALID_TOKEN = "invalid token";
constexpr std::string_view TOO_MANY_HEADERS = "too many headers";
constexpr std::string_view INVALID_VERSION = "invalid HTTP version";

bool is_target_byte(unsigned char c) { return c > 0x20 && c != 0x7F; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

enum class Step { Ok, Incomplete, Error };

// One pass over the buffer from its first byte; pos_ only moves forward.
class Parser {
public:
    Parser(std::string_view buffer, std::array<HeaderSlot, MAX_HEADERS>& headers)
        : buf_(buffer), headers_(headers) {}

    ParseResult run() {
        Step step = skip_empty_lines();
        if (step == Step::Ok) step = request_line();
        if (step == Step::Ok) step = header_lines();
        switch (step) {
        case Step::Ok:
            head_.head_len = pos_;
            return {ParseStatus::Complete, head_, {}};
        case Step::Incomplete:
            return {ParseStatus::Incomplete, {}, {}};
        case Step::Error:
            break;
        }
        return {ParseStatus::Error, {}, error_};
    }

private:
    Step skip_empty_lines() {
        for (;;) {
            if (at_end()) return Step::Incomplete;
            if (peek() != '\r' && peek() != '\n') return Step::Ok;
            if (Step step = line_end(INVALID_NEW_LINE); step != Step::Ok) return step;
        }
    }

    // method SP target SP version line-end; exactly one space between the parts.
    Step request_line() {
        if (Step step = method(); step != Step::Ok) return step;
        if (Step step = target(); step != Step::Ok) return step;
        if (Step step = version(); step != Step::Ok) return step;
        return line_end(INVALID_NEW_LINE);
    }

    Step method() {
        const std::size_t start = pos_;
        while (!at_end() && is_tchar(peek())) ++pos_;
        if (at_end()) return Step::Incomplete;
        if (pos_ == start || peek() != ' ') return fail(INVALID_TOKEN);
        head_.method = buf_.substr(start, pos_ - start);
        ++pos_;
        return Step::Ok;
    }

    Step target() {
        const std::size_t start = pos_;
        while (!at_end() && is_target_byte(peek())) ++pos_;
        if (at_end()) return Step::Incomplete;
        if (pos_ == start || peek() != ' ') return fail(INVALID_TOKEN);
        head_.target = buf_.substr(start, pos_ - start);
        if (!is_valid_utf8(head_.target)) return fail(INVALID_TOKEN);
        ++pos_;
        return Step::Ok;
    }

    // "HTTP/1.0" or "HTTP/1.1", judged byte by byte so that a valid prefix stays incomplete.
    Step version() {
        if (!at_end() && peek() == ' ') return fail(INVALID_TOKEN);
        for (char expected : std::string_view("HTTP/1.")) {
            if (at_end()) return Step::Incomplete;
            if (buf_[pos_] != expected) return fail(INVALID_VERSION);
            ++pos_;
        }
        if (at_end()) return Step::Incomplete;
        if (peek() != '0' && peek() != '1') return fail(INVALID_VERSION);
        head_.minor_version = peek() - '0';
        ++pos_;
        return Step::Ok;
    }

    // Header lines up to and including the empty line that ends the head.
    Step header_lines() {
        for (;;) {
            if (at_end()) return Step::Incomplete;
            if (peek() == '\r' || peek() == '\n') return line_end(INVALID_NEW_LINE);
            if (head_.header_count == MAX_HEADERS) return fail(TOO_MANY_HEADERS);
            if (Step step = header_line(headers_[head_.header_count]); step != Step::Ok) return step;
            ++head_.header_count;
        }
    }

    // name ":" blanks value blanks line-end; a line that starts with a blank (obsolete folding) has no name.
    Step header_line(HeaderSlot& slot) {
        const std::size_t name_start = pos_;
        while (!at_end() && is_tchar(peek())) ++pos_;
        if (at_end()) return Step::Incomplete;
        if (pos_ == name_start || peek() != ':') return fail(INVALID_HEADER_NAME);
        slot.name = buf_.substr(name_start, pos_ - name_start);
        ++pos_;

        while (!at_end() && is_blank(buf_[pos_])) ++pos_;
        const std::size_t value_start = pos_;
        while (!at_end() && is_field_value_byte(peek())) ++pos_;
        if (at_end()) return Step::Incomplete;
        std::size_t value_end = pos_;
        // A CR that no LF follows is a control byte inside the value, not a line end.
        if (peek() == '\r' && pos_ + 1 < buf_.size() && buf_[pos_ + 1] != '\n') return fail(INVALID_HEADER_VALUE);
        if (Step step = line_end(INVALID_HEADER_VALUE); step != Step::Ok) return step;
        while (value_end > value_start && is_blank(buf_[value_end - 1])) --value_end;
        slot.value = buf_.substr(value_start, value_end - value_start);
        return Step::Ok;
    }

    // CR LF or a bare LF. Any other byte where the line must end is other_byte_error;
    // a CR followed by anything but LF is always a broken line end.
    Step line_end(std::string_view other_byte_error) {
        if (at_end()) return Step::Incomplete;
        if (peek() == '\n') {
            ++pos_;
            return Step::Ok;
        }
        if (peek() != '\r') return fail(other_byte_error);
        ++pos_;
        if (at_end()) return Step::Incomplete;
        if (peek() != '\n') return fail(INVALID_NEW_LINE);
        ++pos_;
        return Step::Ok;
    }

    bool at_end() const { return pos_ == buf_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(buf_[pos_]); }
    Step fail(std::string_view text) {
        error_ = text;
        return Step::Error;
    }

    std::string_view buf_;
    std::array<HeaderSlot, MAX_HEADERS>& headers_;
    std::size_t pos_ = 0;
    ParsedHead head_;
    std::string_view error_;
};

}  // namespace

ParseResult parse_request_head(std::string_view buffer, std::array<HeaderSlot, MAX_HEADERS>& headers) {
    return Parser(buffer, headers).run();
}

}  // namespace sockward
