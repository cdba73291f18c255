#include "proc_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace bench {
namespace {

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The sum of `one` over the processes, or -1 when it is unreadable for any of them.
template <typename Figure>
auto sum_of(const Pids& pids, Figure one) {
    decltype(one(pid_t{})) total = 0;
    for (pid_t pid : pids) {
        const auto value = one(pid);
        if (value < 0) return decltype(total){-1};
        total += value;
    }
    return pids.empty() ? decltype(total){-1} : total;
}


// Run time of every thread of the process in nanoseconds (the first field of each thread's schedstat),
// or -1 when the kernel keeps no such figures. Clock ticks of 10 ms would leave a short load's CPU
// time a handful of ticks.
double scheduled_seconds(pid_t pid) {
    const std::string tasks = proc_path(pid, "task");
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return -1;
    unsigned long long total = 0;
    bool any = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        FILE* f = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) {
            total += ns;
            any = true;
        }
        std::fclose(f);
    }
    ::closedir(dir);
    return any ? static_cast<double>(total) / 1e9 : -1;
}

double process_cpu_seconds(pid_t pid) {
    if (const double scheduled = scheduled_seconds(pid); scheduled >= 0) return scheduled;
    FILE* f = std::fopen(proc_path(pid, "stat").c_str(), "r");
    if (!f) return -1;
    char line[1024];
    bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return -1;
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const char* p = std::strrchr(line, ')');
    if (!p) return -1;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long process_status_kib(pid_t pid, const char* field) {
    FILE* f = std::fopen(proc_path(pid, "status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

long process_open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(proc_path(pid, "fd").c_str());
    if (!dir) return -1;
    long count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

bool process_reset_peak_rss(pid_t pid) {
    FILE* f = std::fopen(proc_path(pid, "clear_refs").c_str(), "w");
    if (!f) return false;
    bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

}  // namespace

double cpu_seconds(const Pids& pids) { return sum_of(pids, process_cpu_seconds); }

long status_kib(const Pids& pids, const char* field) {
    return sum_of(pids, [field](pid_t pid) { return process_status_kib(pid, field); });
}

long open_descriptors(const Pids& pids) { return sum_of(pids, process_open_descriptors); }

bool reset_peak_rss(const Pids& pids) {
    bool all = !pids.empty();
    for (pid_t pid : pids) all = process_reset_peak_rss(pid) && all;
    return all;
}

}  // namespace bench
