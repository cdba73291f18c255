"""What a systemd booting in a container could change on the host if the container let it: the
cgroup mounts, the cgroup directories at the top of each hierarchy, and the sysctls systemd sets at
boot (its own and those of its sysctl.d files)."""
import glob
import os

SYSCTLS = ["fs.file-max", "fs.nr_open", "kernel.pid_max", "fs.protected_fifos",
           "fs.protected_hardlinks", "fs.protected_regular", "fs.protected_symlinks",
           "kernel.core_pattern", "kernel.sysrq", "kernel.kptr_restrict", "net.core.default_qdisc",
           "fs.inotify.max_user_instances", "kernel.printk"]
# Made and removed by every throwaway Docker daemon, this check's and any other running meanwhile.
DOCKER_CGROUP = "docker"


def _sysctl(name):
    try:
        with open("/proc/sys/" + name.replace(".", "/")) as f:
            return f.read().strip()
    except OSError as e:
        return f"unreadable: {e.strerror}"


def snapshot():
    with open("/proc/self/mountinfo") as f:
        mounts = sorted(" ".join(fields[4:6] + fields[fields.index("-") + 1:])
                        for fields in (line.split() for line in f)
                        if fields[4].startswith("/sys/fs/cgroup"))
    cgroups = sorted(p for p in glob.glob("/sys/fs/cgroup/*/*")
                     if os.path.isdir(p) and os.path.basename(p) != DOCKER_CGROUP)
    return {"mount": mounts, "cgroup directory": cgroups,
            "sysctl": [f"{name} = {_sysctl(name)}" for name in SYSCTLS]}


def differences(before, after):
    """One line per item that appeared or went away."""
    lines = []
    for kind in before:
        lines += [f"{kind} gone: {item}" for item in before[kind] if item not in after[kind]]
        lines += [f"{kind} new: {item}" for item in after[kind] if item not in before[kind]]
    return lines
