#pragma once
// The start-up steps that write the service's own lines.

#include "main/config.hpp"

#include <string>

namespace sockward {

// Whether the Docker socket's path exists (symbolic links followed); writes the fatal line if not.
// Nothing else about the file is tested.
bool docker_socket_present(const std::string& path);

// "listening on <bridge socket> (group <group>), proxying an allowlist of read verbs to <docker socket>"
std::string listening_line(const Settings& settings);

}  // namespace sockward
