#pragma once
// Whether the service is serving: one request on its socket that the service answers itself, neither
// reaching the daemon nor writing a log line, and the exact answer to it within a deadline.

#include <chrono>
#include <string>
#include <string_view>

namespace sockward {

// The answer to a head that declares a body over the service's limit: at once, the body unread, and
// the connection closed after it.
inline constexpr std::string_view TOO_LARGE_ANSWER = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";

struct ProbeOutcome {
    bool serving = false;
    std::string said;  // one line: what was answered, or why the service is taken as not serving
};

// Connects to the socket at socket_path, sends a head that declares a body over the limit (the body
// never follows) and waits, until `within` has passed from the call, for TOO_LARGE_ANSWER and the
// close. A listener that accepts but never answers (its process stopped, or no worker free to take
// the connection from the kernel's queue) fails at the deadline.
ProbeOutcome probe(const std::string& socket_path, std::chrono::milliseconds within);

}  // namespace sockward
