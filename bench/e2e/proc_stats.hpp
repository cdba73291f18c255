// What the benchmark reads about the processes serving a load from /proc: CPU time, memory,
// descriptors. A server may be several processes (a master and its workers): each figure is the sum
// over all of them.
#pragma once

#include <sys/types.h>

#include <vector>

namespace bench {

using Pids = std::vector<pid_t>;

// CPU seconds of the whole processes (all threads, user and system), to the nanosecond where the
// kernel keeps scheduler statistics, else in clock ticks; -1 if unreadable.
double cpu_seconds(const Pids& pids);

// A "Vm..." line of /proc/PID/status in KiB (e.g. "VmRSS", "VmHWM"), or -1.
long status_kib(const Pids& pids, const char* field);

// Entries in /proc/PID/fd, or -1.
long open_descriptors(const Pids& pids);

// Resets VmHWM to the current resident size, so a later VmHWM is the peak of what follows.
bool reset_peak_rss(const Pids& pids);

}  // namespace bench
