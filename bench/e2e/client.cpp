/*
 * Opens client connections, sends requests on them, reads raw bytes for the parser and waits on
 * many of them through epoll. A request goes from open_client through start_request to
 * send_pending, which keeps its place in the client so that a full socket can be resumed later.
 * The request is held only as a view, so its text must outlive the sending.
 */
#include "client.hpp"

#include "unix_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace bench {
namespace {

constexpr size_t READ_BYTES = 1 << 20;

}  // namespace

bool open_client(Client& client, const std::string& socket_path, std::string_view request) {
    client.fd = connect_unix(socket_path, true);
    if (client.fd < 0) return false;
    // Again counts as success here: the connection is up and the rest of the request is still to
    // be sent by send_pending.
    return request.empty() || start_request(client, request) != Io::Failed;
}

Io start_request(Client& client, std::string_view request) {
    client.request = request;
    client.sent = 0;
    return send_pending(client);
}

Io send_pending(Client& client) {
    while (client.sent < client.request.size()) {
        ssize_t n = ::send(client.fd, client.request.data() + client.sent, client.request.size() - client.sent,
                           MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN ? Io::Again : Io::Failed;
        client.sent += static_cast<size_t>(n);
    }
    return Io::Done;
}

void close_client(Client& client) {
    if (client.fd >= 0) ::close(client.fd);
    client.fd = -1;
}

// One read into a buffer shared by every client of the thread: -1 when nothing is there (or an
// error, which the next read or the poller reports again), 0 at the end of the connection.
ssize_t read_some(Client& client, char*& data) {
    // The next read on this thread, for whichever client, overwrites these bytes, so they must be
    // parsed before then.
    thread_local std::vector<char> buffer(READ_BYTES);
    for (;;) {
        ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A hard error is returned as 0, so receive() handles it like the end of the connection
        // and lets the parser's state decide between Closed and Failed.
        if (n < 0 && errno != EAGAIN) return 0;
        data = buffer.data();
        return n;
    }
}

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)), ready_(4096) {}

Poller::~Poller() { ::close(fd_); }

void Poller::add(Client& client, bool want, void* tag) {
    epoll_event event{EPOLLIN | (want ? EPOLLOUT : 0u), {.ptr = tag ? tag : &client}};
    ::epoll_ctl(fd_, EPOLL_CTL_ADD, client.fd, &event);
}

void Poller::want_write(Client& client, bool want) {
    epoll_event event{EPOLLIN | (want ? EPOLLOUT : 0u), {.ptr = &client}};
    ::epoll_ctl(fd_, EPOLL_CTL_MOD, client.fd, &event);
}

const std::vector<epoll_event>& Poller::wait(int timeout_ms) {
    // The previous call shrank the vector to its event count; growing it back to capacity gives
    // epoll a full batch again. The caller's reference therefore shows new contents after each
    // wait.
    ready_.resize(ready_.capacity());
    int n = ::epoll_wait(fd_, ready_.data(), static_cast<int>(ready_.size()), timeout_ms);
    ready_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return ready_;
}

}  // namespace bench
