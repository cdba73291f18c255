// d): many statistics streams open at once, each relaying one chunk every 100 ms.
#include "load_support.hpp"
#include "proc_stats.hpp"
#include "workloads.hpp"

#include <vector>

namespace bench {
namespace {

// Reads whatever arrived on the ready streams; false when one ended or broke.
bool read_streams(Poller& poller, int timeout_ms) {
    // A timeout with no events skips the loop and counts as success. A statistics stream has no
    // natural end, so Again, meaning more is still to come, is the one good result; even Done is a
    // failure here.
    for (const epoll_event& event : poller.wait(timeout_ms)) {
        Client& client = *static_cast<Client*>(event.data.ptr);
        if (receive(client, [](Client&) { return false; }) != Io::Again) return false;
    }
    return true;
}

}  // namespace

int open_streams(const Target& target, const Options& options) {
    const double seconds = options.real("seconds", 5);
    // Sized once and never resized: the poller's events carry pointers to these elements, so
    // moving them would leave the pointers dangling.
    std::vector<Client> streams(static_cast<size_t>(options.number("count", 500)));
    // Read before the first connection, so that the growth measured later includes everything the
    // open streams cost.
    const long rss_at_rest = status_kib(target.pids, "VmRSS");
    Poller poller;
    for (Client& stream : streams) {
        if (!open_client(stream, target.socket, STATS_REQUEST)) return failed("streams: connect failed");
        poller.add(stream, false);
    }
    // Established: every stream has its head and some of its body.
    const double opened = now_seconds();
    // Each wait reads whichever streams are ready, not just this one, so later streams are often
    // established by the time the loop reaches them. The 20 s limit is shared by all of them.
    for (Client& stream : streams) {
        while (!stream.parser.in_body() || stream.parser.body_bytes() == 0) {
            if (now_seconds() - opened > 20) return failed("streams: not all established after 20 s");
            if (!read_streams(poller, 100)) return failed("streams: a stream ended");
        }
        if (stream.parser.status() != 200) return failed("streams: status " + std::to_string(stream.parser.status()));
    }

    // Heads and early chunks were read while the streams were being established; their bytes are
    // subtracted so that traffic and CPU time cover the same interval.
    uint64_t bytes_before = 0;
    for (const Client& stream : streams) bytes_before += stream.bytes_read;
    CpuMeter cpu(target.pids);
    const double start = now_seconds();
    while (now_seconds() - start < seconds)
        if (!read_streams(poller, 100)) return failed("streams: a stream ended");
    // CPU time and memory are read while every stream is still open, before the closing loop can
    // add work or release memory.
    const double cpu_seconds = cpu.seconds();
    const long rss_open = status_kib(target.pids, "VmRSS");
    uint64_t bytes = 0;
    for (Client& stream : streams) {
        bytes += stream.bytes_read;
        close_client(stream);
    }

    const double mib = static_cast<double>(bytes - bytes_before) / (1 << 20);
    report("mib", mib);
    report("cpu_ms_per_mib", cpu_seconds * 1000 / mib);
    report("rss_rest_kib", static_cast<double>(rss_at_rest));
    report("rss_open_kib", static_cast<double>(rss_open));
    report("rss_per_stream_kib", static_cast<double>(rss_open - rss_at_rest) / static_cast<double>(streams.size()));
    return 0;
}

}  // namespace bench
