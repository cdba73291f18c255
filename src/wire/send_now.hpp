#pragma once
// What a non-blocking socket takes at once of a gather list, sent without waiting: no suspension, no
// operation and no trip through the scheduler when the peer keeps up.

#include <boost/asio/buffer.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <span>

namespace sockward {

// The bytes the socket took; 0 when it takes nothing now or fails, a failure being left for the next
// operation on the socket to meet again and report.
inline std::size_t send_now(int fd, std::span<const boost::asio::const_buffer> buffers) {
    constexpr std::size_t MAX_PIECES = 16;
    iovec pieces[MAX_PIECES];
    msghdr message{};
    message.msg_iov = pieces;
    for (const auto& buffer : buffers) {
        if (buffer.size() == 0) continue;
        if (message.msg_iovlen == MAX_PIECES) break;
        pieces[message.msg_iovlen++] = {const_cast<void*>(buffer.data()), buffer.size()};
    }
    if (message.msg_iovlen == 0) return 0;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace sockward
