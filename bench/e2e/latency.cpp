// f): one client, one request at a time: the time from sending a request to its whole answer.
#include "load_support.hpp"
#include "workloads.hpp"

#include <algorithm>
#include <vector>

namespace bench {

int latency(const Target& target, const Options& options) {
    const long count = options.number("count", 5000);
    const long warm_up = options.number("warmup", 200);
    Client client = blocking_client(target.socket);
    if (client.fd < 0) return failed("connect failed");

    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    for (long i = 0; i < warm_up + count; ++i) {
        const double start = now_seconds();
        if (!exchange(client, INFO_REQUEST) || client.parser.status() != 200) return failed("latency: wrong answer");
        if (i >= warm_up) micros.push_back((now_seconds() - start) * 1e6);
        client.parser.next();
    }
    close_client(client);

    std::sort(micros.begin(), micros.end());
    report("latency_median_us", micros[micros.size() / 2]);
    report("latency_p99_us", micros[micros.size() * 99 / 100]);
    return 0;
}

}  // namespace bench
