/*
 * Builds the settings from environment variables, silently replacing a value that is unset, empty
 * or not UTF-8 with its default.
 */
#include "main/config.hpp"

#include "wire/headers.hpp"

#include <cstdlib>

namespace sockward {

std::string env_or_default(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    // The null test must come first, as the other two read the string.
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::string(fallback);
    return value;
}

Settings read_settings() {
    Settings settings;
    settings.docker_socket = env_or_default("DOCKER_SOCKET", DEFAULT_DOCKER_SOCKET);
    settings.bridge_socket = env_or_default("BRIDGE_SOCKET", DEFAULT_BRIDGE_SOCKET);
    settings.socket_group = env_or_default("BRIDGE_SOCKET_GROUP", DEFAULT_SOCKET_GROUP);
    return settings;
}

}  // namespace sockward
