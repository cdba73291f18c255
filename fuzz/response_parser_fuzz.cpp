// The response head parser and the chunked decoder against Beast's response parser, over the same
// bytes: a daemon's answer, its head then whatever follows.
//
// The head: the relay refuses what its own header rules refuse (a line with no colon or no proper
// name, a bare line feed) and otherwise reads the status line and the framing lines exactly as Beast
// reads them on their own (the other lines, which the relay judges itself, are left out of Beast's
// view as the relay left them out before): the same acceptance, error, status, framing and length.
// The body, when chunked: the decoder fed the bytes after the head whole, and cut where the fuzzer
// cut the input, yields exactly Beast's body and ends as Beast does: done, refused with Beast's error,
// or waiting for more.
//
// Input: the cuts and answer bytes of split_writes.hpp.
#include "head_parser/chunked_decoder.hpp"
#include "head_parser/response_head.hpp"
#include "split_writes.hpp"
#include "wire/headers.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = boost::beast::http;
using namespace sockward;

// The relay's own header rules, and the lines Beast is shown: the status line, then the Content-Length
// and Transfer-Encoding fields as received, then the blank line.
struct RelayView {
    bool accepted = true;
    std::string framing_lines;
};

RelayView relay_view(std::string_view head) {
    RelayView view;
    const std::size_t status_end = head.find(CRLF) + CRLF.size();
    view.framing_lines.assign(head.substr(0, status_end));
    std::string_view rest = head.substr(status_end, head.size() - status_end - CRLF.size());
    while (!rest.empty()) {
        std::size_t end = rest.find(CRLF) + CRLF.size();
        while (end < rest.size() && is_blank(rest[end])) end = rest.find(CRLF, end) + CRLF.size();
        const std::string_view lines = rest.substr(0, end);
        rest.remove_prefix(end);
        for (std::size_t lf = lines.find('\n'); lf != std::string_view::npos; lf = lines.find('\n', lf + 1))
            if (lf == 0 || lines[lf - 1] != '\r') view.accepted = false;
        const std::size_t colon = lines.find(':');
        if (colon == std::string_view::npos || !is_header_name(lines.substr(0, colon))) view.accepted = false;
        const std::string_view name = lines.substr(0, colon);
        if (equals_ignoring_ascii_case(name, "content-length") || equals_ignoring_ascii_case(name, "transfer-encoding"))
            view.framing_lines.append(lines);
    }
    view.framing_lines.append(CRLF);
    return view;
}

struct BeastRead {
    boost::system::error_code head_error;  // need_more when the head never completed
    unsigned status = 0;
    BodyFraming framing = BodyFraming::None;
    std::optional<std::uint64_t> content_length;
    ChunkStatus end = ChunkStatus::NeedMore;
    boost::system::error_code body_error;
    std::string body;
};

BeastRead beast_read(std::string_view bytes) {
    http::response_parser<http::dynamic_body> parser;
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(boost::none);
    BeastRead read;
    // Not eager at first: the first put ends with the head, where the framing is decided.
    parser.eager(false);
    boost::system::error_code ec;
    bytes.remove_prefix(parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec));
    if (!parser.is_header_done()) {
        read.head_error = ec ? ec : boost::system::error_code(http::error::need_more);
        return read;
    }
    read.status = parser.get().result_int();
    if (parser.content_length()) read.content_length = *parser.content_length();
    if (parser.is_done()) read.framing = BodyFraming::None;
    else if (parser.chunked()) read.framing = BodyFraming::Chunked;
    else if (parser.need_eof()) read.framing = BodyFraming::UntilClose;
    else read.framing = BodyFraming::Sized;
    parser.eager(true);
    while (!parser.is_done() && !bytes.empty()) {
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        if (ec || used == 0) break;
    }
    if (parser.is_done()) read.end = ChunkStatus::Done;
    else if (ec && ec != http::error::need_more) read.end = ChunkStatus::Failed;
    read.body_error = read.end == ChunkStatus::Failed ? ec : boost::system::error_code();
    read.body = boost::beast::buffers_to_string(parser.get().body().data());
    return read;
}

struct Decoded {
    ChunkStatus end = ChunkStatus::NeedMore;
    boost::system::error_code error;
    std::string body;
    std::size_t used = 0;
};

