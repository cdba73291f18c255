#include "head_parser/chunked_decoder.hpp"

#include "wire/headers.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace sockward {

namespace {

using HttpError = boost::beast::http::error;

constexpr int code(HttpError error) { return static_cast<int>(error); }

// The longest folded trailer value Beast joins; lengths are counted up to one past it.
constexpr std::uint32_t MAX_FOLDED_VALUE = 4096;
constexpr std::uint32_t capped(std::uint64_t length) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(length, MAX_FOLDED_VALUE + 1));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_token_byte(char c) { return is_tchar(static_cast<unsigned char>(c)); }

// The trailer names Beast acts on: the two that frame a body, refused in trailers, and the two whose
// value must be a token list.
constexpr std::array<std::string_view, 4> TRAILER_NAMES{"content-length", "transfer-encoding", "connection",
                                                      "proxy-connection"};
constexpr std::uint8_t ALL_NAMES = 0x0F;

// Field bits of a trailer field.
constexpr std::uint8_t FIELD_OPEN = 1;      // a value line ended: a blank next folds onto it
constexpr std::uint8_t FIELD_JOINING = 2;   // Beast joins its value in its buffer of 4096 bytes

// A Connection trailer's token list: blanks and commas between tokens, a comma between two tokens.
constexpr std::uint8_t BEFORE_TOKEN = 0, IN_TOKEN = 1, AFTER_TOKEN = 2, BROKEN = 3;

std::uint8_t next_list(std::uint8_t list, char c) {
    if (list == BROKEN) return BROKEN;
    if (is_blank(c)) return list == IN_TOKEN ? AFTER_TOKEN : list;
    if (c == ',') return BEFORE_TOKEN;
    if (is_token_byte(c)) return list == AFTER_TOKEN ? BROKEN : IN_TOKEN;
    return BROKEN;
}

}  // namespace

ChunkStep ChunkedDecoder::next(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        switch (state_) {
        case State::Data: {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
            remaining_ -= size;
            if (remaining_ == 0) state_ = State::DataCr;
            return {ChunkStatus::Data, at + size, bytes.substr(at, size)};
        }
        // Beast reads the CR LF after data as the start of the next size line, and judges it only once
        // two bytes more have come: till then a body that ends there is cut short, not refused.
        case State::DataCr:
        case State::DataLf:
            if (c == (state_ == State::DataCr ? '\r' : '\n')) {
                state_ = state_ == State::DataCr ? State::DataLf : State::SizeFirst;
                break;
            }
            remaining_ = state_ == State::DataCr ? 4 : 3;  // this byte and those up to the second after
            state_ = State::BadDataEnd;
            [[fallthrough]];
        case State::BadDataEnd:
            if (--remaining_ == 0) fail(code(HttpError::bad_chunk));
            break;
        case State::Trailers:
            trailer_byte(c);
            break;
        case State::PastLine:
            extension_past_line(c);
            break;
        case State::Done:
            return {ChunkStatus::Done, at, {}};
        case State::Failed:
            return {ChunkStatus::Failed, at, {}};
        default:
            size_line_byte(c);
            break;
        }
    }
    if (state_ == State::Done) return {ChunkStatus::Done, bytes.size(), {}};
    if (state_ == State::Failed) return {ChunkStatus::Failed, bytes.size(), {}};
    return {ChunkStatus::NeedMore, bytes.size(), {}};
}

boost::system::error_code ChunkedDecoder::error() const {
    if (state_ != State::Failed) return {};
    return boost::beast::http::make_error_code(static_cast<HttpError>(error_));
}

// Beast finds a size line's CR LF before it reads the line, so a CR without its LF is refused as
// such; any other fault is held until the line ends, and is no fault at all if the line never does.
void ChunkedDecoder::size_line_byte(char c) {
    switch (state_) {
    case State::SizeFirst:
        if (const int digit = hex_value(c); digit >= 0) {
            remaining_ = static_cast<std::uint64_t>(digit);
            state_ = State::Size;
            return;
        }
        hold(code(HttpError::bad_chunk));
        state_ = c == '\r' ? State::SizeLf : State::SkipLine;
        return;
    case State::Size:
        if (const int digit = hex_value(c); digit >= 0) {
            // More than 64 bits of size is no size.
            if (remaining_ > UINT64_MAX / 16) {
                hold(code(HttpError::bad_chunk));
                state_ = State::SkipLine;
                return;
            }
            remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
            return;
        }
        ext_ = Ext::Between;
        state_ = State::Extension;
        return extension_byte(c);
    case State::Extension:
        return extension_byte(c);
    case State::SkipLine:
        if (c == '\r') state_ = State::SizeLf;
        return;
    case State::SizeLf:
        if (c != '\n') return fail(code(HttpError::bad_line_ending));
        return end_size_line();
    default:
        return;
    }
}

