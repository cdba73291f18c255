#include "main/listener.hpp"

#include "main/errno_text.hpp"
#include "main/group.hpp"
#include "main/quoted.hpp"
#include "wire/io.hpp"
#include "wire/log.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace sockward {
namespace {

const std::string GROUP_WARNING_TAIL = " -- socket group ownership left as-is, tovin-api may not be able to connect";

// Creates path and every missing ancestor, one mkdir per prefix from the top, each 0777 before the
// umask; 0 or the errno of the first failure. EEXIST is passed over: mkdir reports it before any test
// of permission or of a read-only file system, so existing directories are left untouched. A prefix
// that exists as something else makes the next level fail (ENOTDIR), or, as the last one, the bind.
int create_directories(std::string_view path) {
    for (std::size_t end = 0; end != std::string_view::npos;) {
        end = path.find('/', end + 1);
        const std::string prefix(path.substr(0, end));
        if (prefix.empty() || prefix.back() == '/') continue;  // the root, or an empty component
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        const int failed = errno;
        if (failed != EEXIST) return failed;
    }
    return 0;
}

IoResult<void> remove_stale_entry(const std::string& path) {
    // ENOTDIR: a component of the path is no directory, so nothing can be there either; the parent
    // step and the bind report what is wrong with the path.
    if (::unlink(path.c_str()) == 0) return {};
    const int failed = errno;
    if (failed == ENOENT || failed == ENOTDIR) return {};
    return step_failure("removing stale socket " + path, IoError::system(failed));
}

IoResult<void> create_parent_directory(const std::string& path) {
    const std::string parent(parent_directory(path));
    const int failed = create_directories(parent);
    if (failed == 0) return {};
    // This line has a blank before its colon.
    return step_failure("creating " + parent + " ", IoError::system(failed));
}

IoError listen_failure(const std::string& path, IoError cause) { return step_failure("listen on " + path, std::move(cause)); }

IoResult<BridgeListener> bind_and_listen(boost::asio::io_context& runtime, const std::string& path) {
    const auto fail = [&](IoError cause) { return listen_failure(path, std::move(cause)); };
    const auto address = unix_address(path);
    if (!address) return fail(IoError::other("path must be shorter than SUN_LEN"));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(IoError::system(errno));
    // A backlog of -1 is clamped by the kernel to its largest.
    if (::bind(fd, address->get(), address->length) != 0 || ::listen(fd, -1) != 0) {
        const int failed = errno;
        ::close(fd);
        return fail(IoError::system(failed));
    }
    return adopt_listener(runtime, fd, path);
}

IoResult<void> set_socket_mode(const std::string& path) {
    struct stat st {};
    int rc = ::stat(path.c_str(), &st);
    if (rc == 0) {
        do rc = ::chmod(path.c_str(), SOCKET_MODE);
        while (rc != 0 && errno == EINTR);
    }
    if (rc == 0) return {};
    const int failed = errno;
    return step_failure("chmod " + path, IoError::system(failed));
}

void give_to_group(const std::string& path, const std::string& group) {
    const auto gid = resolve_group_id(group);
    if (!gid) {
        log_stderr("WARNING: could not resolve group " + quoted_name(group) + " (" + gid.error().text() + ")" +
                   GROUP_WARNING_TAIL);
        return;
    }
    if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) == 0) return;
    const int failed = errno;
    log_stderr("WARNING: chown " + path + " to group " + quoted_name(group) + " failed (" + errno_text(failed) + ")" +
               GROUP_WARNING_TAIL);
}

}  // namespace

std::string_view parent_directory(std::string_view path) {
    // Trailing slashes do not make a component of their own.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/") return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? std::string_view("/") : parent;
}

IoResult<BridgeListener> adopt_listener(boost::asio::io_context& runtime, int fd, const std::string& path) {
    BridgeListener listener(runtime);
    boost::system::error_code ec;
    listener.assign(boost::asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return listen_failure(path, IoError::from(ec));
    }
    return listener;
}

IoResult<BridgeListener> provision_listener(boost::asio::io_context& runtime, const std::string& path,
                                            const std::string& group) {
    if (auto removed = remove_stale_entry(path); !removed) return removed.error();
    if (auto made = create_parent_directory(path); !made) return made.error();
    auto listener = bind_and_listen(runtime, path);
    if (!listener) return listener;
    // On failure the listener closes as it goes out of scope; the socket file stays.
    if (auto moded = set_socket_mode(path); !moded) return moded.error();
    give_to_group(path, group);
    return listener;
}

}  // namespace sockward
