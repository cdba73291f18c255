/*
 * Decides how a response body is delimited and lays out the whole response head in one buffer.
 * frame turns the status, the body's type and the request's terms into a Framing, and
 * assemble_head takes that to add at most one framing header to the sorted header list. The head
 * is measured first and then written in one pass, so the size sum and the writing steps must agree
 * byte for byte. chunk_size_line makes the line that precedes each piece of a chunked body.
 */
#include "wire/response.hpp"

#include <algorithm>
#include <charconv>

namespace sockward {

// The views refer to string literals, so they stay valid for the whole run. An unlisted status
// such as 299 gives an empty phrase.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

Framing frame(std::uint16_t status, const ResponseBody& body, const RequestTerms& terms) {
    Framing framing;
    // These statuses never carry a body in HTTP, so this test comes first and overrides whatever
    // body was supplied.
    if (status < 200 || status == 204 || status == 304) {
        framing.kind = Framing::Kind::None;
    } else if (auto* full = std::get_if<FullBody>(&body)) {
        // Only the length is set here and for a sized body; the kind stays as Framing initialises
        // it.
        framing.length = full->view().size();
    } else if (auto* sized = std::get_if<SizedBody>(&body)) {
        framing.length = sized->length;
    } else if (std::holds_alternative<StreamedBody>(body)) {
        // An HTTP/1.0 client knows no chunked coding: it reads the body to the connection's end.
        framing.kind = terms.http_minor >= 1 ? Framing::Kind::Chunked : Framing::Kind::UntilClose;
    }
    // A head-only reply keeps its framing kind and length, so its header still describes the body,
    // but no body bytes follow.
    framing.body_bytes = framing.kind != Framing::Kind::None && !terms.head_only;
    // When closing marks the end of the body, the connection cannot be reused. A head-only reply
    // with UntilClose sends no body, so it can still stay open.
    framing.keeps_open = terms.keep_alive && !(framing.kind == Framing::Kind::UntilClose && framing.body_bytes);
    return framing;
}

// Not a coroutine itself: a response being written adds the writer's frame alone, which holds it.
boost::asio::awaitable<IoResult<bool>> write_response(ClientStream& stream, OutboundResponse&& response,
                                                      RequestTerms terms) {
    return detail::write_response_to(stream, std::move(response), terms);
}

namespace detail {

// Writes exactly name.size() bytes with no terminating NUL and returns the position after them;
// assemble_head relies on that count.
char* copy_title_cased(std::string_view name, char* out) {
    for (std::size_t i = 0; i < name.size(); ++i) *out++ = title_cased_at(name, i);
    return out;
}

// Orders names as they appear on the wire, so two spellings that differ only in letter case
// compare equal once cased alike.
bool title_cased_less(std::string_view a, std::string_view b) {
    // Up to the first difference both names have the same dashes, so each byte is cased alike in both.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
        const auto x = static_cast<unsigned char>(title_cased_at(a, i));
        const auto y = static_cast<unsigned char>(title_cased_at(b, i));
        if (x != y) return x < y;
    }
    // With no difference in the common part, the shorter name comes first: "Age" before "Age-X".
    // Equal names give false, as a sort's ordering requires.
    return a.size() < b.size();
}

void sort_by_name(std::span<Header> headers) {
    // Stable, so that a repeated name keeps its values in their order.
    const auto by_name = [](const Header& a, const Header& b) { return title_cased_less(a.first, b.first); };
    // A response's few headers are sorted in place; std::stable_sort would take a buffer from the heap.
    constexpr std::size_t FEW = 32;
    // The insertion sort below is quadratic, but at 32 headers it makes at most 32 * 31 / 2 = 496
    // swaps.
    if (headers.size() > FEW) return std::stable_sort(headers.begin(), headers.end(), by_name);
    // Each header moves left only while it is strictly less than its neighbour, so equal names
    // never pass each other.
    for (std::size_t i = 1; i < headers.size(); ++i)
        for (std::size_t j = i; j > 0 && by_name(headers[j], headers[j - 1]); --j) std::swap(headers[j], headers[j - 1]);
}

// Reorders the caller's headers in place. The returned view points into memory, so it is usable
// only while that buffer's storage is left untouched.
std::string_view assemble_head(std::uint16_t status, std::span<Header> headers, const Framing& framing,
                               ByteBuffer<0>& memory) {
    sort_by_name(headers);
    // The framing header goes where a stable sort puts a header added last: after every name that does
    // not sort after it.
    char digits[24];
    // The name stays empty for None and UntilClose, which means that no framing header is written.
    // For a length, the value points into digits, which must therefore live until the head is
    // copied.
    Header framed;
    if (framing.kind == Framing::Kind::Length) {
        // A 64-bit length has at most 20 decimal digits, so it fits in the 24 bytes.
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, framing.length);
        framed = {"Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits))};
    }
    if (framing.kind == Framing::Kind::Chunked) framed = {"Transfer-Encoding", "chunked"};
    // For Content-Type, Date and Server, "Content-Length" gets index 0 and "Transfer-Encoding"
    // gets 3, one past the last header.
    const std::size_t framed_at = static_cast<std::size_t>(
        std::upper_bound(headers.begin(), headers.end(), framed, [](const Header& a, const Header& b) {
            return title_cased_less(a.first, b.first);
        }) - headers.begin());

    // A 16-bit status has at most 5 digits.
    char code[8];
    const std::size_t code_size = static_cast<std::size_t>(std::to_chars(code, code + sizeof code, status).ptr - code);
    const std::string_view phrase = reason_phrase(status);
    const auto line_size = [](const Header& h) { return h.first.size() + 2 + h.second.size() + 2; };
    // The 9 is "HTTP/1.1 ", the 1 the space after the code, and the two 2s the line's CR LF and
    // the closing blank line. A 200 with no headers takes 9 + 3 + 1 + 2 + 2 + 2 = 19 bytes;
    // "Content-Length: 5" adds 14 + 2 + 1 + 2 = 19 more.
    std::size_t size = 9 + code_size + 1 + phrase.size() + 2 + 2;
    for (const Header& header : headers) size += line_size(header);
    if (!framed.first.empty()) size += line_size(framed);

    memory.reallocate(std::max(size, BUFFER_BLOCK_BYTES));
    char* const head = memory.prepare(size).data();
    // The bytes count as content before they are filled, so every one of them must be written
    // below before the head is used.
    memory.commit(size);
    char* out = head;
    const auto put = [&out](std::string_view bytes) { out = std::copy(bytes.begin(), bytes.end(), out); };
    const auto put_line = [&](const Header& header) {
        out = copy_title_cased(header.first, out);
        put(": ");
        put(header.second);
        put(CRLF);
    };
    // The space before CR LF stays even when the phrase is empty.
    put("HTTP/1.1 ");
    put({code, code_size});
    put(" ");
    put(phrase);
    put(CRLF);
    // Runs one step past the last header, so that a framing header belonging at the end, or one in
    // an empty list, is still written.
    for (std::size_t i = 0; i <= headers.size(); ++i) {
        if (i == framed_at && !framed.first.empty()) put_line(framed);
        if (i < headers.size()) put_line(headers[i]);
    }
    put(CRLF);
    return {head, size};
}

// Writes the size in lower-case hexadecimal without leading zeros, then CR LF, and returns the
// bytes used: 255 gives "ff" and a result of 4. Size 0 gives the line that ends a chunked body, so
// an empty piece must not be sent as a chunk midway.
std::size_t chunk_size_line(std::size_t size, char (&out)[CHUNK_SIZE_LINE_MAX]) {
    // The last two bytes of the array are withheld from the digits so that CR LF always has room.
    auto [end, ec] = std::to_chars(out, out + CHUNK_SIZE_LINE_MAX - 2, size, 16);
    *end++ = '\r';
    *end++ = '\n';
    return static_cast<std::size_t>(end - out);
}

}  // namespace detail
}  // namespace sockward
