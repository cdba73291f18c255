// g): a request head of almost 64 KiB (64 header lines) arriving one byte per read: the service's
// CPU time from the first byte to the answer.
#include "load_support.hpp"
#include "workloads.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

namespace bench {
namespace {

constexpr size_t HEAD_BYTES = 65000;  // under the 65536-byte head limit
constexpr int HEADER_LINES = 64;      // the most the service takes

std::string long_head() {
    std::string head = "GET /v1.41/info HTTP/1.1\r\nHost: docker\r\n";
    const std::string end = "\r\n";
    const int pads = HEADER_LINES - 1;
    const size_t pad_line_bytes = (HEAD_BYTES - head.size() - end.size()) / pads;
    for (int i = 0; i < pads; ++i) {
        char name[32];
        int length = std::snprintf(name, sizeof name, "X-Pad-%02d: ", i);
        head += name + std::string(pad_line_bytes - static_cast<size_t>(length) - 2, 'a') + "\r\n";
    }
    return head + end;
}

// Waits until the peer has read everything sent, for at most `limit` seconds.
void wait_drained(int fd, double limit) {
    const double start = now_seconds();
    int queued = 1;
    while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && now_seconds() - start < limit) {
    }
}

}  // namespace

int slow_head(const Target& target, const Options& options) {
    const double wait_limit = options.real("wait", 0.0001);
    const std::string head = long_head();
    Client client = blocking_client(target.socket);
    if (client.fd < 0) return failed("slow head: connect failed");

    CpuMeter cpu(target.pids);
    const double start = now_seconds();
    // All but the last byte one at a time; the last goes through exchange(), which reads the answer.
    for (size_t i = 0; i + 1 < head.size(); ++i) {
        if (::send(client.fd, &head[i], 1, MSG_NOSIGNAL) != 1) return failed("slow head: send failed");
        wait_drained(client.fd, wait_limit);
    }
    if (!exchange(client, std::string_view(head).substr(head.size() - 1))) return failed("slow head: no answer");
    const double cpu_seconds = cpu.seconds();
    const double elapsed = now_seconds() - start;
    close_client(client);
    if (client.parser.status() != 200) return failed("slow head: status " + std::to_string(client.parser.status()));

    report("head_bytes", static_cast<double>(head.size()));
    report("seconds", elapsed);
    report("cpu_s", cpu_seconds);
    return 0;
}

}  // namespace bench
