#pragma once
// The record every response is built as, and the pull source of streamed body chunks.

#include "wire/io_error.hpp"
#include "wire/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sockward {

// One pull from a BodyStream: a chunk of bytes (possibly empty), the end, or an error.
struct BodyItem {
    enum class Kind { Chunk, End, Error };
    Kind kind = Kind::End;
    std::string_view data;  // Chunk: valid until the next pull or until the stream is released
    IoError error;          // Error: what the writer reports

    static BodyItem chunk(std::string_view data) { return {Kind::Chunk, data, {}}; }
    static BodyItem end() { return {Kind::End, {}, {}}; }
    static BodyItem failure(IoError error) { return {Kind::Error, {}, std::move(error)}; }
};

// An owned source of body data, pulled one item at a time. After End or Error it is not pulled again.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // direct: the client's socket, offered by a writer that frames the body by its length; a stream
    // may move what is left of its body into it itself, and then yields the end.
    virtual boost::asio::awaitable<BodyItem> next(ClientStream* direct) = 0;
    // The next item when it is at hand without waiting (bytes that arrived with the head), or
    // nothing. Chunks from consecutive calls stay valid together until next() is called.
    virtual std::optional<BodyItem> next_ready() { return std::nullopt; }
};

struct EmptyBody {};

// The whole body in one buffer: either constant text (not copied) or bytes the record owns.
struct FullBody {
    std::variant<std::string_view, std::string> bytes;
    std::string_view view() const {
        if (auto* s = std::get_if<std::string>(&bytes)) return *s;
        return std::get<std::string_view>(bytes);
    }
};

struct SizedBody {
    std::uint64_t length = 0;
    std::unique_ptr<BodyStream> stream;
};

struct StreamedBody {
    std::unique_ptr<BodyStream> stream;
};

using ResponseBody = std::variant<EmptyBody, FullBody, SizedBody, StreamedBody>;

// What of the request its answer's framing depends on, carried from the head to the writer: the
// protocol the client speaks, whether it asked to keep the connection, and whether it asked for the
// head alone.
struct RequestTerms {
    int http_minor = 1;  // HTTP/1.0 or HTTP/1.1
    bool keep_alive = true;
    bool head_only = false;  // HEAD: the framing header says what the body would be, no body bytes go
};

// One header of an answer, borrowed: (name, value).
using Header = std::pair<std::string_view, std::string_view>;

struct OutboundResponse {
    std::uint16_t status = 200;
    // Never Content-Length or Transfer-Encoding: the writer frames. Borrowed from whoever made the
    // answer (the daemon's answer read into its body stream, or constant text), and reordered in place
    // by the writer; valid until the writer has written the head.
    std::span<Header> headers;
    ResponseBody body = EmptyBody{};
};

}  // namespace sockward
