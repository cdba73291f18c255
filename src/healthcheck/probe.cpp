#include "healthcheck/probe.hpp"

#include "main/quoted.hpp"
#include "wire/posix.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sockward {

namespace {

using Clock = std::chrono::steady_clock;

// One byte over the service's limit of 16 MiB (server/connection.hpp); the path is one of the
// service's calls, so that only the size makes the answer.
constexpr std::string_view PROBE_REQUEST = "GET /info HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n";

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// What came back: every byte up to the close, or as many as show that it is not the answer.
struct Received {
    std::string bytes;
    bool closed = false;
    int failed = 0;  // the error number of a failed wait or read
};

// Reads until the peer closes, more bytes than the answer has have come, or the deadline passes.
Received receive_answer(int fd, Clock::time_point deadline) {
    Received got;
    while (got.bytes.size() <= TOO_LARGE_ANSWER.size()) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, remaining_ms(deadline));
        if (ready == 0) break;
        char chunk[256];
        const ssize_t n = ready < 0 ? -1 : ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            got.failed = errno;
            break;
        }
        if (n == 0) {
            got.closed = true;
            break;
        }
        got.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

ProbeOutcome not_serving(std::string why) { return {false, std::move(why)}; }

}  // namespace

ProbeOutcome probe(const std::string& socket_path, std::chrono::milliseconds within) {
    const Clock::time_point deadline = Clock::now() + within;
    const std::string where = quoted_name(socket_path);
    const std::optional<UnixAddress> address = unix_address(socket_path);
    if (!address) return not_serving(where + " cannot be the path of a Unix socket");
    const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return not_serving("socket: " + os_error_text(errno));
    // Non-blocking: when nothing takes connections from the listener's queue and it is full, the
    // connect fails at once instead of waiting past the deadline.
    if (::connect(socket.get(), address->get(), address->length) != 0)
        return not_serving("connect to " + where + ": " + os_error_text(errno));
    // A new connection's buffer takes the whole head at once.
    const ssize_t sent = ::send(socket.get(), PROBE_REQUEST.data(), PROBE_REQUEST.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) return not_serving("send to " + where + ": " + os_error_text(errno));
    if (static_cast<std::size_t>(sent) != PROBE_REQUEST.size()) return not_serving("send to " + where + ": cut short");

    const Received got = receive_answer(socket.get(), deadline);
    const std::string limit = " within " + std::to_string(within.count()) + " ms";
    if (got.failed != 0) return not_serving("receive from " + where + ": " + os_error_text(got.failed));
    if (got.bytes.empty() && !got.closed) return not_serving("no answer from " + where + limit);
    if (got.bytes != TOO_LARGE_ANSWER) return not_serving("not the 413 from " + where + ": " + quoted_name(got.bytes));
    if (!got.closed) return not_serving("the 413 from " + where + " but no close" + limit);
    return {true, where + " answered the probe with 413 and closed"};
}

}  // namespace sockward
