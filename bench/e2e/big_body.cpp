// c): one connection downloading the 256 MiB body several times over.
#include "load_support.hpp"
#include "workloads.hpp"

namespace bench {

// Connecting comes before the clock and the CPU meter start, so only the transfers are measured.
int big_body(const Target& target, const Options& options) {
    const long times = options.number("times", 3);
    Client client = blocking_client(target.socket);
    if (client.fd < 0) return failed("connect failed");

    CpuMeter cpu(target.pids);
    const double start = now_seconds();
    uint64_t bytes = 0;
    for (long i = 0; i < times; ++i) {
        // The downloads run strictly one after another on the same connection, and a single failed
        // one ends the run without a report.
        if (!exchange(client, BIG_BODY_REQUEST)) return failed("big body: connection failed");
        if (client.parser.status() != 200) return failed("big body: status " + std::to_string(client.parser.status()));
        // The count has to be taken before next(), which readies the parser for the following
        // answer.
        bytes += client.parser.body_bytes();
        client.parser.next();
    }
    const double elapsed = now_seconds() - start;
    const double cpu_seconds = cpu.seconds();
    close_client(client);

    // Three bodies of 256 MiB give mib = 768, which is 0.75 GiB, so 1.5 CPU seconds would be
    // reported as 2 per GiB.
    const double mib = static_cast<double>(bytes) / (1 << 20);
    report("mib", mib);
    report("seconds", elapsed);
    report("mib_per_s", mib / elapsed);
    report("cpu_s_per_gib", cpu_seconds / (mib / 1024));
    return 0;
}

}  // namespace bench
