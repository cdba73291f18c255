#include "main/accept_loop.hpp"
#include "main/config.hpp"
#include "main/listener.hpp"
#include "main/runtime.hpp"
#include "main/service_manager.hpp"
#include "proxy/docker_proxy.hpp"
#include "wire/io.hpp"
#include "wire/log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>

namespace sockward {
namespace {

// The exit statuses of a failed start (the environment is not as the service needs it) and of an
// internal failure (the runtime or the signal handling could not be set up).
constexpr int START_FAILED = 1;
constexpr int INTERNAL_FAILURE = 101;

// Every failure that stops the service ends here: its line, then the status the process exits with.
int stop(const IoError& failure, int status) {
    log_stderr(failure.text());
    return status;
}

// Whether the Docker socket's path exists (symbolic links followed). Nothing else about the file is
// tested.
IoResult<void> docker_socket_present(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    const int failed = errno;
    IoError failure = step_failure(path + " not reachable", IoError::system(failed));
    failure.message += " (this bridge is useless without a real Docker daemon on this host)";
    return failure;
}

// where: the socket's path and, in brackets, who made it: its group when the service made it, or systemd.
std::string listening_line(const Settings& settings, const std::string& where) {
    return "listening on " + where + ", proxying an allowlist of read verbs to " + settings.docker_socket;
}

}  // namespace
}  // namespace sockward

int main() {
    using namespace sockward;

    // A write to a peer that has gone away must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto runtime = Runtime::build();
    if (!runtime) return stop(step_failure("Failed building the Runtime", runtime.error()), INTERNAL_FAILURE);

    const Settings settings = read_settings();
    // Before anything touches the file system, so that a failed start leaves the socket path alone.
    const auto present = docker_socket_present(settings.docker_socket);
    if (!present) return stop(present.error(), START_FAILED);
    // A socket unit holds the listener across restarts: connections wait in its backlog meanwhile.
    const auto inherited = inherited_listener();
    if (!inherited) return stop(inherited.error(), START_FAILED);
    auto listener = *inherited
                        ? adopt_listener((*runtime)->loop(), (*inherited)->fd, (*inherited)->path)
                        : provision_listener((*runtime)->loop(), settings.bridge_socket, settings.socket_group);
    if (!listener) return stop(listener.error(), START_FAILED);
    DockerProxy proxy(settings.docker_socket);
    log_stdout(listening_line(settings, *inherited ? (*inherited)->path + " (held by systemd)"
                                                   : settings.bridge_socket + " (group " + settings.socket_group + ")"));

    auto& workers = (*runtime)->workers();
    const auto served = (*runtime)->block_on(accept_loop(std::move(*listener), std::move(proxy), workers));
    if (!served) return stop(served.error(), INTERNAL_FAILURE);
    return 0;
}
