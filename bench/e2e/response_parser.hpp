// Incremental reader of HTTP/1.1 responses as they arrive on a client socket: finds each head,
// then follows the body by Content-Length, chunked framing, or the end of the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

class ResponseParser {
public:
    // Consumes bytes up to the end of the current response at most and returns how many it took;
    // the caller feeds the rest after reading done() and calling next(). Malformed framing sets failed().
    size_t feed(std::string_view data);
    // The connection ended: completes a body delimited by the end of the connection; fails a
    // response cut short.
    void end_of_stream();
    // Forget the finished response and expect the next one.
    void next();

    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    bool in_body() const { return state_ != State::Head && state_ != State::Failed; }
    bool idle() const { return state_ == State::Head && head_.empty(); }
    int status() const { return status_; }
    bool chunked() const { return chunked_; }
    uint64_t body_bytes() const { return body_bytes_; }

private:
    enum class State { Head, Sized, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Failed };

    size_t feed_head(std::string_view data);
    void read_head_fields();
    size_t feed_line(std::string_view data);
    void take_line();

    State state_ = State::Head;
    std::string head_;
    std::string line_;
    int status_ = 0;
    bool chunked_ = false;
    uint64_t remaining_ = 0;
    uint64_t body_bytes_ = 0;
};

}  // namespace bench