void ChunkedDecoder::extension_byte(char c) {
    if (c == '\r') {
        // The extensions must end where the line does, after a name or a value. A quoted value that
        // runs into the line's end is read on past it by Beast, which refuses the line only where
        // that reading stops.
        if (ext_ == Ext::Quoted || ext_ == Ext::QuotedEscape) {
            hold(code(HttpError::bad_chunk_extension));
            ext_ = Ext::Quoted;  // the CR LF is inside the quotes, escaped or not
            extension_past_line_ = true;
        } else if (ext_ != Ext::Between && ext_ != Ext::Name && ext_ != Ext::Token) {
            hold(code(HttpError::bad_chunk_extension));
        }
        state_ = State::SizeLf;
        return;
    }
    if (!extension_goes_on(c)) {
        hold(code(HttpError::bad_chunk_extension));
        state_ = State::SkipLine;
    }
}

// One byte of the extensions as Beast reads them: false where its reading stops, at a byte that
// breaks them or that follows them.
bool ChunkedDecoder::extension_goes_on(char c) {
    switch (ext_) {
    case Ext::Token:
        if (is_token_byte(c)) return true;
        [[fallthrough]];  // the byte after a token value is read as between extensions
    case Ext::Between:
        if (is_blank(c)) ext_ = Ext::BlanksBeforeSemicolon;
        else if (c == ';') ext_ = Ext::BlanksBeforeName;
        else return false;
        return true;
    case Ext::BlanksBeforeSemicolon:
        if (c == ';') ext_ = Ext::BlanksBeforeName;
        return c == ';' || is_blank(c);
    case Ext::BlanksBeforeName:
        if (is_token_byte(c)) ext_ = Ext::Name;
        return is_token_byte(c) || is_blank(c);
    case Ext::Name:
    case Ext::BlanksAfterName:
        if (ext_ == Ext::Name && is_token_byte(c)) return true;
        if (is_blank(c)) ext_ = Ext::BlanksAfterName;
        else if (c == ';') ext_ = Ext::BlanksBeforeName;
        else if (c == '=') ext_ = Ext::BlanksBeforeValue;
        else return false;
        return true;
    case Ext::BlanksBeforeValue:
        if (c == '"') ext_ = Ext::Quoted;
        else if (is_token_byte(c)) ext_ = Ext::Token;
        else return is_blank(c);
        return true;
    case Ext::Quoted:
        // Any byte but the quote and the backslash, controls and a bare LF included.
        if (c == '"') ext_ = Ext::Between;
        else if (c == '\\') ext_ = Ext::QuotedEscape;
        return true;
    case Ext::QuotedEscape:
        ext_ = Ext::Quoted;
        return true;
    }
    return false;
}

// Past its line, a quoted extension is read on (through the data, or the trailers of the last chunk)
// until Beast's reading stops; only then, and for the last chunk once its trailers have ended too,
// is the line refused.
void ChunkedDecoder::extension_past_line(char c) {
    if (!extension_goes_on(c)) extension_past_line_ = false;
    if (!extension_past_line_ && state_ == State::PastLine) fail(error_);
}

void ChunkedDecoder::end_size_line() {
    // A size that cannot be read is refused at once; an extension fault of the last chunk only once
    // its trailers have ended, as Beast reads the extensions of that one after them.
    if (extension_past_line_ && remaining_ != 0) {
        state_ = State::PastLine;
        return;
    }
    if (error_ == code(HttpError::bad_chunk) || (error_ != 0 && remaining_ != 0)) return fail(error_);
    if (remaining_ != 0) {
        state_ = State::Data;
        return;
    }
    state_ = State::Trailers;
    part_ = Part::LineStart;
    head_end_match_ = 2;  // Beast looks for CR LF CR LF from the size line's own CR LF on
}

