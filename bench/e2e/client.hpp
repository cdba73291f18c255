// One client connection of the load generator and the epoll set that drives many of them.
#pragma once

#include "response_parser.hpp"

#include <sys/epoll.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Client {
    int fd = -1;
    std::string_view request;  // the request being sent; bytes before `sent` are out
    size_t sent = 0;
    ResponseParser parser;
    uint64_t responses = 0;
    uint64_t bytes_read = 0;
    uint64_t tag = 0;  // the workload's own use
};

enum class Io { Done, Again, Closed, Failed };

// Connects a non-blocking client and starts `request` on it (sending what fits).
bool open_client(Client& client, const std::string& socket_path, std::string_view request);
// Starts another request on an open client.
Io start_request(Client& client, std::string_view request);
// Sends what is left of the current request: Done when all is out, Again when the socket is full.
Io send_pending(Client& client);
void close_client(Client& client);

// Reads what has arrived, feeding the parser; calls on_response(client) after each complete response
// and stops reading when it returns false (Done), leaving that response in the parser for the
// caller, who calls parser.next() before reusing the client. Again: nothing more to read yet;
// Closed: the peer ended the connection; Failed: an error or malformed framing.
template <typename OnResponse>
Io receive(Client& client, OnResponse&& on_response);

class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Epoll hands back `tag`, or the client itself when there is none.
    void add(Client& client, bool want_write, void* tag = nullptr);
    void want_write(Client& client, bool want);
    // Waits up to `timeout_ms` and returns the clients that are ready.
    const std::vector<epoll_event>& wait(int timeout_ms);

private:
    int fd_;
    std::vector<epoll_event> ready_;
};

// --- implementation of the template ---

ssize_t read_some(Client& client, char*& data);

template <typename OnResponse>
Io receive(Client& client, OnResponse&& on_response) {
    for (;;) {
        char* data = nullptr;
        ssize_t n = read_some(client, data);
        if (n < 0) return Io::Again;
        if (n == 0) {
            client.parser.end_of_stream();
            if (client.parser.done()) {
                ++client.responses;
                on_response(client);
            }
            return client.parser.idle() || client.parser.done() ? Io::Closed : Io::Failed;
        }
        client.bytes_read += static_cast<uint64_t>(n);
        std::string_view bytes(data, static_cast<size_t>(n));
        while (!bytes.empty()) {
            bytes.remove_prefix(client.parser.feed(bytes));
            if (client.parser.failed()) return Io::Failed;
            if (!client.parser.done()) continue;
            ++client.responses;
            if (!on_response(client)) return Io::Done;  // the answer stays readable until next()
            client.parser.next();
        }
    }
}

}  // namespace bench
