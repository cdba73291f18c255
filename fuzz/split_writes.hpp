#pragma once
// Plays the peer of a coroutine over a socket pair on one io_context: writes the peer's bytes in
// the pieces the fuzzer chose, and lets the coroutine take each piece before the next one goes out,
// so that its reads are cut where the pieces are.
//
// Input layout: a byte whose low four bits are the number n of cuts, then n bytes each giving a
// piece's length less one, then the bytes to write; the last piece is whatever the cuts leave.
// The byte's high four bits are the target's own flags.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

struct SplitInput {
    unsigned flags = 0;
    std::vector<std::string_view> pieces;  // together: all the bytes, in order
    std::string_view bytes;
};

inline SplitInput split_input(const std::uint8_t* data, std::size_t size) {
    SplitInput input;
    if (size == 0) return input;
    input.flags = data[0] >> 4;
    const std::size_t cuts = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const std::uint8_t* lengths = data + 1;
    input.bytes = {reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts};
    std::string_view rest = input.bytes;
    for (std::size_t i = 0; i < cuts && !rest.empty(); ++i) {
        const std::size_t length = std::min<std::size_t>(lengths[i] + 1u, rest.size());
        input.pieces.push_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    if (!rest.empty()) input.pieces.push_back(rest);
    return input;
}

// Runs every handler that is ready, including those whose socket became readable, until none is.
inline void settle(boost::asio::io_context& context) {
    while (context.poll() > 0) {
    }
    context.restart();
}

// Writes each piece with one blocking write (the pieces are far smaller than a socket buffer) and
// lets the other side take it before the next. A write to a closed end fails without a signal:
// Asio sends with MSG_NOSIGNAL.
inline void write_pieces(boost::asio::io_context& context, boost::asio::local::stream_protocol::socket& peer,
                         const std::vector<std::string_view>& pieces) {
    for (const std::string_view piece : pieces) {
        boost::system::error_code ec;
        boost::asio::write(peer, boost::asio::buffer(piece.data(), piece.size()), ec);
        settle(context);
    }
}

}  // namespace fuzz
