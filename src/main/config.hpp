#pragma once
// The three settings, read once from the environment at start-up.

#include <string>
#include <string_view>

namespace sockward {

inline constexpr std::string_view DEFAULT_DOCKER_SOCKET = "/var/run/docker.sock";
inline constexpr std::string_view DEFAULT_BRIDGE_SOCKET = "/run/tovin-sockward/sockward.sock";
inline constexpr std::string_view DEFAULT_SOCKET_GROUP = "tovin";

struct Settings {
    std::string docker_socket;
    std::string bridge_socket;
    std::string socket_group;
};

// The variable's value when it is set, not empty and valid UTF-8; otherwise the default.
std::string env_or_default(const char* name, std::string_view fallback);

// DOCKER_SOCKET, then BRIDGE_SOCKET, then BRIDGE_SOCKET_GROUP.
Settings read_settings();

}  // namespace sockward
