#pragma once
// Looks up the group the listening socket is handed to.

#include "wire/io.hpp"

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace sockward {

// The lookup buffer doubles while it is too small, up to this size.
inline constexpr std::size_t MAX_GROUP_BUFFER_BYTES = 1048576;

// The group's id, or the failure whose text says why there is none.
IoResult<gid_t> resolve_group_id(const std::string& name);

}  // namespace sockward
