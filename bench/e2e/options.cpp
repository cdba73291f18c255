/*
 * Turns the command line into a name-to-text map and converts a value to a number only when a
 * workload asks for it, so each workload chooses its own names and fallbacks.
 */
#include "options.hpp"

#include <cstdio>
#include <cstdlib>

namespace bench {

bool Options::parse(int argc, char** argv, int first) {
    for (int i = first; i < argc; i += 2) {
        std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) return false;
        // With first = 2, "--count 100" is stored as "count" and "100"; a repeated name keeps its
        // last value.
        values_[name.substr(2)] = argv[i + 1];
    }
    return true;
}

long Options::number(const std::string& name, long fallback) const {
    auto found = values_.find(name);
    // The fallback covers only an absent name: text without leading digits gives 0.
    return found == values_.end() ? fallback : std::strtol(found->second.c_str(), nullptr, 10);
}

double Options::real(const std::string& name, double fallback) const {
    auto found = values_.find(name);
    return found == values_.end() ? fallback : std::strtod(found->second.c_str(), nullptr);
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
    auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
}

void report(const char* name, double value) {
    std::printf("%s=%.6g\n", name, value);
    std::fflush(stdout);
}

}  // namespace bench
