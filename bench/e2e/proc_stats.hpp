// What the benchmark reads about another process from /proc: CPU time, memory, descriptors.
#pragma once

#include <sys/types.h>

namespace bench {

// CPU seconds of the whole process (all threads, user and system), to the nanosecond where the
// kernel keeps scheduler statistics, else in clock ticks; -1 if unreadable.
double cpu_seconds(pid_t pid);

// A "Vm..." line of /proc/PID/status in KiB (e.g. "VmRSS", "VmHWM"), or -1.
long status_kib(pid_t pid, const char* field);

// Entries in /proc/PID/fd, or -1.
long open_descriptors(pid_t pid);

// Resets VmHWM to the current resident size, so a later VmHWM is the peak of what follows.
bool reset_peak_rss(pid_t pid);

}  // namespace bench
