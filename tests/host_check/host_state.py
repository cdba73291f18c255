"""What a test run that starts a Docker daemon or a container must leave on the host as it found it,
and the check that it did: a snapshot before the run, another after it, one line per difference.

The daemon could change the forwarding and redirect sysctls, the network links, the firewall, the
mounts under /run and /var/lib and the cgroups; a systemd booting in a container could change the
cgroup mounts and the sysctls it sets at boot (its own and those of its sysctl.d files).
"""
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docker"))
from fixture import another_runs_cgroup  # noqa: E402  (the throwaway daemons' cgroup parents)

SYSCTLS = ["net/ipv4/ip_forward", "net/ipv4/conf/*/forwarding", "net/ipv4/conf/*/mc_forwarding",
           "net/ipv4/conf/*/*_redirects", "net/ipv6/conf/*/forwarding",
           "net/ipv6/conf/*/mc_forwarding", "net/ipv6/conf/*/accept_redirects", "net/bridge/*",
           # set by a booting systemd
           "fs/file-max", "fs/nr_open", "kernel/pid_max", "fs/protected_fifos",
           "fs/protected_hardlinks", "fs/protected_regular", "fs/protected_symlinks",
           "kernel/core_pattern", "kernel/sysrq", "kernel/kptr_restrict", "net/core/default_qdisc",
           "fs/inotify/max_user_instances", "kernel/printk"]
LINK_ATTRIBUTES = ["address", "flags", "mtu", "operstate"]
# nft --stateless: the ruleset without its counters and quotas, which move with every packet
FIREWALL = [["iptables-save"], ["ip6tables-save"], ["nft", "--stateless", "list", "ruleset"]]
MOUNTED_UNDER = ("/run", "/var/lib", "/sys/fs/cgroup", "/proc/sys/fs/binfmt_misc")
BINFMT = "/proc/sys/fs/binfmt_misc"
COUNTERS = re.compile(r"\[[0-9]+:[0-9]+\]")  # a chain's packets and bytes in iptables-save


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().strip()
    except OSError as e:
        return f"unreadable: {e.strerror}"


def _sysctls():
    paths = sorted({p for pattern in SYSCTLS for p in glob.glob("/proc/sys/" + pattern)})
    return [f"{p[len('/proc/sys/'):].replace('/', '.')} = {_read(p)}" for p in paths]


def _links():
    return [f"{os.path.basename(d)} " + " ".join(_read(f"{d}/{a}") for a in LINK_ATTRIBUTES)
            for d in sorted(glob.glob("/sys/class/net/*"))]


def _firewall():
    """The rulesets without their comments and the counters that move with every packet."""
    lines = []
    for command in FIREWALL:
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        except FileNotFoundError:
            continue
        text = done.stdout if done.returncode == 0 else f"failed: {done.stderr.strip()}"
        lines += [f"{command[0]}: {COUNTERS.sub('', line)}"
                  for line in text.splitlines() if line.strip() and not line.startswith("#")]
    return lines


def _binfmt():
    return [f"{os.path.basename(p)} {_read(p).splitlines()[0]}"
            for p in sorted(glob.glob(BINFMT + "/*")) if os.path.basename(p) != "register"]


def _mounts():
    """Mount point, options, type, source and its options; fields as /proc/self/mountinfo has them."""
    with open("/proc/self/mountinfo") as f:
        rows = [line.split() for line in f]
    return sorted(" ".join(r[4:6] + r[r.index("-") + 1:]) for r in rows
                  if any(r[4] == top or r[4].startswith(top + "/") for top in MOUNTED_UNDER))


def cgroup_hierarchies():
    """Where the cgroup hierarchies are mounted (one for cgroup v2, one per controller for v1)."""
    with open("/proc/self/mountinfo") as f:
        rows = [line.split() for line in f]
    return [r[4] for r in rows if r[r.index("-") + 1] in ("cgroup", "cgroup2")]


def _cgroups():
    """The directories at the top of every hierarchy, but another running run's daemon's parent."""
    return sorted(p for root in cgroup_hierarchies() for p in glob.glob(root + "/*")
                  if os.path.isdir(p) and not another_runs_cgroup(os.path.basename(p)))


def snapshot():
    # The firewall first: asking for it may load the kernel's modules for it, so that happens
    # before the rest of the first snapshot is taken and never counts as a change.
    firewall = _firewall()
    binfmt = _binfmt()  # reading it may have systemd mount it, also before the mounts are read
    return {"sysctl": _sysctls(), "link": _links(), "firewall": firewall, "binfmt_misc": binfmt,
            "mount": _mounts(), "cgroup directory": _cgroups()}


def differences(before, after):
    """One line per item that appeared or went away."""
    lines = []
    for kind in before:
        lines += [f"{kind} gone: {item}" for item in before[kind] if item not in after[kind]]
        lines += [f"{kind} new: {item}" for item in after[kind] if item not in before[kind]]
    return lines


def checked(run):
    """run()'s exit status, or 1 when the host is not as it was before it, with one line per
    difference; compared also when run fails or raises."""
    before = snapshot()
    status = 1
    try:
        status = run()
    finally:
        changed = differences(before, snapshot())
        for line in changed:
            print(f"host changed: {line}", flush=True)
    return 1 if changed else status
