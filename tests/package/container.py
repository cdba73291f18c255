"""Debian with systemd as PID 1 in a throwaway container, on the Docker tests' throwaway daemon.

The root file system is made once by mmdebstrap from the Debian archive this machine's apt sources
name, and kept (one tarball per package list) for the next run. The container gets no --privileged,
no bind of the host's /sys/fs/cgroup and no writable /proc/sys: its systemd can change neither the
host's cgroup mounts nor its sysctls.
"""
import glob
import hashlib
import json
import os
import re
import subprocess
import time

import fixture  # the Docker tests' throwaway daemon

IMAGE = "sockward-systemd:test"
NAME = "sockward-systemd"
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "python3", "curl"]
SOURCES = "/etc/apt/sources.list.d"

# The container's own cgroup mounts, read-only as Docker makes them, are made writable for its
# systemd: the tmpfs that holds the hierarchies is the container's alone and remounted as it is; a
# hierarchy is shared with the host, so it is remounted as a bind, which changes that mount point's
# flag and never the hierarchy. The unified hierarchy, mounted afresh where the host has the hybrid
# layout, is rooted at the container's own cgroup (--cgroupns=private).
ENTRY = ("awk '$2 ~ \"^/sys/fs/cgroup\" {print $3, $2}' /proc/self/mounts"
         " | while read -r type point; do"
         " if [ \"$type\" = tmpfs ]; then mount -o remount,rw \"$point\";"
         " else mount -o remount,bind,rw \"$point\"; fi || exit 1; done"
         " && if [ \"$(stat -f -c %T /sys/fs/cgroup)\" = tmpfs ]; then"
         " mkdir -p /sys/fs/cgroup/unified && mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified; fi"
         # its console at info level: each unit as it starts, and what it waits for
         " && exec /lib/systemd/systemd --log-target=console --log-level=info --show-status=yes")
# Docker's default capabilities and the two a systemd needs to build the units' sandboxes:
# SYS_ADMIN for mounts and namespaces (and the entry point's mounts), NET_ADMIN for the loopback of
# PrivateNetwork=. Not all of them: those left out (SYS_MODULE, SYS_TIME, SYS_RAWIO, SYS_RESOURCE,
# ...) would let the container load kernel modules, set the clock or raise the host's limits.
RUN_FLAGS = ["--cap-add", "SYS_ADMIN", "--cap-add", "NET_ADMIN",
             "--security-opt", "seccomp=unconfined", "--security-opt", "apparmor=unconfined",
             "--cgroupns=private", "--tmpfs", "/run", "--tmpfs", "/run/lock", "--network", "none",
             "--stop-signal", "SIGRTMIN+3",
             # a terminal, so that the container has a /dev/console: the only place systemd as
             # PID 1 in a container writes its console to (docker logs), with nothing it would be silent
             "--tty"]


COLOURS = re.compile(r"\x1b\[[0-9;]*m")  # systemd colours what it writes to a terminal


def _lines(text):
    return [line for line in COLOURS.sub("", text).replace("\r", "").splitlines() if line.strip()]


def _command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "(gone)"


class Unavailable(Exception):
    """No container can be booted here; the check is skipped with this text."""


def codename():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("VERSION_CODENAME", "").strip('"')


def archive_sources(suite):
    """The entries of this machine's apt sources for the suite and its updates, as sources.list
    lines; other repositories (a vendor's, a language's) are left out."""
    lines = []
    for path in glob.glob("/etc/apt/sources.list") + sorted(glob.glob(SOURCES + "/*.list")):
        with open(path) as f:
            for line in f:
                words = line.split("#")[0].split()
                if words[:1] == ["deb"] and any(w.startswith(suite) for w in words[2:4]):
                    lines.append(" ".join(words))
    for path in sorted(glob.glob(SOURCES + "/*.sources")):
        with open(path) as f:
            stanzas = f.read().split("\n\n")
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if ":" in line and not line.startswith(("#", " ")):
                    key, _, value = line.partition(":")
                    fields[key.strip().lower()] = value.split("#")[0].split()
            if "deb" not in fields.get("types", []) or fields.get("enabled", ["yes"]) == ["no"]:
                continue
            options = f"[signed-by={fields['signed-by'][0]}] " if fields.get("signed-by") else ""
            for uri in fields.get("uris", []):
                for dist in (s for s in fields.get("suites", []) if s.startswith(suite)):
                    lines.append(f"deb {options}{uri} {dist} {' '.join(fields.get('components', []))}")
    return lines


def package_dependencies(deb):
    """The package names the .deb depends on (versions and alternatives after the first dropped)."""
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    return [d.split("|")[0].split("(")[0].strip() for d in depends.split(",") if d.strip()]


