/*
 * Checks that the Docker socket's path can be reached, logging the reason if not, and builds,
 * without writing it, the listening announcement.
 */
#include "main/startup.hpp"

#include "wire/io_error.hpp"
#include "wire/log.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace sockward {

bool docker_socket_present(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // Saved first, since building the message below may allocate and overwrite errno.
    const int failed = errno;
    log_stderr(path + " not reachable: " + os_error_text(failed) +
               " (this bridge is useless without a real Docker daemon on this host)");
    return false;
}

std::string listening_line(const Settings& settings) {
    return "listening on " + settings.bridge_socket + " (group " + settings.socket_group +
           "), proxying an allowlist of read verbs to " + settings.docker_socket;
}

}  // namespace sockward
