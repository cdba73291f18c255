// The benchmark's stand-in for the Docker daemon: one thread, epoll, canned answers, a 256 MiB body
// written from one preallocated buffer, and statistics streams fed by one 100 ms timer. Cheap
// enough to be the "direct" limit itself.
//
//     sockward_fake_daemon SOCKET_PATH
#include "daemon_answers.hpp"
#include "unix_socket.hpp"

#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench;

// Limits an unfinished request head; consume gives up on the connection beyond it.
constexpr size_t MAX_HEAD = 1 << 20;
constexpr size_t BIG_WRITE = 4 << 20;
constexpr size_t STREAM_BACKLOG = 64 << 10;  // a stream reader this far behind misses ticks

struct Conn {
    int fd = -1;
    std::string in;         // request head bytes gathered so far
    uint64_t skip = 0;      // request body bytes still to discard
    std::string out;        // answer bytes not yet written
    // Sent bytes stay at the front of `out` and are only counted here; both are reset once
    // everything is written.
    size_t out_done = 0;
    uint64_t big_left = 0;  // bytes of the big body still to write after `out`
    bool close_after = false;
    bool streaming = false;
    // The index of this connection in streams_, meaningful only while streaming; close relies on
    // it to remove the entry without a search.
    size_t stream_slot = 0;
    bool want_write = false;
};

// The views point into the head that was parsed, so they are valid only while that string is
// unchanged.
struct RequestHead {
    std::string_view method, target;
    uint64_t content_length = 0;
    bool close = false;
};

// Expects a head that includes its closing blank line, since the field loop uses those last bytes
// to stop.
RequestHead parse_request_head(std::string_view head) {
    RequestHead request;
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t space1 = line.find(' '), space2 = line.rfind(' ');
    request.method = line.substr(0, space1);
    request.target = line.substr(space1 + 1, space2 - space1 - 1);
    // HTTP/1.0 closes by default, but a Connection field found below replaces this value.
    request.close = line.substr(space2 + 1) == "HTTP/1.0";
    // `at` stands on the CRLF before the next field. For "GET /info HTTP/1.1" with no fields the
    // head is 22 bytes: `at` is 18, one empty field is read, `at` becomes 20 and the loop ends.
    for (size_t at = line_end; at + 2 < head.size();) {
        size_t end = head.find("\r\n", at + 2);
        std::string_view field = head.substr(at + 2, end - at - 2);
        // 15 and 11 are the lengths of the names with their colons, and a field must be longer, so
        // an empty value is ignored.
        if (field.size() > 15 && ::strncasecmp(field.data(), "content-length:", 15) == 0)
            request.content_length = std::strtoull(std::string(field.substr(15)).c_str(), nullptr, 10);
        else if (field.size() > 11 && ::strncasecmp(field.data(), "connection:", 11) == 0)
            request.close = field.find("close") != std::string_view::npos;
        at = end;
    }
    return request;
}

// Owns the event loop and all connections. Input goes from serve to consume, which queues answers,
// and flush writes them; consume and flush report failure by returning false, and their callers
// close the connection.
class Daemon {
public:
    Daemon(int listener, int timer) : listener_(listener), timer_(timer), big_(BIG_WRITE, 'x') {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        add(listener_, EPOLLIN, nullptr);
        // The timer's tag is the address of a member, so the object must not move while the loop
        // runs.
        add(timer_, EPOLLIN, &timer_);
    }

    void run() {
        std::vector<epoll_event> events(1024);
        for (;;) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == nullptr) accept_all();
                else if (tag == &timer_) tick();
                else if (static_cast<Conn*>(tag)->fd >= 0) serve(static_cast<Conn*>(tag), events[i].events);
            }
            // Freed only now: a later event of the same batch may still name a closed connection.
            for (Conn* conn : closed_) delete conn;
            closed_.clear();
        }
    }

