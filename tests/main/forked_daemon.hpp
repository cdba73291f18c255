#pragma once
// A daemon in a child process of its own, so that a test can kill it for real (SIGKILL) part-way
// through an answer. The child has a single thread and makes nothing but system calls: it serves one
// connection at a time with a fixed script and reports what it did on a pipe, one byte per event.

#include "service_harness.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace sockward::test {

class ForkedDaemon {
public:
    struct Script {
        std::string answer;               // written in full as soon as the request head is in
        bool read_whole_request = true;   // false: one byte is read and the rest left unread
        std::string repeated;             // if set: written again every `interval` after the answer
        Millis interval = 100ms;
    };

    enum class Event : char {
        Answered = 'A',  // the answer is written; without `repeated` the connection is then held open
        PeerGone = 'G',  // a write of `repeated` failed: the service closed the connection
    };

    // Replaces whatever is at socket_path (a daemon restarting does the same) and returns once the
    // child listens there.
    ForkedDaemon(std::string socket_path, Script script);
    ~ForkedDaemon();  // kills the child if it still runs
    ForkedDaemon(const ForkedDaemon&) = delete;
    ForkedDaemon& operator=(const ForkedDaemon&) = delete;

    // The next event the child has reported; nullopt when none comes within timeout.
    std::optional<Event> next_event(Millis timeout = WAIT);
    // SIGKILL and wait for the child's end: the kernel closes its sockets, the socket file stays.
    void kill();

private:
    pid_t pid_ = -1;
    int events_fd_ = -1;
};

}  // namespace sockward::test
