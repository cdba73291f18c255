/*
 * Gives the workloads a monotonic clock, a sleep, a failure line and a blocking request-and-answer
 * call, plus a meter that reports the growth of the processes' summed CPU time since its
 * construction.
 */
#include "load_support.hpp"

#include "proc_stats.hpp"
#include "unix_socket.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace bench {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

int failed(const std::string& what) {
    std::string line = "load: " + what + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
}

Client blocking_client(const std::string& socket_path) {
    Client client;
    client.fd = connect_unix(socket_path, false);
    return client;
}

bool exchange(Client& client, std::string_view request) {
    if (start_request(client, request) != Io::Done) return false;
    // The callback declines a further request, so reading stops at the first whole answer, which
    // stays in the parser until the caller calls next().
    return receive(client, [](Client&) { return false; }) == Io::Done;
}

CpuMeter::CpuMeter(Pids pids) : pids_(std::move(pids)), start_(cpu_seconds(pids_)) {}

double CpuMeter::seconds() const { return cpu_seconds(pids_) - start_; }

}  // namespace bench
