// The benchmark's load generator. Drives one workload against a Unix socket and reads the serving
// process's CPU time, memory and descriptors from /proc around it.
//
//     sockward_load WORKLOAD --socket PATH --pid PID [--name value ...]
#include "options.hpp"
#include "unix_socket.hpp"
#include "workloads.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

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

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s WORKLOAD --socket PATH --pid PID [--name value ...]\nworkloads:", self);
    for (const Entry& entry : WORKLOADS) std::fprintf(stderr, " %s", entry.name);
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options;
    if (argc < 2 || !options.parse(argc, argv, 2)) return usage(argv[0]);
    bench::Target target{options.text("socket", ""), static_cast<pid_t>(options.number("pid", 0))};
    if (target.socket.empty() || target.pid <= 0) return usage(argv[0]);
    std::signal(SIGPIPE, SIG_IGN);
    bench::raise_descriptor_limit(1 << 16);
    for (const Entry& entry : WORKLOADS)
        if (std::strcmp(entry.name, argv[1]) == 0) return entry.run(target, options);
    return usage(argv[0]);
}
