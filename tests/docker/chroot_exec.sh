#!/bin/sh
# Runs chroot_exec.py chrooted into this machine's own tree, bound below /tmp in a mount namespace of
# its own that goes with it. usage: chroot_exec.sh; exit status 77 means skipped, with one line why.
set -u
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: no throwaway Docker daemon: not root (dockerd needs root)"
    exit 77
fi
tree=$(mktemp -d /tmp/sockward-chroot-XXXXXX) || exit 1
# mount -n: no note in /run/mount, which this namespace shares with the host until the chroot
unshare --mount --propagation private sh -c 'mount -n --rbind / "$0" && exec chroot "$0" "$@"' \
    "$tree" /usr/bin/python3 -B "$(cd "$(dirname "$0")" && pwd)/chroot_exec.py"
status=$?
rmdir "$tree"
exit $status
