// e): many keep-alive connections that made one request each and then stay open, idle.
#include "load_support.hpp"
#include "proc_stats.hpp"
#include "workloads.hpp"

#include <vector>

namespace bench {

int idle_connections(const Target& target, const Options& options) {
    // Sized once, because epoll holds the address of each client and growing the vector would move
    // them.
    std::vector<Client> clients(static_cast<size_t>(options.number("count", 10000)));
    const size_t in_flight = static_cast<size_t>(options.number("in-flight", 200));
    // The resting figures have to be read before the first connection is opened.
    const long rss_at_rest = status_kib(target.pids, "VmRSS");
    const long fds_at_rest = open_descriptors(target.pids);
    Poller poller;
    size_t started = 0, answered = 0;
    while (answered < clients.size()) {
        // Keeps at most in_flight requests unanswered: with 200 started and 30 answered, 30 more
        // connections are opened.
        while (started < clients.size() && started - answered < in_flight) {
            Client& client = clients[started++];
            if (!open_client(client, target.socket, INFO_REQUEST)) return failed("idle: connect failed");
            poller.add(client, false);
        }
        const auto& ready = poller.wait(5000);
        if (ready.empty()) return failed("idle: no answer for 5 s");
        for (const epoll_event& event : ready) {
            Client& client = *static_cast<Client*>(event.data.ptr);
            // Returning false stops after the one expected answer and leaves its status readable
            // for the check below.
            Io io = receive(client, [](Client&) { return false; });
            // Only part of the answer is here; the parser keeps it until the next event.
            if (io == Io::Again) continue;
            if (io != Io::Done || client.parser.status() != 200) return failed("idle: wrong answer");
            client.parser.next();
            ++answered;
        }
    }
    sleep_seconds(0.5);  // let the service finish with the daemon connections of the last requests
    const long rss_open = status_kib(target.pids, "VmRSS");
    const long fds_open = open_descriptors(target.pids);
    // The connections must stay open until both readings are taken.
    for (Client& client : clients) close_client(client);

    report("rss_rest_kib", static_cast<double>(rss_at_rest));
    report("rss_open_kib", static_cast<double>(rss_open));
    report("fds_rest", static_cast<double>(fds_at_rest));
    report("fds_open", static_cast<double>(fds_open));
    // Growth of 50000 KiB over 10000 connections is reported as 5 KiB each.
    report("rss_per_conn_kib", static_cast<double>(rss_open - rss_at_rest) / static_cast<double>(clients.size()));
    return 0;
}

}  // namespace bench
