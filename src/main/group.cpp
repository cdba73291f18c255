/*
 * Looks a group up by name with getgrnam_r, retrying with a larger buffer while the entry does not
 * fit, and reports a failed lookup apart from a missing group.
 */
#include "main/group.hpp"

#include "main/errno_text.hpp"
#include "main/quoted.hpp"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace sockward {
namespace {

std::size_t initial_buffer_size() {
    const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest.
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
}

}  // namespace

IoResult<gid_t> resolve_group_id(const std::string& name) {
    std::vector<char> buffer(initial_buffer_size());
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < MAX_GROUP_BUFFER_BYTES) {
            // From 16384 bytes, six doublings reach the cap of 1048576; ERANGE at that size is
            // returned as the failure.
            buffer.resize(std::min(buffer.size() * 2, MAX_GROUP_BUFFER_BYTES));
            continue;
        }
        // Worded as the kernel's headers word it ("EACCES: Permission denied"), unlike IoError::system.
        if (rc != 0) return IoError{IoErrorKind::System, errno_text(rc), rc};
        if (found == nullptr) return IoError::other("group " + quoted_name(name) + " does not exist");
        return found->gr_gid;
    }
}

}  // namespace sockward
