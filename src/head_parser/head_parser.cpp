#include "head_parser/head_parser.hpp"

#include "wire/headers.hpp"

#include <limits>

namespace sockward {

namespace {

constexpr std::string_view INVALID_HEADER_NAME = "invalid header name";
constexpr std::string_view INVALID_HEADER_VALUE = "invalid header value";
constexpr std::string_view INVALID_NEW_LINE = "invalid new line";
constexpr std::string_view INVALID_TOKEN = "invalid token";
constexpr std::string_view TOO_MANY_HEADERS = "too many headers";
constexpr std::string_view INVALID_VERSION = "invalid HTTP version";

constexpr std::string_view VERSION_PREFIX = "HTTP/1.";

bool is_target_byte(unsigned char c) { return c > 0x20 && c != 0x7F; }

// The parts of a head in the order they come. A scan stops inside any of them when the bytes
// run out and carries on there with the next call; the offsets it needs are in the state.
enum class Part : std::uint8_t {
    EmptyLines,      // empty lines before the request line are skipped
    EmptyLineLf,     // after the CR of such a line
    Method,
    Target,
    Version,
    RequestLineEnd,  // after the minor version digit
    RequestLineLf,
    LineStart,       // a header line or the empty line that ends the head
    Name,
    ValueBlanks,     // between the colon and the value
    Value,
    ValueLf,
    FinalLf,
    Complete,
};

enum class Step { Ok, Incomplete, Error };

using Slots = std::array<HeaderSlot, MAX_HEADERS>;

// One call's scan. The position and the part are kept in registers while it runs and go back into
// the state at the end. The state is used field by field, never copied whole: copying it in and out
// on every call made a head resumed in small pieces up to twice as slow.
class Scan {
public:
    Scan(detail::HeadScanState& state, std::string_view buffer, Slots& slots)
        : s_(state), pos_(state.pos), part_(static_cast<Part>(state.part)),
          buf_(buffer.substr(0, std::numeric_limits<std::uint32_t>::max())), slots_(slots) {}

    ParseResult run() {
        Step step = Step::Ok;
        while (step == Step::Ok && part() != Part::Complete) step = resume();
        s_.pos = static_cast<std::uint32_t>(pos_);
        s_.part = static_cast<std::uint8_t>(part_);
        switch (step) {
        case Step::Ok:
            return {ParseStatus::Complete, complete_head(), {}};
        case Step::Incomplete:
            return {ParseStatus::Incomplete, {}, {}};
        case Step::Error:
            break;
        }
        return {ParseStatus::Error, {}, error_};
    }

private:
    Step resume() {
        switch (part()) {
        case Part::EmptyLines: return empty_lines();
        case Part::EmptyLineLf: return line_feed(Part::EmptyLines, INVALID_NEW_LINE);
        case Part::Method: return method();
        case Part::Target: return target();
        case Part::Version: return version();
        case Part::RequestLineEnd: return line_end(Part::LineStart, Part::RequestLineLf, INVALID_NEW_LINE);
        case Part::RequestLineLf: return line_feed(Part::LineStart, INVALID_NEW_LINE);
        case Part::LineStart: return line_start();
        case Part::Name: return name();
        case Part::ValueBlanks: return value_blanks();
        case Part::Value: return value();
        case Part::ValueLf: return value_line_feed();
        case Part::FinalLf: return line_feed(Part::Complete, INVALID_NEW_LINE);
        case Part::Complete: break;
        }
        return Step::Ok;
    }

    Step empty_lines() {
        if (at_end()) return Step::Incomplete;
        if (peek() == '\r' || peek() == '\n') return line_end(Part::EmptyLines, Part::EmptyLineLf, INVALID_NEW_LINE);
        s_.method_start = pos_;
        return enter(Part::Method);
    }

    // method SP target SP version line-end; exactly one space between the parts.
    Step method() { return token(s_.method_start, ' ', INVALID_TOKEN, s_.method_end, Part::Target); }

    // The target's UTF-8 is judged once, when the space after it arrives, and only when it has
    // a byte from 0x80 up: most targets are ASCII.
    Step target() {
        const std::size_t start = s_.method_end + 1;
        unsigned char seen = 0;
        while (!at_end() && is_target_byte(peek())) seen |= static_cast<unsigned char>(buf_[pos_++]);
        s_.target_not_ascii |= seen >> 7;
        if (at_end()) return Step::Incomplete;
        if (pos_ == start || peek() != ' ') return fail(INVALID_TOKEN);
        if (s_.target_not_ascii && !is_valid_utf8(buf_.substr(start, pos_ - start))) return fail(INVALID_TOKEN);
        s_.target_end = pos_++;
        return enter(Part::Version);
    }

