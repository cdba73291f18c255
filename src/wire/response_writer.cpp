/*
 * Decides how a response is delimited and renders the text around its body. frame() turns the
 * status, the kind of body and the request's terms into a Framing; assemble_head() reads that
 * Framing to add at most one framing header, then title-cases, sorts and serialises the header
 * list in that order. chunk_size_line() renders the line that precedes each chunk of a chunked
 * body. The functions share no state: what they agree on travels in the Framing and the header
 * list.
 */
#include "wire/response_writer.hpp"

#include "wire/response_writer_detail.hpp"

#include <algorithm>
#include <charconv>

namespace sockward {

// The views point at string literals, so they stay valid for the whole run. An unlisted code such
// as 599 gives an empty phrase, which assemble_head still writes as a valid status line.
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

// The status is tested before the body, so a 204 carrying a FullBody still gets None and no
// framing header. An EmptyBody matches no branch and keeps the defaults, Length with 0, so a 200
// without a body announces Content-Length: 0.
Framing frame(std::uint16_t status, const ResponseBody& body, const RequestTerms& terms) {
    Framing framing;
    if (status < 200 || status == 204 || status == 304) {
        framing.kind = Framing::Kind::None;
    } else if (auto* full = std::get_if<FullBody>(&body)) {
        framing.length = full->view().size();
    } else if (auto* sized = std::get_if<SizedBody>(&body)) {
        framing.length = sized->length;
    } else if (std::holds_alternative<StreamedBody>(body)) {
        // An HTTP/1.0 client knows no chunked coding: it reads the body to the connection's end.
        framing.kind = terms.http_minor >= 1 ? Framing::Kind::Chunked : Framing::Kind::UntilClose;
    }
    // A HEAD request changes only this flag: kind and length stay as they would be for GET, so the
    // head still describes the body.
    framing.body_bytes = framing.kind != Framing::Kind::None && !terms.head_only;
    // Closing is the only end mark of an UntilClose body, so the connection cannot be reused after
    // one. With HEAD no such body is sent, and keep_alive alone decides.
    framing.keeps_open = terms.keep_alive && !(framing.kind == Framing::Kind::UntilClose && framing.body_bytes);
    return framing;
}

// Not a coroutine itself: an answer being written adds the writer's frame alone; the response stays in
// the caller's.
boost::asio::awaitable<IoResult<bool>> write_response(ClientStream& stream, OutboundResponse&& response,
                                                      RequestTerms terms) {
    // An asio awaitable starts only when awaited, so nothing is written by this call itself and
    // stream must outlive the returned awaitable.
    return detail::write_response_to(stream, std::move(response), terms);
}

namespace detail {
namespace {

template <class Number>
std::string decimal(Number n) {
    // The longest 64-bit value has 20 digits, so the conversion cannot run out of room and ec
    // needs no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    return std::string(digits, end);
}

}  // namespace

// "x-API-key" becomes "X-Api-Key". Only "-" starts a new word, so a letter after a digit is
// lowered: "X-2FA" becomes "X-2fa".
void title_case(std::string& name) {
    bool word_start = true;
    for (char& c : name) {
        if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!word_start && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        word_start = c == '-';
    }
}

void sort_by_name(HeaderList& headers) {
    // std::string compares as unsigned bytes, a prefix first; stable keeps repeated names in order.
    const auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
    // An answer's few headers are sorted in place; std::stable_sort would take a buffer from the heap.
    constexpr std::size_t FEW = 32;
    if (headers.size() > FEW) return std::stable_sort(headers.begin(), headers.end(), by_name);
    // Insertion sort: a header moves left only past strictly greater names, so equal names never
    // swap and repeated headers keep their order. At 32 headers that is at most 496 swaps.
    for (std::size_t i = 1; i < headers.size(); ++i)
        for (std::size_t j = i; j > 0 && by_name(headers[j], headers[j - 1]); --j) std::swap(headers[j], headers[j - 1]);
}

// Changes the caller's list, so a second call on the same list would add a second framing header.
// None and UntilClose add nothing.
std::string assemble_head(std::uint16_t status, HeaderList& headers, const Framing& framing) {
    if (framing.kind == Framing::Kind::Length) headers.emplace_back("Content-Length", decimal(framing.length));
    if (framing.kind == Framing::Kind::Chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    for (auto& header : headers) title_case(header.first);
    // Must follow the title-casing: the comparison is by byte, and upper case sorts before lower
    // case, so mixed spellings of one name would otherwise be separated.
    sort_by_name(headers);

    const std::string code = decimal(status);
    const std::string_view phrase = reason_phrase(status);
    // "HTTP/1.1 " is 9 bytes; the two final 2s are the CR LF of the status line and of the empty
    // line. For 200 OK: 9 + 3 + 1 + 2 + 2 + 2 = 19.
    std::size_t size = 9 + code.size() + 1 + phrase.size() + 2 + 2;
    for (const auto& [name, value] : headers) size += name.size() + 2 + value.size() + 2;

    std::string head;
    head.reserve(size);
    // The space before CR LF stays even when the phrase is empty.
    head.append("HTTP/1.1 ").append(code).append(" ").append(phrase).append("\r\n");
    for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
    head.append("\r\n");
    return head;
}

std::size_t chunk_size_line(std::size_t size, char (&out)[CHUNK_SIZE_LINE_MAX]) {
    // The last two bytes are held back for CR LF. The remaining two per byte of size_t fit any
    // value in hex, so this cannot fail. 255 gives "ff" and a returned length of 4; no terminating
    // NUL is written.
    auto [end, ec] = std::to_chars(out, out + CHUNK_SIZE_LINE_MAX - 2, size, 16);
    *end++ = '\r';
    *end++ = '\n';
    return static_cast<std::size_t>(end - out);
}

}  // namespace detail
}  // namespace sockward
