#include "server/request_reader.hpp"

#include "head_parser/head_parser.hpp"
#include "wire/headers.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

namespace sockward {

namespace urls = boost::urls;

namespace {

using boost::asio::awaitable;

// One read of at most READ_CHUNK_BYTES appended to the buffer; 0 when the stream has ended.
awaitable<IoResult<std::size_t>> read_chunk(ClientStream& stream, ConnectionBuffer& buffer) {
    if (buffer.client_done) co_return 0;
    const bool idle_read = !buffer.on_heap() && buffer.empty();
    const std::span<char> space = idle_read ? idle_read_space(buffer) : buffer.prepare(READ_CHUNK_BYTES);
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(space.data(), space.size()),
                                                   use_nothrow_awaitable);
    const IoResult<std::size_t> got = buffer.note_read(ec, n);
    if (!got || *got == 0) co_return got;
    if (idle_read) co_return take_idle_read(stream, buffer, n);
    buffer.commit(n);
    co_return n;
}

RequestHead build_request_head(std::string_view bytes, const ParsedHead& parsed, const HeaderLines& lines) {
    RequestHead head{bytes.substr(0, parsed.head_len), {lines.data(), parsed.header_count}, parsed.method,
                     parsed.target};
    ConnectionTokens connection;
    for (const HeaderSlot& line : head.headers) {
        const std::string_view name = line.name(bytes);
        // Every Content-Length sets the length again, an unusable one to 0: the last one wins.
        if (is_content_length(name)) head.content_length = parse_content_length(decode_utf8_lossy(line.value(bytes)));
        if (is_connection(name)) connection.add(decode_utf8_lossy(line.value(bytes)));
    }
    head.http_minor = parsed.minor_version;
    head.keep_alive = connection.keep_alive(parsed.minor_version);
    return head;
}

}  // namespace

awaitable<IoResult<RequestHead>> read_request_head(ClientStream& stream, ConnectionBuffer& buffer, HeaderLines& lines) {
    // One parser over the bytes as they come: a head in many reads is scanned once, and its lines are
    // found once, into `lines`.
    RequestHeadParser parser;
    for (;;) {
        const ParseResult parsed = parser.parse(buffer.data(), lines);
        if (parsed.status == ParseStatus::Error) co_return IoError::invalid_data(std::string(parsed.error));
        if (parsed.status == ParseStatus::Complete) co_return build_request_head(buffer.data(), parsed.head, lines);
        // Tested only before a read, so the read that crosses the limit may still complete the head.
        if (buffer.size() >= MAX_HEAD_BYTES) co_return IoError::invalid_data("request head exceeds MAX_HEAD_BYTES");
        const IoResult<std::size_t> n = co_await read_chunk(stream, buffer);
        if (!n) co_return n.error();
        if (*n == 0) {
            if (buffer.empty()) co_return IoError::closed();
            co_return IoError::unexpected_eof("eof mid-head");
        }
    }
}

