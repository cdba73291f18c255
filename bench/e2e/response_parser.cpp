/*
 * A state machine that takes response bytes in pieces of any size. The head is gathered until its
 * blank line, and its fields then choose how the body ends: after a counted length, after a
 * zero-sized chunk and its trailer, or when the connection closes. Body bytes are counted, not
 * kept. Once Done or Failed, feed() takes nothing more until next() is called.
 */
#include "response_parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace bench {
namespace {

constexpr std::string_view END_OF_HEAD = "\r\n\r\n";

// The value of header `name` in a head (case-insensitive name), or empty.
std::string_view header_value(std::string_view head, std::string_view name) {
    // Starting at the first CRLF skips the status line.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        size_t start = at + 2;
        size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return value;
        }
        at = end;
    }
    return {};
}

}  // namespace

size_t ResponseParser::feed(std::string_view data) {
    size_t used = 0;
    while (used < data.size() && state_ != State::Done && state_ != State::Failed) {
        std::string_view rest = data.substr(used);
        switch (state_) {
        case State::Head: used += feed_head(rest); break;
        case State::Sized:
        case State::ChunkData: {
            size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
            remaining_ -= n;
            body_bytes_ += n;
            used += n;
            // A finished chunk is still followed by its own CRLF, which ChunkEnd must consume
            // before the next size line.
            if (remaining_ == 0) state_ = state_ == State::Sized ? State::Done : State::ChunkEnd;
            break;
        }
        case State::UntilClose: body_bytes_ += rest.size(); used += rest.size(); break;
        case State::ChunkSize:
        case State::ChunkEnd:
        case State::Trailer: used += feed_line(rest); break;
        case State::Done:
        case State::Failed: break;
        }
    }
    return used;
}

void ResponseParser::end_of_stream() {
    // Without a length or chunked framing, the close itself is what marks the body as complete.
    if (state_ == State::UntilClose) state_ = State::Done;
    else if (!idle() && state_ != State::Done) state_ = State::Failed;  // between answers is a clean end
}

void ResponseParser::next() {
    state_ = State::Head;
    head_.clear();
    status_ = 0;
    chunked_ = false;
    remaining_ = 0;
    body_bytes_ = 0;
}

size_t ResponseParser::feed_head(std::string_view data) {
    // Search only where the end of the head can be: the last three bytes held plus the new ones.
    size_t held = head_.size();
    head_.append(data);
    // With 100 bytes held that end in "\r\n\r" and a new "\n", the search starts at 97 and finds
    // the mark there. The head is then 101 bytes long, and 1 byte of the new data is reported as
    // used.
    size_t end = head_.find(END_OF_HEAD, held >= 3 ? held - 3 : 0);
    if (end == std::string::npos) return data.size();
    size_t head_length = end + END_OF_HEAD.size();
    head_.resize(head_length);
    read_head_fields();
    return head_length - held;
}

void ResponseParser::read_head_fields() {
    if (head_.size() < 12 || head_.compare(0, 7, "HTTP/1.") != 0) {
        state_ = State::Failed;
        return;
    }
    // In "HTTP/1.1 200 OK" the status digits start at offset 9.
    status_ = std::atoi(head_.c_str() + 9);
    std::string_view length = header_value(head_, "content-length");
    chunked_ = header_value(head_, "transfer-encoding").find("chunked") != std::string_view::npos;
    // Chunked framing is tested first, so it wins over a Content-Length in the same head.
    if (chunked_) {
        state_ = State::ChunkSize;
    } else if (!length.empty() || status_ == 204 || status_ == 304) {
        // A 204 or 304 without a length converts empty text to 0 and so is done at once, instead
        // of waiting for the connection to close.
        remaining_ = std::strtoull(std::string(length).c_str(), nullptr, 10);
        state_ = remaining_ == 0 ? State::Done : State::Sized;
    } else {
        state_ = State::UntilClose;
    }
}

// Gathers one CRLF-ended line of the chunked framing, then acts on it.
size_t ResponseParser::feed_line(std::string_view data) {
    size_t end = data.find('\n');
    if (end == std::string_view::npos) {
        line_.append(data);
        // Bounds what an unfinished line can accumulate when no newline comes.
        if (line_.size() > 4096) state_ = State::Failed;
        return data.size();
    }
    line_.append(data.substr(0, end));
    take_line();
    return end + 1;
}

void ResponseParser::take_line() {
    // The '\r' is removed here and not in feed_line(), because it may have arrived in an earlier
    // piece than its '\n'.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    switch (state_) {
    case State::ChunkSize: {
        char* end = nullptr;
        // Sizes are hexadecimal and parsing stops at the first other character, so "1a;x" gives
        // 26. A line without leading digits leaves end at the start and fails.
        remaining_ = std::strtoull(line_.c_str(), &end, 16);
        if (end == line_.c_str()) state_ = State::Failed;
        else state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
        break;
    }
    case State::ChunkEnd: state_ = line_.empty() ? State::ChunkSize : State::Failed; break;
    case State::Trailer:
        if (line_.empty()) state_ = State::Done;
        break;
    default: state_ = State::Failed; break;
    }
    line_.clear();
}

}  // namespace bench