Decoded decode(const std::vector<std::string_view>& pieces) {
    ChunkedDecoder decoder;
    Decoded out;
    for (std::string_view rest : pieces) {
        while (!rest.empty()) {
            const ChunkStep step = decoder.next(rest);
            if (step.used > rest.size()) std::abort();
            rest.remove_prefix(step.used);
            out.used += step.used;
            if (step.status == ChunkStatus::Data) {
                out.body.append(step.data);
                continue;
            }
            if (step.status == ChunkStatus::NeedMore && !rest.empty()) std::abort();
            out.end = step.status;
            out.error = decoder.error();
            if (step.status != ChunkStatus::NeedMore) return out;
        }
    }
    return out;
}

[[noreturn]] void finding(const char* what, std::string_view answer) {
    std::fprintf(stderr, "%s\n--- answer\n%.*s\n", what, static_cast<int>(answer.size()), answer.data());
    std::abort();
}

// The body bytes in the pieces the fuzzer cut the whole answer into.
std::vector<std::string_view> body_pieces(const fuzz::SplitInput& input, std::size_t head_size) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (const std::string_view piece : input.pieces) {
        if (at + piece.size() > head_size)
            pieces.push_back(at >= head_size ? piece : piece.substr(head_size - at));
        at += piece.size();
    }
    return pieces;
}

void compare_bodies(std::string_view answer, std::string_view framing_head, std::string_view body,
                    const std::vector<std::string_view>& pieces) {
    const Decoded whole = decode({body});
    const Decoded cut = decode(pieces);
    if (cut.end != whole.end || cut.error != whole.error || cut.body != whole.body || cut.used != whole.used)
        finding("the decoder read the body otherwise when it came in pieces", answer);

    const BeastRead beast = beast_read(std::string(framing_head) + std::string(body));
    if (whole.body != beast.body) finding("another body than Beast's", answer);
    if (beast.end == ChunkStatus::Done && whole.end != ChunkStatus::Done) finding("Beast read the body whole", answer);
    if (whole.end == ChunkStatus::Done && beast.end != ChunkStatus::Done) finding("Beast did not read the body whole", answer);
    if (beast.end == ChunkStatus::Failed && (whole.end != ChunkStatus::Failed || whole.error != beast.body_error))
        finding("Beast refused the body otherwise", answer);
    if (whole.end == ChunkStatus::Failed && beast.end != ChunkStatus::Failed)
        finding("the decoder refused a body Beast did not", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SplitInput input = fuzz::split_input(data, size);
    const std::string_view answer = input.bytes;

    // The head's end, searched for piece by piece as reads bring it, is where the whole has it.
    const std::size_t head_size = find_head_end(answer, 0);
    std::size_t searched = 0;
    std::size_t found = std::string_view::npos;
    for (const std::string_view piece : input.pieces) {
        searched += piece.size();
        found = find_head_end(answer.substr(0, searched), searched - piece.size());
        if (found != std::string_view::npos) break;
    }
    if (found != head_size) finding("the head's end moved with the reads", answer);
    if (head_size == std::string_view::npos) return 0;

    std::string head(answer.substr(0, head_size));
    ResponseHead parsed;
    ResponseHeaders headers;
    const boost::system::error_code ec = parse_response_head(head, parsed, headers);

    const RelayView relay = relay_view(answer.substr(0, head_size));
    const BeastRead beast = beast_read(relay.framing_lines);
    const bool expected = relay.accepted && !beast.head_error;
    if (!ec != expected) finding(ec ? "a head refused that the relay and Beast accept" : "a head accepted", answer);
    if (ec && relay.accepted && beast.head_error != http::error::need_more && ec != beast.head_error)
        finding("a head refused with another error than Beast's", answer);
    if (ec) return 0;
    if (parsed.status != beast.status) finding("another status", answer);
    if (parsed.framing != beast.framing) finding("another framing", answer);
    if (parsed.content_length != beast.content_length) finding("another Content-Length", answer);

    // The same bytes through Beast whole, where it accepts the head the relay does: the same status and
    // framing.
    const BeastRead full = beast_read(answer);
    if (!full.head_error && (full.status != parsed.status || full.framing != parsed.framing))
        finding("Beast reads the whole answer otherwise", answer);

    if (parsed.framing == BodyFraming::Chunked)
        compare_bodies(answer, relay.framing_lines, answer.substr(head_size), body_pieces(input, head_size));
    return 0;
}
