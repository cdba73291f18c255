"""Runs a command (the throwaway dockerd) in a mount namespace of its own, rooted where this process
is rooted, with a fresh /run.

usage: own_namespace.py <command> [arguments]

The fresh /run holds what dockerd and its containerd would otherwise make in the host's
(/run/containerd/s, /run/docker); every mount the daemon makes stays in the namespace and goes with
it; and a containerd the host runs (/run/containerd/containerd.sock) is not taken for the daemon's.

In a chroot, the chroot's tree is first moved onto the namespace's root. runc starts a process in a
running container (docker exec) by joining the container's mount namespace, and joining one puts a
process at the namespace's root: in a chroot that is the file system outside it, so the command
would run there and not in the container.
"""
import ctypes
import os
import sys

CLONE_NEWNS = 0x00020000
MS_BIND, MS_MOVE, MS_REC, MS_PRIVATE = 0x1000, 0x2000, 0x4000, 0x40000
libc = ctypes.CDLL(None, use_errno=True)


def call(what, result):
    if result != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{what}: {os.strerror(errno)}")


def mount(source, target, flags, fstype=None, options=None):
    call(f"mount {target}", libc.mount(source.encode(), target.encode(),
                                       fstype and fstype.encode(), flags,
                                       options and options.encode()))


def root_mount(proc):
    """The id of the mount at this process's root, read when called (mountinfo is relative to the
    root its reader has when opening it)."""
    with open(os.open("self/mountinfo", os.O_RDONLY, dir_fd=proc)) as f:
        return [line.split()[0] for line in f if line.split()[4] == "/"][-1]


def root_at_namespace_root(here):
    """Moves the tree `here` (a directory fd) onto the namespace's root and roots this process
    there. The process is at the namespace's root already, by setns."""
    os.fchdir(here)
    os.chdir("..")  # the chroot's directory as the namespace sees it: its name in its parent
    name = next(n for n in os.listdir(".")
                if os.path.isdir(n) and os.path.samestat(os.stat(n), os.fstat(here)))
    mount(name, name, MS_BIND | MS_REC)  # a mount of its own, which MS_MOVE needs
    os.chdir(name)  # onto that mount
    mount(".", "/", MS_MOVE)
    os.chroot(".")
    os.chdir("/")


def main(argv):
    call("unshare", libc.unshare(CLONE_NEWNS))
    mount("none", "/", MS_REC | MS_PRIVATE)  # nothing made here reaches the host, nor the reverse
    here = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    proc = os.open("/proc", os.O_RDONLY | os.O_DIRECTORY)
    rooted_at = root_mount(proc)
    with open("/proc/self/ns/mnt") as namespace:
        call("setns", libc.setns(namespace.fileno(), CLONE_NEWNS))  # to its root
    if root_mount(proc) != rooted_at:  # a chroot, even one of the whole tree (same inode at /)
        root_at_namespace_root(here)
    os.close(here)
    os.close(proc)
    mount("sockward-test-run", "/run", 0, "tmpfs", "mode=0755")
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main(sys.argv[1:])