void ChunkedDecoder::trailer_byte(char c) {
    if (error_ == 0) trailer_line_byte(c);
    if (extension_past_line_) extension_past_line(c);
    // The first CR LF CR LF ends the trailers, whatever lies before it.
    constexpr std::string_view HEAD_END = "\r\n\r\n";
    head_end_match_ = c == HEAD_END[head_end_match_] ? head_end_match_ + 1 : (c == '\r' ? 1 : 0);
    if (head_end_match_ < HEAD_END.size()) return;
    if (extension_past_line_) state_ = State::PastLine;
    else if (error_ != 0) fail(error_);
    else state_ = State::Done;
}

// The trailer fields as Beast reads header fields: the first fault is held until the trailers end.
void ChunkedDecoder::trailer_line_byte(char c) {
    switch (part_) {
    case Part::LineStart:
        if (field_ & FIELD_OPEN) {
            if (is_blank(c)) {
                // Folded: Beast joins from the first non-empty piece that has another after it.
                if (!(field_ & FIELD_JOINING) && line_length_ > 0) {
                    field_ |= FIELD_JOINING;
                    joined_length_ = line_length_;
                    if (joined_length_ > MAX_FOLDED_VALUE) hold(code(HttpError::header_limit));
                }
                list_ = next_list(list_, ' ');
                read_length_ = line_length_ = 0;
                part_ = Part::ValueBlanks;
                return;
            }
            end_trailer_field();
            if (error_ != 0) return;
        }
        if (c == '\r') {
            part_ = Part::BlankLf;
        } else if (is_token_byte(c)) {
            name_length_ = 0;
            name_matches_ = ALL_NAMES;
            part_ = Part::Name;
            trailer_line_byte(c);
        } else {
            hold(code(HttpError::bad_field));
        }
        return;
    case Part::Name:
        if (c == ':') {
            field_ = 0;
            list_ = BEFORE_TOKEN;
            read_length_ = line_length_ = joined_length_ = 0;
            part_ = Part::ValueBlanks;
            return;
        }
        if (!is_token_byte(c)) return hold(code(HttpError::bad_field));
        for (std::size_t k = 0; k < TRAILER_NAMES.size(); ++k)
            if (name_length_ >= TRAILER_NAMES[k].size() || ascii_lower(c) != TRAILER_NAMES[k][name_length_])
                name_matches_ &= static_cast<std::uint8_t>(~(1u << k));
        if (name_length_ < UINT8_MAX) ++name_length_;
        return;
    case Part::ValueBlanks:
        if (is_blank(c)) return;
        part_ = Part::Value;
        return value_byte(c);
    case Part::Value:
        return value_byte(c);
    case Part::ValueLf:
        if (c != '\n') return hold(code(HttpError::bad_line_ending));
        if (field_ & FIELD_JOINING && line_length_ > 0) {
            joined_length_ = capped(std::uint64_t{joined_length_} + 1 + line_length_);
            if (joined_length_ > MAX_FOLDED_VALUE) hold(code(HttpError::header_limit));
        }
        field_ |= FIELD_OPEN;
        part_ = Part::LineStart;
        return;
    case Part::BlankLf:
        if (c != '\n') hold(code(HttpError::bad_line_ending));
        return;
    }
}

void ChunkedDecoder::value_byte(char c) {
    if (c == '\r') {
        part_ = Part::ValueLf;
        return;
    }
    if (!is_field_value_byte(static_cast<unsigned char>(c))) return hold(code(HttpError::bad_value));
    read_length_ = capped(std::uint64_t{read_length_} + 1);
    if (!is_blank(c)) line_length_ = read_length_;  // trailing blanks are no part of the value
    list_ = next_list(list_, c);
}

// Beast acts on a trailer field once the whole of it is read: a framing field conflicts with the
// chunked coding itself, and a Connection field must hold a token list.
void ChunkedDecoder::end_trailer_field() {
    field_ = 0;
    std::size_t named = TRAILER_NAMES.size();
    for (std::size_t k = 0; k < TRAILER_NAMES.size(); ++k)
        if ((name_matches_ >> k & 1) && name_length_ == TRAILER_NAMES[k].size()) named = k;
    if (named == 0) hold(code(HttpError::bad_content_length));
    else if (named == 1) hold(code(HttpError::bad_transfer_encoding));
    else if (named < TRAILER_NAMES.size() && list_ == BROKEN) hold(code(HttpError::bad_value));
}

void ChunkedDecoder::fail(int error) {
    error_ = static_cast<std::uint8_t>(error);
    state_ = State::Failed;
}

void ChunkedDecoder::hold(int error) {
    if (error_ == 0) error_ = static_cast<std::uint8_t>(error);
}

}  // namespace sockward
