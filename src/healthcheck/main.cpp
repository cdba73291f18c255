// The image's health check: exit status 0 when the service answers on its socket, 1 otherwise (what
// Docker expects of a check's command), with one line on standard output saying what happened, which
// Docker keeps in the container's health log, apart from the service's own log.

#include "healthcheck/probe.hpp"
#include "main/config.hpp"

#include <chrono>
#include <cstdio>

int main() {
    using namespace sockward;
    // Below the image's health check timeout (scripts/build-image), so that a service that does not
    // answer is reported by this program's line rather than by Docker ending it.
    constexpr std::chrono::milliseconds DEADLINE{2000};
    const ProbeOutcome outcome = probe(read_settings().bridge_socket, DEADLINE);
    std::puts(outcome.said.c_str());
    return outcome.serving ? 0 : 1;
}