namespace {

enum class TargetForm { Asterisk, Origin, Absolute, Authority };

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// scheme "://": a host and port alone ("localhost:2375") has a colon too but is authority form.
bool starts_with_scheme_and_slashes(std::string_view target) {
    if (target.empty() || !is_alpha(target[0])) return false;
    std::size_t i = 1;
    while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    return target.substr(i).starts_with("://");
}

TargetForm form_of(std::string_view target) {
    if (target == "*") return TargetForm::Asterisk;
    if (target.starts_with('/')) return TargetForm::Origin;
    if (starts_with_scheme_and_slashes(target)) return TargetForm::Absolute;
    return TargetForm::Authority;
}

TargetUri root() { return TargetUri(urls::parse_origin_form("/").value()); }

// The target parsed as its form says; a view of its bytes where they parse as they are.
std::optional<TargetUri> parse_as(TargetForm form, std::string_view target) {
    switch (form) {
    case TargetForm::Asterisk: {
        urls::url uri;
        uri.set_encoded_path("*");
        return TargetUri(std::move(uri));
    }
    case TargetForm::Origin:
        if (auto parsed = urls::parse_origin_form(target)) return TargetUri(*parsed);
        return std::nullopt;
    case TargetForm::Absolute:
        if (auto parsed = urls::parse_absolute_uri(target)) return TargetUri(*parsed);
        return std::nullopt;
    case TargetForm::Authority:
        if (urls::parse_authority(target)) {
            urls::url uri;
            // The whole target parsed as an authority, so its escapes are already valid.
            uri.set_encoded_authority(urls::make_pct_string_view(target).value());
            return TargetUri(std::move(uri));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// query = *( pchar / "/" / "?" ), pchar = unreserved / pct-encoded / sub-delims / ":" / "@"
bool allowed_in_query(char c) {
    return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

bool is_printable_ascii(char c) { return c > 0x20 && c < 0x7F; }

// The target with every query byte the grammar rejects percent-encoded, or nullopt when there is
// no query or it holds bytes other than printable ASCII. A "%" that starts a valid escape stays.
std::optional<std::string> with_query_encoded(std::string_view target) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    const std::string_view query = target.substr(question + 1);
    for (char c : query)
        if (!is_printable_ascii(c)) return std::nullopt;

    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string encoded(target.substr(0, question + 1));
    encoded.reserve(target.size() + 2 * query.size());
    for (std::size_t i = 0; i < query.size(); ++i) {
        const char c = query[i];
        const bool escape = c == '%' && i + 2 < query.size() && is_hex(query[i + 1]) && is_hex(query[i + 2]);
        if (allowed_in_query(c) || escape) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[static_cast<unsigned char>(c) >> 4];
            encoded += HEX[static_cast<unsigned char>(c) & 0xF];
        }
    }
    return encoded;
}

}  // namespace

TargetUri parse_target_uri(std::string_view target) {
    if (target.empty() || target.size() >= MAX_TARGET_BYTES) return root();
    const TargetForm form = form_of(target);
    if (auto uri = parse_as(form, target)) return *std::move(uri);
    if (form == TargetForm::Origin || form == TargetForm::Absolute)
        if (auto encoded = with_query_encoded(target))
            if (auto uri = parse_as(form, *encoded)) return TargetUri(urls::url(**uri));  // owns the new bytes
    return root();
}

bool is_content_length(std::string_view name) { return equals_ignoring_ascii_case(name, CONTENT_LENGTH); }
bool is_connection(std::string_view name) { return equals_ignoring_ascii_case(name, "connection"); }

std::uint64_t parse_content_length(std::string_view value) {
    return parse_decimal_u64(trim_unicode_whitespace(value)).value_or(0);
}

void ConnectionTokens::add(std::string_view value) {
    for_each_list_element(value, [this](std::string_view token) {
        close_ = close_ || equals_ignoring_ascii_case(token, "close");
        keep_alive_ = keep_alive_ || equals_ignoring_ascii_case(token, "keep-alive");
    });
}

bool ConnectionTokens::keep_alive(int minor_version) const { return minor_version == 0 ? keep_alive_ : !close_; }

namespace {

// What of a body the buffer did not hold, read up to its end: into the request when it is kept, through
// the buffer when it is dropped.
awaitable<IoResult<void>> read_rest_of_body(ClientStream& stream, ConnectionBuffer& buffer, std::string* body,
                                            std::uint64_t left) {
    while (left > 0) {
        if (buffer.client_done) co_return IoError::unexpected_eof("eof mid-body");
        const std::size_t wanted = std::min<std::uint64_t>(READ_CHUNK_BYTES, left);
        char* into = nullptr;
        if (body != nullptr) {
            body->resize(body->size() + wanted);
            into = body->data() + body->size() - wanted;
        } else {
            into = buffer.prepare(wanted).data();  // overwritten by the next read: nothing is kept
        }
        auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(into, wanted), use_nothrow_awaitable);
        if (body != nullptr) body->resize(body->size() - wanted + n);
        const IoResult<std::size_t> got = buffer.note_read(ec, n);
        if (!got) co_return got.error();
        if (*got == 0) co_return IoError::unexpected_eof("eof mid-body");
        left -= n;
    }
    co_return IoResult<void>{};
}

}  // namespace

std::span<char> idle_read_space(ConnectionBuffer& buffer) { return buffer.prepare(IDLE_READ_BYTES); }

std::size_t take_idle_read(ClientStream& stream, ConnectionBuffer& buffer, std::size_t n) {
    buffer.commit(n);
    if (n < IDLE_READ_BYTES) return n;
    const std::span<char> more = buffer.prepare(READ_CHUNK_BYTES - n);
    // Nothing more yet or an error: the next read finds out. An end is kept.
    const ssize_t got = ::recv(stream.native_handle(), more.data(), more.size(), MSG_DONTWAIT);
    if (got == 0) buffer.client_done = true;
    if (got <= 0) return n;
    buffer.commit(static_cast<std::size_t>(got));
    return n + static_cast<std::size_t>(got);
}

awaitable<IoResult<void>> read_request_body(ClientStream& stream, ConnectionBuffer& buffer, const RequestHead& head,
                                            std::string* body) {
    // The body is read up to its end and never past it, so the bytes of a next request stay on the
    // stream until asked for. The part already buffered is taken from the buffer; the rest of a kept
    // body is read straight into it, and that of a dropped one through the buffer.
    const std::uint64_t length = head.content_length;
    buffer.consume(head.bytes.size());  // the head's views end here
    const std::size_t buffered = std::min<std::uint64_t>(buffer.size(), length);
    if (body != nullptr) {
        body->reserve(length);
        body->assign(buffer.data().substr(0, buffered));
    }
    buffer.consume(buffered);
    if (length > buffered)
        if (IoResult<void> rest = co_await read_rest_of_body(stream, buffer, body, length - buffered); !rest)
            co_return rest.error();
    co_return IoResult<void>{};
}

}  // namespace sockward