private:
    void add(int fd, uint32_t events, void* tag) {
        epoll_event event{events, {.ptr = tag}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void accept_all() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            Conn* conn = new Conn;
            conn->fd = fd;
            add(fd, EPOLLIN, conn);
        }
    }

    void serve(Conn* conn, uint32_t events) {
        // Input is handled before a hangup, so requests that arrived just before the peer left are
        // still read; the end then shows up as a read of 0.
        if (events & EPOLLIN) {
            ssize_t n = ::read(conn->fd, buffer_, sizeof buffer_);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close(conn);
            if (n > 0 && !consume(conn, std::string_view(buffer_, static_cast<size_t>(n)))) return close(conn);
        } else if (events & (EPOLLERR | EPOLLHUP)) {
            return close(conn);
        }
        // Runs after input as well as on EPOLLOUT, so a new answer is tried at once without
        // waiting for a writable event.
        if (!flush(conn)) close(conn);
    }

    // Takes request bytes: discards bodies, answers each complete head in turn. False: give up.
    bool consume(Conn* conn, std::string_view data) {
        std::string pending;
        // Once a stream has begun, further input is dropped, but serve keeps reading so that it
        // notices the peer leaving.
        while (!data.empty() && !conn->streaming) {
            if (conn->skip > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(conn->skip, data.size()));
                conn->skip -= n;
                data.remove_prefix(n);
                continue;
            }
            size_t held = conn->in.size();
            conn->in.append(data);
            // An answer queued now would be sent by the next flush in the middle of the big body,
            // so the bytes wait in `in`.
            if (conn->big_left > 0) return true;  // answered once the big body is out
            // The blank line may be split between reads, so the search backs up 3 bytes: with 10
            // bytes held that end in CR LF CR, it starts at 7 and finds the end there.
            size_t end = conn->in.find("\r\n\r\n", held >= 3 ? held - 3 : 0);
            if (end == std::string::npos) return conn->in.size() <= MAX_HEAD;
            // The bytes after this head are kept aside, because they may be its body or the next
            // request.
            pending.assign(conn->in, end + 4);
            conn->in.resize(end + 4);
            answer(conn, parse_request_head(conn->in));
            // Cleared only after answer has returned, as the parsed method and target point into
            // this string.
            conn->in.clear();
            data = pending;
        }
        return true;
    }

    void answer(Conn* conn, const RequestHead& request) {
        Route route = route_of(request.method, request.target);
        conn->skip = request.content_length;
        // Once set, this stays set for the connection, even if a later request does not ask for
        // it.
        conn->close_after = conn->close_after || request.close;
        conn->out.append(answer_of(route));
        if (route == Route::BigBody) conn->big_left = BIG_BODY_BYTES;
        if (route == Route::Stats) {
            conn->streaming = true;
            conn->stream_slot = streams_.size();
            streams_.push_back(conn);
            // The first chunk goes out with the head, so the reader need not wait for a tick.
            conn->out.append(stats_chunk());
        }
    }

    // Writes what is pending; false when the connection is finished with or broken.
    bool flush(Conn* conn) {
        // `out` goes first because it holds the head of the big body; the body may only follow
        // once that is written.
        while (conn->out_done < conn->out.size()) {
            ssize_t n = ::send(conn->fd, conn->out.data() + conn->out_done, conn->out.size() - conn->out_done, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN ? wait_writable(conn, true) : false;
            conn->out_done += static_cast<size_t>(n);
        }
        conn->out.clear();
        conn->out_done = 0;
        while (conn->big_left > 0) {
            size_t size = static_cast<size_t>(std::min<uint64_t>(conn->big_left, big_.size()));
            // All bytes of the buffer are the same, so each write can start at its beginning,
            // wherever the previous one stopped.
            ssize_t n = ::send(conn->fd, big_.data(), size, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN ? wait_writable(conn, true) : false;
            conn->big_left -= static_cast<uint64_t>(n);
            // Requests held back during the body are answered now. The text is moved out first
            // because consume appends to `in` again.
            if (conn->big_left == 0 && !conn->in.empty()) {
                std::string held = std::move(conn->in);
                conn->in.clear();
                if (!consume(conn, held)) return false;
                return flush(conn);
            }
        }
        // A stream is exempt: it goes on after a request that asked to close.
        if (conn->close_after && !conn->streaming) return false;
        return wait_writable(conn, false);
    }

    bool wait_writable(Conn* conn, bool want) {
        // The system call is made only on a change. EPOLLOUT must go off when nothing is pending,
        // or epoll would report the idle socket as ready without end.
        if (conn->want_write != want) {
            conn->want_write = want;
            epoll_event event{EPOLLIN | (want ? EPOLLOUT : 0u), {.ptr = conn}};
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn->fd, &event);
        }
        return true;
    }

    void tick() {
        uint64_t expirations;
        // Reading clears the timer's readiness. However many expirations it reports, each stream
        // gets at most one chunk.
        if (::read(timer_, &expirations, sizeof expirations) < 0) return;
        // Walk backwards: a broken stream is closed, which moves the last one into its slot.
        for (size_t i = streams_.size(); i-- > 0;) {
            Conn* conn = streams_[i];
            // Whole chunks are skipped, so a slow reader loses samples but its framing stays
            // intact.
            if (conn->out.size() - conn->out_done < STREAM_BACKLOG) conn->out.append(stats_chunk());
            if (!flush(conn)) close(conn);
        }
    }

    void close(Conn* conn) {
        if (conn->streaming) {
            // Closing A in [A, B, C] puts C in slot 0 and updates its index, leaving [C, B]. If
            // the closed one is last, it is copied onto itself and then popped.
            streams_[conn->stream_slot] = streams_.back();
            streams_[conn->stream_slot]->stream_slot = conn->stream_slot;
            streams_.pop_back();
        }
        ::close(conn->fd);
        conn->fd = -1;
        closed_.push_back(conn);
    }

    int listener_;
    int timer_;
    int epoll_;
    std::vector<char> big_;
    std::vector<Conn*> streams_;
    std::vector<Conn*> closed_;
    char buffer_[256 << 10];
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit(1 << 16);
    int listener = listen_unix(argv[1]);
    if (listener < 0 || !set_nonblocking(listener)) {
        std::perror("fake daemon: listen");
        return 1;
    }
    int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // The first pair is the interval, the second the delay before the first tick; a zero delay
    // would leave the timer off.
    itimerspec every{{0, 100'000'000}, {0, 100'000'000}};
    ::timerfd_settime(timer, 0, &every, nullptr);
    // The object contains a 256 KiB read buffer, so it is kept off the stack.
    auto daemon = std::make_unique<Daemon>(listener, timer);
    std::printf("ready\n");
    // Without the flush the line could stay in the buffer when stdout is a pipe, as run() does not
    // return.
    std::fflush(stdout);
    daemon->run();
}
