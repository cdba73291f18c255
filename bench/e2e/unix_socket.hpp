// Unix stream sockets and the descriptor limit, as the benchmark's daemon and load generator use them.
#pragma once

#include <string>
#include <string_view>

namespace bench {

// A listening socket bound to `path` (a stale entry is removed first), or -1 with errno set.
int listen_unix(const std::string& path);

// A connected socket, blocking or not, or -1 with errno set. A full listen queue (EAGAIN) is
// waited out for up to ten seconds: the service accepts in bursts when thousands arrive at once.
int connect_unix(const std::string& path, bool nonblocking);

bool set_nonblocking(int fd);

// Writes every byte on a blocking socket; false on any error.
bool write_all(int fd, std::string_view bytes);

// Raises RLIMIT_NOFILE as far as this process may (to `wanted` when privileged, otherwise to the
// hard limit) and returns the soft limit now in force.
long raise_descriptor_limit(long wanted);

}  // namespace bench
