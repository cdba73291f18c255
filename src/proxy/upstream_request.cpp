#include "proxy/upstream_request.hpp"

#include "wire/headers.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace sockward {
namespace {

// What becomes of one of the client's header lines on the way to the daemon.
enum class LineUse { Kept, Length, Dropped };

LineUse use_of(std::string_view name, std::string_view value) {
    if (is_hop_by_hop(name) || !is_header_name(name)) return LineUse::Dropped;
    // The body was read by the last usable Content-Length line, or is empty when none was usable; any
    // line passed on as written could frame the body differently on the daemon and expose the rest of
    // it as a second request nobody checked.
    if (equals_ignoring_ascii_case(name, CONTENT_LENGTH)) return LineUse::Length;
    // Decoding replaces only bytes from 0x80 up, so the raw value holds a control byte exactly when
    // the decoded one would.
    if (is_client_origin(name) || !is_header_value(value)) return LineUse::Dropped;
    return LineUse::Kept;
}

// The path and query the daemon sees in the request line, in origin form.
struct OriginForm {
    std::string_view path;
    std::string_view query;  // with its "?", or empty when there is none
};

OriginForm origin_form(const boost::urls::url_view& uri) {
    // Authority form ("host:port") names no resource on the daemon.
    if (!uri.has_scheme() && uri.has_authority() && !uri.encoded_authority().empty()) return {"/", {}};
    // Absolute form keeps only its path and query: the host and port named there never reach the daemon.
    const std::string_view path = uri.encoded_path();
    OriginForm form{path.empty() ? std::string_view("/") : path, {}};
    if (uri.has_query()) {
        // The query's view follows the "?" in the URI's own bytes.
        const std::string_view query = uri.encoded_query();
        form.query = {query.data() - 1, query.size() + 1};
    }
    return form;
}

}  // namespace

UpstreamRequest build_upstream_request(const InboundRequest& request) {
    const OriginForm target = origin_form(request.uri);
    constexpr std::string_view LENGTH_LINE = "content-length: 18446744073709551615\r\n";

    // Measured first: every line kept is a name and a value of the client's bytes with ": " and CR LF,
    // so the client's bytes and four more a line bound them (a value with invalid UTF-8 may still grow
    // as it is decoded).
    const std::size_t size = request.method.size() + 1 + target.path.size() + target.query.size() + 11 + 6 +
                             UPSTREAM_AUTHORITY.size() + 2 + request.bytes.size() + 4 * request.headers.size() +
                             LENGTH_LINE.size() + 2;
    UpstreamRequest out;
    std::string& head = out.head;
    head.reserve(size);
    head.append(request.method).append(" ").append(target.path).append(target.query).append(" HTTP/1.1\r\n");
    head.append("host: ").append(UPSTREAM_AUTHORITY).append(CRLF);
    bool client_declared_length = false;
    for (const HeaderSlot& slot : request.headers) {
        const std::string_view name = slot.name(request.bytes), value = slot.value(request.bytes);
        const LineUse use = use_of(name, value);
        if (use == LineUse::Length) client_declared_length = true;
        if (use != LineUse::Kept) continue;
        append_lower_ascii(head, name);
        head.append(": ");
        append_utf8_lossy(head, value);
        head.append(CRLF);
    }
    if (client_declared_length || request.content_length > 0) {
        char digits[20];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.content_length);
        head.append("content-length: ").append(digits, end).append(CRLF);
    }
    head.append(CRLF);
    return out;
}

}  // namespace sockward
