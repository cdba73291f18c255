// The load generator's command line: a workload name, then "--name value" pairs.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class Options {
public:
    // False when an argument is not a "--name value" pair.
    bool parse(int argc, char** argv, int first);
    long number(const std::string& name, long fallback) const;
    double real(const std::string& name, double fallback) const;
    std::string text(const std::string& name, const std::string& fallback) const;

private:
    std::map<std::string, std::string> values_;
};

// Where the load goes and whose resources are read: the socket and the processes serving it.
struct Target {
    std::string socket;
    std::vector<pid_t> pids;
};

// One result line, "name=value", for the driver to read.
void report(const char* name, double value);

}  // namespace bench
