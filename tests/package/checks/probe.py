"""Run in the service's sandbox (the installed unit's directives, this program in place of the
service): prints, as JSON, what became of each attempt to write a file and to open a socket."""
import json
import os
import socket

# /run/lock is writable for every user, /run and /run/tovin-sockward for root alone: only the mount
# tells them apart from what the service's user may not write anyway.
WRITES = ["/run", "/run/lock", "/run/tovin-sockward", "/etc", "/var/lib", "/usr/lib", "/root", "/"]
FAMILIES = {"AF_UNIX": socket.AF_UNIX, "AF_INET": socket.AF_INET, "AF_INET6": socket.AF_INET6,
            "AF_NETLINK": socket.AF_NETLINK, "AF_PACKET": socket.AF_PACKET}


def outcome(attempt):
    try:
        attempt()
        return "done"
    except OSError as e:
        return os.strerror(e.errno)


def write(directory):
    path = os.path.join(directory, "sockward-probe")
    with open(path, "w"):
        pass
    os.unlink(path)


def open_socket(family):
    socket.socket(family, socket.SOCK_DGRAM if family == socket.AF_PACKET else socket.SOCK_STREAM).close()


print(json.dumps({
    "write": {d: outcome(lambda d=d: write(d)) for d in WRITES},
    "socket": {name: outcome(lambda f=f: open_socket(f)) for name, f in FAMILIES.items()},
}))
