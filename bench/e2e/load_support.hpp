// Small helpers the workloads share: the clock, failure lines, and a CPU-time meter.
#pragma once

#include "client.hpp"
#include "options.hpp"

#include "proc_stats.hpp"

#include <sys/types.h>

#include <string>

namespace bench {

double now_seconds();
void sleep_seconds(double seconds);

// Writes "load: <what>" to standard error and returns the failing exit status.
int failed(const std::string& what);

// A blocking client connection, or a client with fd -1.
Client blocking_client(const std::string& socket_path);

// Sends the request on a blocking client and reads its whole answer; false on any error.
bool exchange(Client& client, std::string_view request);

// CPU seconds the processes spent since the meter was started.
class CpuMeter {
public:
    explicit CpuMeter(Pids pids);
    double seconds() const;

private:
    Pids pids_;
    double start_;
};

}  // namespace bench
