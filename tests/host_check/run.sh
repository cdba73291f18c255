#!/bin/sh
# usage: run.sh; exit status 77 means skipped, with one line why. The check's own test runs in a
# network namespace of its own: the sysctls and firewall rules it changes are never the host's.
set -u
python=/usr/bin/python3  # Debian's, the one the Docker test fixture runs with
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: host check: not root (it makes a network namespace and cgroups)"
    exit 77
fi
if [ ! -x "$python" ]; then
    echo "SKIPPED: host check: $python is missing (Debian package python3)"
    exit 77
fi
if ! command -v ip >/dev/null; then
    echo "SKIPPED: host check: ip is missing (Debian package iproute2)"
    exit 77
fi
exec unshare --net "$python" -B "$(dirname "$0")/test_host_state.py"
