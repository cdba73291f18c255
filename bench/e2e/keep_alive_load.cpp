// a) and b): many keep-alive clients, each sending its next request as soon as the answer is in.
#include "load_support.hpp"
#include "workloads.hpp"

#include <vector>

namespace bench {

int keep_alive_load(const Target& target, const Options& options) {
    const bool chunked = options.number("chunked", 0) != 0;
    const std::string_view request = chunked ? INFO_CHUNKED_REQUEST : INFO_REQUEST;
    const double seconds = options.real("seconds", 5);
    // With --requests N, exactly N requests are sent in all, whatever the time they take.
    const uint64_t limit = static_cast<uint64_t>(options.number("requests", 0));
    std::vector<Client> clients(static_cast<size_t>(options.number("clients", 64)));
    Poller poller;
    for (Client& client : clients) {
        if (!open_client(client, target.socket, {})) return failed("connect failed");
        poller.add(client, false);
    }

    CpuMeter cpu(target.pids);
    const double start = now_seconds();
    uint64_t sent = 0, answered = 0, wrong = 0;
    auto more = [&] { return limit == 0 ? now_seconds() - start < seconds : sent < limit; };
    if (limit != 0 && limit < clients.size()) return failed("fewer requests than clients");
    for (Client& client : clients) {
        ++sent;
        start_request(client, request);
    }
    size_t open = clients.size();
    auto next = [&](Client& client) {
        ++answered;
        if (client.parser.status() != 200 || client.parser.body_bytes() == 0) ++wrong;
        // After the deadline (or the last request) each client finishes its last answer and stops.
        if (more()) {
            ++sent;
            if (start_request(client, request) == Io::Done) return true;
            ++wrong;
        }
        client.tag = 1;
        return false;
    };
    while (open > 0) {
        const auto& ready = poller.wait(5000);
        if (ready.empty()) return failed("no answer for 5 s");
        for (const epoll_event& event : ready) {
            Client& client = *static_cast<Client*>(event.data.ptr);
            Io io = receive(client, next);
            if (io == Io::Again && client.tag == 0) continue;
            if (io == Io::Closed || io == Io::Failed) ++wrong;
            close_client(client);
            --open;
        }
    }
    const double elapsed = now_seconds() - start;
    const double cpu_seconds = cpu.seconds();

    report("requests", static_cast<double>(answered));
    report("seconds", elapsed);
    report("requests_per_s", static_cast<double>(answered) / elapsed);
    report("cpu_s", cpu_seconds);
    report("cpu_s_per_1000", cpu_seconds * 1000 / static_cast<double>(answered));
    report("wrong", static_cast<double>(wrong));
    return wrong == 0 ? 0 : failed("wrong answers: " + std::to_string(wrong));
}

}  // namespace bench
