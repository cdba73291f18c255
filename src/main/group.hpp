#pragma once
// Looks up the group the listening socket is handed to.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <variant>

namespace sockward {

// The lookup buffer doubles while it is too small, up to this size.
inline constexpr std::size_t MAX_GROUP_BUFFER_BYTES = 1048576;

// The group's id, or the text that says why there is none.
std::variant<gid_t, std::string> resolve_group_id(const std::string& name);

}  // namespace sockward
