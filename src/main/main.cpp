#include "main/accept_loop.hpp"
#include "main/config.hpp"
#include "main/listener.hpp"
#include "main/runtime.hpp"
#include "proxy/docker_proxy.hpp"
#include "wire/io_error.hpp"
#include "wire/log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

namespace sockward {
namespace {

// Whether the Docker socket's path exists (symbolic links followed); writes the fatal line if not.
// Nothing else about the file is tested.
bool docker_socket_present(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    const int failed = errno;
    log_stderr(path + " not reachable: " + os_error_text(failed) +
               " (this bridge is useless without a real Docker daemon on this host)");
    return false;
}

std::string listening_line(const Settings& settings) {
    return "listening on " + settings.bridge_socket + " (group " + settings.socket_group +
           "), proxying an allowlist of read verbs to " + settings.docker_socket;
}

}  // namespace
}  // namespace sockward

int main() {
    using namespace sockward;

    // A write to a peer that has gone away must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto runtime = Runtime::build();
    if (!runtime) {
        log_stderr("Failed building the Runtime: " + runtime.error().text());
        return 101;
    }

    const Settings settings = read_settings();
    // Before anything touches the file system, so that a failed start leaves the socket path alone.
    if (!docker_socket_present(settings.docker_socket)) return 1;
    auto listener = provision_listener((*runtime)->loop(), settings.bridge_socket, settings.socket_group);
    if (!listener) return 1;
    DockerProxy proxy(settings.docker_socket);
    log_stdout(listening_line(settings));

    (*runtime)->block_on(accept_loop(std::move(*listener), std::move(proxy), (*runtime)->workers()));
    return 0;
}
