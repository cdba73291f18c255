// The floor for any relay that dials the daemon afresh for every request, as the service must: one
// thread, epoll, the same system calls per request as the service makes at best (read the request,
// socket, register, connect, write it on, read the answer, write it back, close) and nothing else: no
// parsing beyond finding the ends of heads and bodies, no filtering, no allocation per request. Run in
// the service's place, it shows how much of the service's cost per request is the kernel's.
//
//     DOCKER_SOCKET=... BRIDGE_SOCKET=... sockward_bare_relay
//
// Only for the benchmark's small GET loads (keep-alive and latency): a request without a body that
// arrives in one read, an answer of at most 64 KiB framed by Content-Length or chunked.
#include "unix_socket.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t ANSWER_BYTES = 64 << 10;

struct Client {
    int fd = -1;
    int daemon = -1;
    size_t held = 0;  // answer bytes read so far
    char answer[ANSWER_BYTES];
};

// Whether `bytes` hold a whole answer: its head, then a Content-Length body or a chunked body's end.
bool answer_complete(std::string_view bytes) {
    const size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return false;
    const std::string_view head = bytes.substr(0, head_end + 4);
    const size_t length_at = head.find("Content-Length: ");
    if (length_at != std::string_view::npos)
        return bytes.size() >= head.size() + std::strtoull(head.data() + length_at + 16, nullptr, 10);
    return bytes.ends_with("0\r\n\r\n");
}

void add(int epoll, int fd, Client* client) {
    epoll_event event{EPOLLIN, {.ptr = client}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

// Closing a descriptor also takes it out of epoll.
void end_client(Client* client) {
    if (client->daemon >= 0) ::close(client->daemon);
    ::close(client->fd);
    delete client;
}

}  // namespace

int main() {
    const char* daemon_path = std::getenv("DOCKER_SOCKET");
    const char* bridge_path = std::getenv("BRIDGE_SOCKET");
    if (!daemon_path || !bridge_path) return 2;
    bench::raise_descriptor_limit(65536);
    const int listener = bench::listen_unix(bridge_path);
    if (listener < 0 || !bench::set_nonblocking(listener)) return 1;
    std::printf("[sockward] listening on %s\n", bridge_path);
    std::fflush(stdout);

    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    add(epoll, listener, nullptr);
    sockaddr_un daemon_address{};
    daemon_address.sun_family = AF_UNIX;
    std::strncpy(daemon_address.sun_path, daemon_path, sizeof daemon_address.sun_path - 1);
    std::vector<epoll_event> events(256);
    char request[8192];
    for (;;) {
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            // Which socket woke the loop: the listener (no client), a client's own, or its daemon
            // connection (the client's address plus one).
            const auto tag = reinterpret_cast<std::uintptr_t>(events[i].data.ptr);
            auto* client = reinterpret_cast<Client*>(tag & ~std::uintptr_t{1});
            const bool from_daemon = (tag & 1) != 0;
            if (!client) {
                for (;;) {
                    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    auto* accepted = new Client;
                    accepted->fd = fd;
                    add(epoll, fd, accepted);
                }
                continue;
            }
            if (!from_daemon) {
                // The client's request (or its end): on to a fresh daemon connection.
                const ssize_t got = ::recv(client->fd, request, sizeof request, 0);
                if (got <= 0 || client->daemon >= 0) {
                    end_client(client);
                    continue;
                }
                client->daemon = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                add(epoll, client->daemon, reinterpret_cast<Client*>(reinterpret_cast<char*>(client) + 1));
                if (::connect(client->daemon, reinterpret_cast<sockaddr*>(&daemon_address), sizeof daemon_address) != 0 ||
                    ::send(client->daemon, request, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                    end_client(client);
                    continue;
                }
                client->held = 0;
                continue;
            }
            const ssize_t got = ::recv(client->daemon, client->answer + client->held, ANSWER_BYTES - client->held, 0);
            if (got <= 0) {
                end_client(client);
                continue;
            }
            client->held += static_cast<size_t>(got);
            if (!answer_complete({client->answer, client->held})) continue;
            ::close(client->daemon);
            client->daemon = -1;
            if (::send(client->fd, client->answer, client->held, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(client->held))
                end_client(client);
        }
    }
}
