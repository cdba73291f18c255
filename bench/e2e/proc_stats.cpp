#include "proc_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace bench {
namespace {

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

}  // namespace

double cpu_seconds(pid_t pid) {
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

long status_kib(pid_t pid, const char* field) {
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

long open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(proc_path(pid, "fd").c_str());
    if (!dir) return -1;
    long count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

bool reset_peak_rss(pid_t pid) {
    FILE* f = std::fopen(proc_path(pid, "clear_refs").c_str(), "w");
    if (!f) return false;
    bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

}  // namespace bench
