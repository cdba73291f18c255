// The relay reads any answer a daemon gives without a fault, never yields more body than the daemon
// sent after a head, and agrees with Beast's own response parser over the same bytes in one piece:
// an answer Beast reads as one whole final message (after any interim 1xx answers) is relayed with
// exactly its body and ends cleanly; a sized or chunked body that Beast finds cut short at the close
// never ends as if it were whole. Each piece the daemon writes is read before the next goes out, so
// the relay's reads are cut where the fuzzer cut the answer.
//
// Input: the cuts and answer bytes of split_writes.hpp. The daemon reads the request, writes the
// answer and closes its end.
#include "proxy/daemon_response.hpp"
#include "split_writes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/dynamic_body.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace sockward;

constexpr std::string_view REQUEST_HEAD = "GET /v1.43/containers/json HTTP/1.1\r\nhost: docker\r\n\r\n";

struct Relayed {
    bool answered = false;  // the exchange gave a final head
    unsigned status = 0;
    std::string body;
    BodyItem::Kind last = BodyItem::Kind::Error;
    bool finished = false;
};

asio::awaitable<void> relay(DaemonResponse& stream, Relayed& relayed) {
    const IoResult<void> exchanged = co_await stream.read_head();
    if (!exchanged) co_return;
    relayed.answered = true;
    relayed.status = stream.status();
    for (;;) {
        std::optional<BodyItem> ready = stream.next_ready();
        BodyItem item = ready ? std::move(*ready) : co_await stream.next(nullptr);
        if (item.kind != BodyItem::Kind::Chunk) {
            relayed.last = item.kind;
            co_return;
        }
        relayed.body.append(item.data);
    }
}

Relayed relay_answer(const std::vector<std::string_view>& pieces) {
    asio::io_context context;
    DaemonStream relay_end(context);
    asio::local::stream_protocol::socket daemon(context);
    asio::local::connect_pair(relay_end, daemon);

    Relayed relayed;
    DaemonConnection connection(std::move(relay_end), UpstreamRequest{std::string(REQUEST_HEAD), ""});
    DaemonResponse stream(std::move(connection));
    asio::co_spawn(context, relay(stream, relayed), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        relayed.finished = true;
    });
    fuzz::settle(context);
    std::string request(daemon.available(), '\0');
    asio::read(daemon, asio::buffer(request));
    fuzz::write_pieces(context, daemon, pieces);
    daemon.close();
    context.run();
    return relayed;
}

// What Beast makes of the whole answer followed by the close.
struct Reference {
    enum class Kind { Malformed, Whole, CutShort } kind = Kind::Malformed;
    unsigned status = 0;
    std::string body;
};

Reference parse_with_beast(std::string_view answer) {
    // Beast takes a close before any byte for the end of a whole message: no bytes are no answer.
    while (!answer.empty()) {
        // A dynamic body, which (unlike a string body) reserves nothing for the length the head declares.
        http::response_parser<http::dynamic_body> parser;
        parser.eager(true);
        parser.header_limit(std::numeric_limits<std::uint32_t>::max());
        parser.body_limit(boost::none);
        boost::beast::error_code ec;
        std::string_view rest = answer;
        while (!parser.is_done() && !rest.empty()) {
            const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            if (ec || used == 0) break;
        }
        if (ec == http::error::need_more) ec = {};
        if (!ec && !parser.is_done()) parser.put_eof(ec);
        if (!parser.is_header_done()) return {};
        const unsigned status = parser.get().result_int();
        if (ec == http::error::partial_message) return {Reference::Kind::CutShort, status, {}};
        if (ec || !parser.is_done()) return {};
        // An interim answer: the final one follows it.
        if (status >= 100 && status < 200 && status != 101) {
            answer = rest;
            continue;
        }
        return {Reference::Kind::Whole, status, boost::beast::buffers_to_string(parser.get().body().data())};
    }
    return {};
}

[[noreturn]] void finding(const char* what, std::string_view answer, const Relayed& relayed) {
    std::fprintf(stderr, "%s\nanswered %d status %u last %d finished %d body (%zu bytes) %s\n--- answer\n%.*s\n",
                 what, relayed.answered, relayed.status, static_cast<int>(relayed.last), relayed.finished,
                 relayed.body.size(), relayed.body.c_str(), static_cast<int>(answer.size()), answer.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SplitInput input = fuzz::split_input(data, size);
    const std::string_view answer = input.bytes;
    const Relayed relayed = relay_answer(input.pieces);
    if (!relayed.finished) finding("the relay still waits after the daemon closed", answer, relayed);

    const std::size_t head_end = answer.find("\r\n\r\n");
    const std::size_t after_head = head_end == std::string_view::npos ? 0 : answer.size() - head_end - 4;
    if (relayed.body.size() > after_head) finding("more body than the daemon sent after a head", answer, relayed);

    const Reference reference = parse_with_beast(answer);
    const bool final_status = reference.status >= 200;  // 101 and the rest are no answer to relay
    if (reference.kind == Reference::Kind::Whole && final_status) {
        if (!relayed.answered) finding("a whole answer failed", answer, relayed);
        if (relayed.status != reference.status) finding("another status", answer, relayed);
        if (relayed.body != reference.body) finding("another body", answer, relayed);
        if (relayed.last != BodyItem::Kind::End) finding("a whole answer did not end cleanly", answer, relayed);
    }
    if (reference.kind == Reference::Kind::CutShort && final_status && relayed.last == BodyItem::Kind::End)
        finding("a body cut short ended as if whole", answer, relayed);
    return 0;
}
