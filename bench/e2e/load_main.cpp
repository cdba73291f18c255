// The benchmark's load generator. Drives one workload against a Unix socket and reads the serving
// processes' CPU time, memory and descriptors from /proc around it (a server of several processes,
// a master and its workers, is named by all of their ids, separated by commas).
//
//     sockward_load WORKLOAD --socket PATH --pid PID[,PID...] [--name value ...]
#include "options.hpp"
#include "unix_socket.hpp"
#include "workloads.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Entry {
    const char* name;
    int (*run)(const bench::Target&, const bench::Options&);
};

constexpr Entry WORKLOADS[] = {
    {"keepalive", bench::keep_alive_load}, {"bigbody", bench::big_body},
    {"streams", bench::open_streams},      {"idle", bench::idle_connections},
    {"latency", bench::latency},           {"slowhead", bench::slow_head},
    {"refused", bench::refused_bodies},    {"soak-mix", bench::soak_mix},
    {"soak-concurrent", bench::soak_concurrent},
};

// "12,34" as {12, 34}; empty when any id is not a positive number.
std::vector<pid_t> pids_of(const std::string& text) {
    std::vector<pid_t> pids;
    for (size_t at = 0; at <= text.size();) {
        size_t end = std::min(text.find(',', at), text.size());
        const std::string id = text.substr(at, end - at);
        char* rest = nullptr;
        const long pid = std::strtol(id.c_str(), &rest, 10);
        if (id.empty() || *rest != '\0' || pid <= 0) return {};
        pids.push_back(static_cast<pid_t>(pid));
        at = end + 1;
    }
    return pids;
}

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s WORKLOAD --socket PATH --pid PID[,PID...] [--name value ...]\nworkloads:", self);
    for (const Entry& entry : WORKLOADS) std::fprintf(stderr, " %s", entry.name);
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options;
    if (argc < 2 || !options.parse(argc, argv, 2)) return usage(argv[0]);
    bench::Target target{options.text("socket", ""), pids_of(options.text("pid", ""))};
    if (target.socket.empty() || target.pids.empty()) return usage(argv[0]);
    std::signal(SIGPIPE, SIG_IGN);
    bench::raise_descriptor_limit(1 << 16);
    for (const Entry& entry : WORKLOADS)
        if (std::strcmp(entry.name, argv[1]) == 0) return entry.run(target, options);
    return usage(argv[0]);
}
