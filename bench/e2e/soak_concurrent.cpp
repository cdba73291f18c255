// Many client connections open at once: all connected first and held, then one request on each,
// every answer checked. Prints the service's descriptors and resident memory at each stage.
#include "load_support.hpp"
#include "proc_stats.hpp"
#include "workloads.hpp"

#include <cstdio>
#include <vector>

namespace bench {
namespace {

void print_usage(const char* stage, const Pids& pid) {
    std::printf("%-34s fds %6ld  rss_kib %7ld\n", stage, open_descriptors(pid), status_kib(pid, "VmRSS"));
    std::fflush(stdout);
}

}  // namespace

int soak_concurrent(const Target& target, const Options& options) {
    std::vector<Client> clients(static_cast<size_t>(options.number("count", 10000)));
    print_usage("before", target.pids);
    const long fds_before = open_descriptors(target.pids);
    Poller poller;
    for (Client& client : clients) {
        if (!open_client(client, target.socket, {})) return failed("concurrent: connect failed");
        poller.add(client, false);
    }
    // Accepted connections show as the service's descriptors.
    const long wanted = fds_before + static_cast<long>(clients.size());
    const double start = now_seconds();
    while (open_descriptors(target.pids) < wanted && now_seconds() - start < 20) sleep_seconds(0.05);
    print_usage("all connected, none served yet", target.pids);

    // Requests go out in waves, so the service's daemon connections stay within its descriptor limit.
    const size_t in_flight = static_cast<size_t>(options.number("in-flight", 1000));
    size_t started = 0, answered = 0, wrong = 0;
    while (answered < clients.size()) {
        for (; started < clients.size() && started - answered < in_flight; ++started)
            if (start_request(clients[started], INFO_REQUEST) != Io::Done) return failed("concurrent: send failed");
        const auto& ready = poller.wait(10000);
        if (ready.empty()) return failed("concurrent: no answer for 10 s");
        for (const epoll_event& event : ready) {
            Client& client = *static_cast<Client*>(event.data.ptr);
            Io io = receive(client, [](Client&) { return false; });
            if (io == Io::Again) continue;
            if (io != Io::Done || client.parser.status() != 200) ++wrong;
            if (io != Io::Done) close_client(client);  // no more events from a broken one
            ++answered;
        }
    }
    sleep_seconds(0.5);
    print_usage("all served, all still open", target.pids);
    for (Client& client : clients) close_client(client);
    std::printf("connections %zu, answered correctly %zu\n", clients.size(), answered - wrong);
    return wrong == 0 ? 0 : failed("concurrent: wrong answers: " + std::to_string(wrong));
}

}  // namespace bench
