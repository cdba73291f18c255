#pragma once
// What systemd hands the service and what the service tells it back. Started any other way (no
// LISTEN_FDS, no NOTIFY_SOCKET), the service sees no listener here and its notices go nowhere.

#include "wire/io.hpp"

#include <optional>
#include <string>

namespace sockward {

// A listening socket systemd holds for the service (a socket unit) and passed to this process.
struct InheritedListener {
    int fd;
    std::string path;  // the address it is bound to, as clients name it
};

// The listener passed with LISTEN_FDS and LISTEN_PID for this process, or none when nothing was
// passed. Fails when what was passed is not exactly one listening Unix stream socket; a failure's
// text is its whole line. The LISTEN_ variables are removed either way.
IoResult<std::optional<InheritedListener>> inherited_listener();

// READY=1: the service accepts connections. STOPPING=1: it has stopped accepting and drains.
void notify_ready();
void notify_stopping();

}  // namespace sockward
