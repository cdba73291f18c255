#pragma once
// A chunked body decoded in place as its bytes arrive: every byte given is taken, and what a read
// cut off (part of a size line, an extension, a CR LF, a trailer) is kept as state, never as bytes
// left for the next call. The data come out as views into the bytes given, never copied. It accepts
// and refuses what Beast's parser (1.81 and 1.83 alike) does, and reports the error Beast reports.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sockward {

enum class ChunkStatus : std::uint8_t {
    Data,      // data holds the next piece of a chunk's data
    NeedMore,  // every byte given was taken: the body goes on in the next ones
    Done,      // the last chunk and its trailers ended; bytes after `used` are none of the body's
    Failed,    // the body breaks Beast's rules: error() says how
};

struct ChunkStep {
    ChunkStatus status = ChunkStatus::NeedMore;
    std::size_t used = 0;   // bytes taken from those given: up to the end of data when there is data
    std::string_view data;  // Data: within the bytes given
};

class ChunkedDecoder {
public:
    // Takes bytes up to the end of the next piece of data in them, or all of them when none is there.
    // After Done or Failed, every call gives the same.
    ChunkStep next(std::string_view bytes);
    boost::system::error_code error() const;
    bool done() const { return state_ == State::Done; }

private:
    // Where the body stands; the size line's parts, then the data, then the trailers.
    enum class State : std::uint8_t {
        SizeFirst,  // a size line's first byte, a hex digit
        Size,       // its further hex digits
        Extension,  // its extensions, after the size
        SkipLine,   // the rest of a line already refused, to its CR
        SizeLf,     // after the size line's CR
        Data,
        DataCr,     // the CR LF after a chunk's data
        DataLf,
        BadDataEnd,  // no CR LF after the data: the bytes Beast reads before it says so
        Trailers,   // after the last chunk's size line, to the blank line
        PastLine,   // a quoted extension read on past its line, till Beast's reading of it stops
        Done,
        Failed,
    };
    // Where a size line's extensions stand, as Beast reads them: ";" name ["=" (token / quoted)],
    // blanks allowed around ";" and "=".
    enum class Ext : std::uint8_t { Between, BlanksBeforeSemicolon, BlanksBeforeName, Name, BlanksAfterName,
                                    BlanksBeforeValue, Token, Quoted, QuotedEscape };
    // Where a trailer line stands.
    enum class Part : std::uint8_t { LineStart, Name, ValueBlanks, Value, ValueLf, BlankLf };

    void size_line_byte(char c);
    void extension_byte(char c);
    bool extension_goes_on(char c);
    void extension_past_line(char c);
    void end_size_line();
    void trailer_byte(char c);
    void trailer_line_byte(char c);
    void value_byte(char c);
    void end_trailer_field();
    void fail(int error);
    void hold(int error);

    std::uint64_t remaining_ = 0;        // of the chunk's data, the chunk size being read, or BadDataEnd's bytes
    std::uint32_t line_length_ = 0;      // a trailer value line's bytes to its last non-blank (capped)
    std::uint32_t read_length_ = 0;      // its bytes so far (capped)
    std::uint32_t joined_length_ = 0;    // a folded trailer value's, as Beast joins it (capped)
    State state_ = State::SizeFirst;
    Ext ext_ = Ext::Between;
    Part part_ = Part::LineStart;
    std::uint8_t error_ = 0;             // Failed: Beast's error; before: one held until the line or trailers end
    std::uint8_t head_end_match_ = 0;    // how much of CR LF CR LF the trailers' last bytes match
    std::uint8_t name_length_ = 0;       // of a trailer field's name (capped)
    std::uint8_t name_matches_ = 0;      // the framing and connection names it may still be
    std::uint8_t list_ = 0;              // where a Connection trailer's token list stands
    std::uint8_t field_ = 0;             // what the trailer field being read has shown
    bool extension_past_line_ = false;   // a quoted extension is still being read past its line
};

}  // namespace sockward