    // "HTTP/1.0" or "HTTP/1.1", judged byte by byte so that a valid prefix stays incomplete.
    Step version() {
        const std::size_t start = s_.target_end + 1;
        if (pos_ == start && !at_end() && peek() == ' ') return fail(INVALID_TOKEN);
        for (std::size_t done = pos_ - start; done < VERSION_PREFIX.size(); ++done) {
            if (at_end()) return Step::Incomplete;
            if (peek() != VERSION_PREFIX[done]) return fail(INVALID_VERSION);
            ++pos_;
        }
        if (at_end()) return Step::Incomplete;
        if (peek() != '0' && peek() != '1') return fail(INVALID_VERSION);
        ++pos_;
        return enter(Part::RequestLineEnd);
    }

    Step line_start() {
        if (at_end()) return Step::Incomplete;
        if (peek() == '\r' || peek() == '\n') return line_end(Part::Complete, Part::FinalLf, INVALID_NEW_LINE);
        if (s_.header_count == MAX_HEADERS) return fail(TOO_MANY_HEADERS);
        s_.line_start = pos_;
        return enter(Part::Name);
    }

    // name ":" blanks value blanks line-end; a line that starts with a blank (obsolete folding) has no name.
    Step name() { return token(s_.line_start, ':', INVALID_HEADER_NAME, s_.name_end, Part::ValueBlanks); }

    Step value_blanks() {
        while (!at_end() && is_blank(buf_[pos_])) ++pos_;
        if (at_end()) return Step::Incomplete;
        s_.value_start = pos_;
        return enter(Part::Value);
    }

    Step value() {
        while (!at_end() && is_field_value_byte(peek())) ++pos_;
        if (at_end()) return Step::Incomplete;
        if (peek() == '\n') {
            add_header(pos_++);
            return enter(Part::LineStart);
        }
        if (peek() != '\r') return fail(INVALID_HEADER_VALUE);
        ++pos_;
        return enter(Part::ValueLf);
    }

    // A CR that no LF follows is a control byte inside the value, not a line end.
    Step value_line_feed() {
        if (at_end()) return Step::Incomplete;
        if (peek() != '\n') return fail(INVALID_HEADER_VALUE);
        add_header(pos_++ - 1);
        return enter(Part::LineStart);
    }

    void add_header(std::size_t value_end) {
        while (value_end > s_.value_start && is_blank(buf_[value_end - 1])) --value_end;
        slots_[s_.header_count++] = {s_.line_start, s_.name_end, s_.value_start, static_cast<std::uint32_t>(value_end)};
    }

    // CR LF or a bare LF, then the part after. Any other byte where the line must end is other_byte_error.
    Step line_end(Part after, Part lf_part, std::string_view other_byte_error) {
        if (at_end()) return Step::Incomplete;
        if (peek() == '\n') {
            ++pos_;
            return enter(after);
        }
        if (peek() != '\r') return fail(other_byte_error);
        ++pos_;
        return enter(lf_part);
    }

    // The LF after a CR; a CR followed by anything else is a broken line end.
    Step line_feed(Part next_part, std::string_view error) {
        if (at_end()) return Step::Incomplete;
        if (peek() != '\n') return fail(error);
        ++pos_;
        return enter(next_part);
    }

    ParsedHead complete_head() {
        ParsedHead head;
        head.head_len = pos_;
        head.method = view(s_.method_start, s_.method_end);
        head.target = view(s_.method_end + 1, s_.target_end);
        head.minor_version = buf_[s_.target_end + VERSION_PREFIX.size() + 1] - '0';
        head.header_count = s_.header_count;
        return head;
    }

    Part part() const { return part_; }
    // One or more token characters from start, then the separator, which is passed; end marks it.
    Step token(std::size_t start, char separator, std::string_view error, std::uint32_t& end, Part next) {
        while (!at_end() && is_tchar(peek())) ++pos_;
        if (at_end()) return Step::Incomplete;
        if (pos_ == start || peek() != separator) return fail(error);
        end = pos_++;
        return enter(next);
    }

    Step enter(Part next) {
        part_ = next;
        return Step::Ok;
    }
    bool at_end() const { return pos_ == buf_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(buf_[pos_]); }
    std::string_view view(std::size_t begin, std::size_t end) const { return buf_.substr(begin, end - begin); }
    Step fail(std::string_view text) {
        error_ = text;
        return Step::Error;
    }

    detail::HeadScanState& s_;
    std::size_t pos_;  // s_.pos while the scan runs
    Part part_;        // s_.part while the scan runs
    std::string_view buf_;
    Slots& slots_;
    std::string_view error_;
};

}  // namespace

ParseResult RequestHeadParser::parse(std::string_view buffer, Slots& headers) {
    // A buffer shorter than the bytes already judged cannot hold the same bytes: a new head.
    if (buffer.size() < state_.pos) state_ = {};
    return Scan(state_, buffer, headers).run();
}

ParseResult parse_request_head(std::string_view buffer, Slots& headers) {
    return RequestHeadParser().parse(buffer, headers);
}

}  // namespace sockward
