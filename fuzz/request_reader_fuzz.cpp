// Reading requests off a client's stream gives the same requests, or the same failure, however the
// client's bytes are cut into writes: each piece is taken by the reader before the next is written,
// and the outcome is compared with the one for all the bytes in a single write. The address
// sanitizer watches the buffer as it grows, moves and is consumed between reads.
//
// Input: the cuts and client bytes of split_writes.hpp. Flag bit 0 drops every body instead of
// keeping it, as the connection does for requests it refuses. The reader's head limit is far above
// any input, so the read that crosses it (which may still complete the head) never comes into play.
#include "server/connection.hpp"
#include "server/request_reader.hpp"
#include "split_writes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace sockward;

// Whether the bodies are kept, for the daemon, or dropped, as for a refused request.
enum class BodyUse { Keep, Drop };

constexpr int MAX_REQUESTS = 4;

// One line per request read, then how the reading stopped.
asio::awaitable<void> read_requests(ClientStream& stream, BodyUse use, std::string& outcome) {
    ConnectionBuffer buffer;
    HeaderLines header_lines;
    const auto failed = [&](const IoError& error) {
        outcome += "error " + std::to_string(static_cast<int>(error.kind)) + " " + error.text() + "\n";
    };
    for (int i = 0; i < MAX_REQUESTS; ++i) {
        IoResult<RequestHead> head = co_await read_request_head(stream, buffer, header_lines);
        if (!head && head.error().kind == IoErrorKind::Closed) co_return void(outcome += "end before a head\n");
        if (!head) co_return failed(head.error());
        // The connection refuses a longer body before reading it, and the reader relies on that.
        if (head->content_length > MAX_BODY_BYTES) co_return void(outcome += "body too large\n");
        const bool keep_alive = head->keep_alive;
        const std::string line = std::string(head->method) + " " +
                                 std::string(parse_target_uri(head->target)->buffer()) + " keep-alive " +
                                 std::to_string(keep_alive);
        std::string lines;
        for (const HeaderSlot& slot : head->headers)
            lines += "  " + std::string(slot.name(head->bytes)) + ": " + std::string(slot.value(head->bytes)) + "\n";
        std::string body;
        IoResult<void> read = co_await read_request_body(stream, buffer, *head, use == BodyUse::Keep ? &body : nullptr);
        if (!read) co_return failed(read.error());
        outcome += line + " body " + std::to_string(body.size()) + ":" + body + "\n" + lines;
    }
    outcome += "stopped after " + std::to_string(MAX_REQUESTS) + " requests\n";
}

std::string read_written(const std::vector<std::string_view>& pieces, BodyUse use) {
    asio::io_context context;
    ClientStream reader(context);
    asio::local::stream_protocol::socket client(context);
    asio::local::connect_pair(reader, client);

    std::string outcome;
    bool done = false;
    asio::co_spawn(context, read_requests(reader, use, outcome), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        done = true;
    });
    fuzz::settle(context);
    fuzz::write_pieces(context, client, pieces);
    client.shutdown(asio::socket_base::shutdown_send);
    context.run();
    if (!done) outcome += "reader still waiting\n";
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SplitInput input = fuzz::split_input(data, size);
    const BodyUse use = (input.flags & 1) ? BodyUse::Drop : BodyUse::Keep;
    const std::string in_pieces = read_written(input.pieces, use);
    const std::string at_once = read_written({input.bytes}, use);
    if (in_pieces != at_once) {
        std::fprintf(stderr, "reading %zu pieces differs from one write:\n--- pieces\n%s--- at once\n%s",
                     input.pieces.size(), in_pieces.c_str(), at_once.c_str());
        std::abort();
    }
    return 0;
}