def root_filesystem(cache_dir, packages):
    """The path of the root file system's tarball, made when the cache has none for this list."""
    suite = codename()
    sources = archive_sources(suite) if suite else []
    if not sources:
        raise Unavailable("no Debian archive in this machine's apt sources")
    key = hashlib.sha256("\n".join([suite, *sorted(packages), *sources]).encode()).hexdigest()[:16]
    tarball = os.path.join(cache_dir, f"rootfs-{suite}-{key}.tar")
    if os.path.exists(tarball):
        print(f"root file system: cached {tarball}", flush=True)
        return tarball
    os.makedirs(cache_dir, exist_ok=True)
    for old in glob.glob(os.path.join(cache_dir, "rootfs-*")):  # another package list's
        os.unlink(old)
    partial, log = tarball + ".partial", tarball + ".log"
    started = time.monotonic()
    with open(log, "wb") as f:
        done = subprocess.run(["mmdebstrap", "--variant=minbase", "--format=tar",
                               "--include=" + ",".join(sorted(packages)), suite, partial, *sources],
                              stdout=f, stderr=subprocess.STDOUT, timeout=900)
    if done.returncode != 0:
        text = fixture.log_tail(log, 8)
        if any(s in text for s in ("Failed to fetch", "Could not resolve", "Temporary failure",
                                   "Could not connect", "Unable to connect")):
            raise Unavailable(f"the Debian archive cannot be reached: {text}")
        raise RuntimeError(f"mmdebstrap failed: {text}")
    os.rename(partial, tarball)
    print(f"root file system: made {tarball} in {time.monotonic() - started:.0f} s", flush=True)
    return tarball


class SystemdContainer:
    """One container booted from the tarball; removed with the daemon (DockerDaemon.stop)."""

    def __init__(self, daemon, tarball):
        self.daemon = daemon
        self.tarball = tarball
        self.id = None

    def boot(self, seconds=120):
        self.daemon.cli("import", "--change", "ENV container=docker",
                        "--change", "ENTRYPOINT " + json.dumps(["/bin/sh", "-c", ENTRY]),
                        self.tarball, IMAGE, seconds=300)
        self.id = self.daemon.cli("run", "-d", "--name", NAME, "--hostname", NAME, *RUN_FLAGS, IMAGE)
        deadline = time.monotonic() + seconds
        last = "nothing asked yet"
        while time.monotonic() < deadline:
            if self.daemon.cli("inspect", "-f", "{{.State.Running}}", self.id) != "true":
                raise RuntimeError(f"the container stopped: {self.why_not()}")
            probe = self.exec("sh", "-c", "test -S /run/systemd/private && systemctl is-system-running")
            state = probe.stdout.strip()
            if state in ("running", "degraded"):
                print(f"systemd in the container: {state}", flush=True)
                return
            last = f"status {probe.returncode}: {(probe.stdout + probe.stderr).strip()!r}"
            time.sleep(0.5)
        raise RuntimeError(f"systemd did not come up within {seconds} s (last answer to "
                           f"'systemctl is-system-running', {last}): {self.why_not()}")

    def why_not(self):
        """What a failed boot leaves to read: the container's state and processes, systemd's jobs
        still waiting, and the end of its console."""
        state = self.daemon.cli("inspect", "-f", "{{json .State}}", self.id)
        processes = "\n".join(f"{pid} {_command_line(pid)}"
                              for pid in fixture.cgroup_processes(f"/{self.id}"))
        jobs = self.exec("systemctl", "list-jobs", "--no-pager")
        console = subprocess.run([fixture.DOCKER_CLI, "logs", "--tail", "40", self.id],
                                 env=self._env(), capture_output=True, text=True, timeout=30)
        parts = [("state", state), ("processes", processes),
                 ("jobs", jobs.stdout + jobs.stderr), ("console", console.stdout + console.stderr)]
        return "\n".join(f"{name}:\n  " + "\n  ".join(_lines(text) or ["(nothing)"])
                         for name, text in parts)

    def exec(self, *command, seconds=60):
        return subprocess.run([fixture.DOCKER_CLI, "exec", self.id, *command], env=self._env(),
                              capture_output=True, text=True, timeout=seconds)

    def run_visible(self, *command, seconds):
        """The command's exit status; its output goes straight to this process's."""
        return subprocess.run([fixture.DOCKER_CLI, "exec", self.id, *command], env=self._env(),
                              timeout=seconds).returncode

    def copy_in(self, source, target):
        self.daemon.cli("cp", source, f"{self.id}:{target}")

    def _env(self):
        return dict(os.environ, DOCKER_HOST="unix://" + self.daemon.socket,
                    DOCKER_CONFIG=os.path.join(self.daemon.root, "cli"))
