/*
 * Forks a child that plays a scripted daemon on a Unix socket, while the parent keeps only the
 * child's pid and the read end of an event pipe. The constructor listens before it forks, so a
 * client can connect as soon as it returns, even if the child has not reached accept yet. In the
 * child, run_child takes connections one after another and hands each to serve_one, which reads a
 * request, writes the scripted answer and reports over the pipe. The parent picks the reports up
 * through next_event, and kill ends the child wherever it happens to be.
 */
#include "forked_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sockward::test {
namespace {

// ---- the child: async-signal-safe calls only, on memory prepared before the fork ----------------

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void report(int events_fd, ForkedDaemon::Event event) {
    const char byte = static_cast<char>(event);
    (void)!::write(events_fd, &byte, 1);
}

// The service's requests to the daemon carry no body here, so the head is the whole request.
bool read_request(int fd, bool whole) {
    char buf[8192];
    std::size_t held = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf + held, whole ? sizeof buf - held : 1, 0);
        if (n <= 0) return false;
        held += static_cast<std::size_t>(n);
        // The whole buffer is searched after each recv, because the blank line may arrive split
        // over two reads.
        if (!whole || ::memmem(buf, held, "\r\n\r\n", 4) != nullptr) return true;
        if (held == sizeof buf) return false;
    }
}

void serve_one(int fd, int events_fd, const ForkedDaemon::Script& script) {
    if (!read_request(fd, script.read_whole_request) || !send_all(fd, script.answer)) return;
    report(events_fd, ForkedDaemon::Event::Answered);
    // Returning at once would let run_child close the connection. An event mask of 0 still reports
    // a hang-up, while unread request bytes do not end the wait.
    if (script.repeated.empty()) {
        // Held open, with nothing more read, until the service hangs up or the child is killed.
        pollfd hangup{fd, 0, 0};
        ::poll(&hangup, 1, -1);
        return;
    }
    for (;;) {
        ::poll(nullptr, 0, static_cast<int>(script.interval.count()));
        if (!send_all(fd, script.repeated)) break;
    }
    report(events_fd, ForkedDaemon::Event::PeerGone);
}

[[noreturn]] void run_child(int listen_fd, int events_fd, pid_t parent, const ForkedDaemon::Script& script) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl call, no death signal would come; the changed parent pid
    // gives that away.
    if (::getppid() != parent) ::_exit(0);
    // Copies of the test's other descriptors (client connections above all) would keep them open
    // after the test closes its own.
    const unsigned low = static_cast<unsigned>(std::min(listen_fd, events_fd));
    // With low 5 and high 8 the calls close 3 to 4, 6 to 7 and 9 upwards. An empty range, as
    // between neighbours, is refused by the kernel and closes nothing.
    const unsigned high = static_cast<unsigned>(std::max(listen_fd, events_fd));
    ::close_range(3, low - 1, 0);
    ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
    for (;;) {
        const int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        serve_one(fd, events_fd, script);
        ::close(fd);
    }
}

int listen_at(const std::string& path) {
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("forked daemon cannot listen on " + path);
    return fd;
}

}  // namespace

// ---- the parent ----------------------------------------------------------------------------------

ForkedDaemon::ForkedDaemon(std::string socket_path, Script script) {
    const int listen_fd = listen_at(socket_path);
    int events[2];
    if (::pipe2(events, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(events[0]);
        run_child(listen_fd, events[1], parent, script);
    }
    ::close(listen_fd);
    ::close(events[1]);
    events_fd_ = events[0];
}

ForkedDaemon::~ForkedDaemon() {
    kill();
    ::close(events_fd_);
}

void ForkedDaemon::kill() {
    // The destructor calls this again after a test has. Signalling pid -1 would reach every
    // process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::optional<ForkedDaemon::Event> ForkedDaemon::next_event(Millis timeout) {
    pollfd pfd{events_fd_, POLLIN, 0};
    char byte;
    // A dead child leaves the pipe at end of file, so read returns 0 and the result is nullopt
    // without waiting out the timeout; events written before its death are still read first.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0 || ::read(events_fd_, &byte, 1) != 1)
        return std::nullopt;
    return static_cast<Event>(byte);
}

}  // namespace sockward::test
