"""The processes the suite runs against: a throwaway Docker daemon and sockward in front of it.

Everything lives in one temporary directory; stop() leaves no process, mount or file behind,
whatever happened before it.
"""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from unix_http import request

DOCKERD = "/usr/sbin/dockerd"
# Debian's command line, the same release as DOCKERD. /usr/local/bin/docker, where present, is a
# newer one whose default API version the daemon rejects; the setup never relies on it.
DOCKER_CLI = "/usr/bin/docker"
BUSYBOX = "/bin/busybox"
IMAGE = "sockward-test:busybox"
RUNNING = "sleeper"      # started, sleeps for the whole run
CREATED = "idle"         # created, never started
VOLUME = "sockward-test-volume"

# Each run's daemon puts its containers' cgroups below a parent of its own, named for the run's
# process and its PID namespace (runs in two chroots each number their processes from 1), so that
# two runs at once neither count nor remove each other's.
PID_NAMESPACE = os.stat("/proc/self/ns/pid").st_ino
CGROUP_PREFIX = "sockward-test-"
CGROUP_PARENT = f"{CGROUP_PREFIX}{PID_NAMESPACE}-{os.getpid()}"


def another_runs_cgroup(name):
    """Whether a top-level cgroup is the parent of another run that may still be going: one of this
    PID namespace whose process lives, or one of another namespace, whose processes this one cannot
    see (that run's own check looks after it)."""
    namespace, _, pid = name[len(CGROUP_PREFIX):].partition("-") if name.startswith(CGROUP_PREFIX) else ("", "", "")
    if not (namespace.isdigit() and pid.isdigit()) or name == CGROUP_PARENT:
        return False
    return int(namespace) != PID_NAMESPACE or os.path.exists(f"/proc/{pid}")


def host_cgroups(below=""):
    """This run's cgroup parent in every hierarchy (cgroup v2; v1, hybrid), or what is below it."""
    patterns = [f"/sys/fs/cgroup/{CGROUP_PARENT}", f"/sys/fs/cgroup/*/{CGROUP_PARENT}"]
    return [p for pattern in patterns for p in glob.glob(pattern + below)]


def cgroup_processes(below=""):
    """The PIDs in this run's cgroups, or below one of them (a container's, "/<id>"), the cgroups
    made below those included (a systemd in a container makes its own)."""
    pids = set()
    for top in host_cgroups(below):
        for here, _, files in os.walk(top):
            try:
                with open(os.path.join(here, "cgroup.procs")) as f:
                    pids.update(int(p) for p in f.read().split())
            except OSError:
                pass  # gone meanwhile
    return sorted(pids)


# dockerd in a mount namespace of its own, with a fresh /run (the launcher says why).
OWN_NAMESPACE = [sys.executable, "-B",
                 os.path.join(os.path.dirname(os.path.abspath(__file__)), "own_namespace.py")]
# Where dockerd finds containerd, its shim and runc: Debian's, beside DOCKERD, whatever PATH the run
# has (none at all under `env -i make test`, and a /usr/local/bin may hold other releases).
DAEMON_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# Forwarding and masquerading off beside the bridge and the firewall rules: dockerd turns on
# net.ipv4.ip_forward (and with it every interface's forwarding) at start unless told not to, and
# nothing turns it off again. The cgroupfs driver, so that no unit is made through the host's systemd.
DAEMON_FLAGS = ["--storage-driver=vfs", "--iptables=false", "--ip6tables=false", "--bridge=none",
                "--ip-forward=false", "--ip-masq=false", "--exec-opt", "native.cgroupdriver=cgroupfs",
                "--cgroup-parent", "/" + CGROUP_PARENT, "--debug"]


# What the tests run against: the Setting that main.py makes once both processes are up.
current = None


class Unavailable(Exception):
    """No Docker daemon can be run here; the suite is skipped with this text."""


def missing_prerequisite():
    if os.geteuid() != 0:
        return "not root (dockerd needs root)"
    for path, package in [(DOCKERD, "docker.io"), (DOCKER_CLI, "docker.io"),
                          (BUSYBOX, "busybox-static")]:
        if not os.access(path, os.X_OK):
            return f"{path} is missing (Debian package {package})"
    return None


def wait_until(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise TimeoutError(f"{what}: no success within {seconds} s")


def log_tail(path, lines=5):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-lines:])
    except OSError as e:
        return str(e)


class DockerDaemon:
    def __init__(self, root):
        self.root = root
        self.socket = os.path.join(root, "docker.sock")
        self.log_path = os.path.join(root, "dockerd.log")
        self.proc = None

    def start(self, seconds=40):
        config = os.path.join(self.root, "daemon.json")
        with open(config, "w") as f:  # a host's /etc/docker/daemon.json must not leak into this one
            json.dump({"deprecated-key-path": os.path.join(self.root, "key.json")}, f)  # not /etc/docker
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [*OWN_NAMESPACE, DOCKERD, "--config-file", config,
                 "--data-root", os.path.join(self.root, "data"),
                 "--exec-root", os.path.join(self.root, "exec"),
                 "--pidfile", os.path.join(self.root, "dockerd.pid"),
                 "--host", "unix://" + self.socket, *DAEMON_FLAGS],
                env=dict(os.environ, PATH=DAEMON_PATH),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        try:
            wait_until("dockerd", self._ready, seconds)
        except TimeoutError:
            status = self.proc.poll()
            how = f"exited with status {status}" if status is not None else "did not answer"
            raise Unavailable(f"dockerd {how}: {log_tail(self.log_path)}")

    def _ready(self):
        if self.proc.poll() is not None:
            raise TimeoutError("dockerd exited")
        try:
            return request(self.socket, "GET", "/_ping", timeout=2).status == 200
        except OSError:
            return False

    def cli(self, *args, stdin=None, seconds=60):
        env = dict(os.environ, DOCKER_HOST="unix://" + self.socket,
                   DOCKER_CONFIG=os.path.join(self.root, "cli"))
        env.pop("DOCKER_API_VERSION", None)
        done = subprocess.run([DOCKER_CLI, *args], input=stdin, env=env, capture_output=True,
                              timeout=seconds)
        if done.returncode != 0:
            raise Unavailable(f"docker {args[0]} failed: {done.stderr.decode(errors='replace').strip()}")
        return done.stdout.decode().strip()

    def populate(self):
        """One image from busybox, one running container, one created container, one volume."""
        rootfs = os.path.join(self.root, "rootfs")
        os.makedirs(os.path.join(rootfs, "bin"))
        shutil.copy(BUSYBOX, os.path.join(rootfs, "bin", "busybox"))
        for applet in ("sh", "sleep", "true", "cat", "ls"):
            os.symlink("busybox", os.path.join(rootfs, "bin", applet))
        tar = subprocess.run(["tar", "-C", rootfs, "-c", "."], capture_output=True, check=True,
                             timeout=60).stdout
        self.cli("import", "-", IMAGE, stdin=tar)
        self.cli("run", "-d", "--network", "none", "--name", RUNNING, IMAGE, "/bin/sleep", "3600")
        self.cli("create", "--network", "none", "--name", CREATED, IMAGE, "/bin/true")
        self.cli("volume", "create", VOLUME)

    def api_version(self):
        return json.loads(request(self.socket, "GET", "/version").body)["ApiVersion"]

    def log_mark(self):
        return os.path.getsize(self.log_path)

    def calls_since(self, mark):
        """The API calls the daemon received since log_mark(), as "METHOD target" (its debug log)."""
        with open(self.log_path, "rb") as f:
            f.seek(mark)
            text = f.read().decode(errors="replace")
        return re.findall(r'msg="Calling ([^"]*)"', text)

    def open_connections(self):
        """Connections the daemon holds open on its socket right now."""
        with open("/proc/net/unix") as f:
            return sum(1 for line in f if line.split()[5:6] == ["03"] and line.split()[-1] == self.socket)

    def state(self):
        """Containers (name, state, exec sessions), volumes and images as the daemon reports them."""
        def get(target):
            return json.loads(request(self.socket, "GET", target).body)
        containers = sorted(
            (c["Names"][0], c["State"], tuple(get(f"/containers/{c['Id']}/json")["ExecIDs"] or ()))
            for c in get("/containers/json?all=1"))
        volumes = sorted(v["Name"] for v in get("/volumes")["Volumes"] or [])
        images = sorted(i["Id"] for i in get("/images/json?all=1"))
        return {"containers": containers, "volumes": volumes, "images": images}

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self._remove_containers()
                self._end(self.proc.pid, lambda: self.proc.poll() is not None, 20)
            self.proc.wait(timeout=5)
        # Should dockerd have died without stopping them: containerd, shims, container processes.
        for pid in self._processes_in_root() + cgroup_processes():
            self._end(pid, lambda: not os.path.exists(f"/proc/{pid}"), 5)
        shutil.rmtree(self.root, ignore_errors=True)
        self._remove_cgroups()

    def _remove_containers(self):
        try:
            ids = self.cli("ps", "-aq", seconds=15).split()
            if ids:
                self.cli("rm", "-f", *ids, seconds=30)
        except (Unavailable, subprocess.TimeoutExpired):
            pass  # dockerd's own shutdown stops them

    @staticmethod
    def _end(pid, gone, seconds):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                return
            try:
                wait_until(f"process {pid}", gone, seconds)
                return
            except TimeoutError:
                pass

    def _processes_in_root(self):
        pids = []
        for entry in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(entry, "rb") as f:
                    if self.root.encode() in f.read():
                        pids.append(int(entry.split("/")[2]))
            except OSError:
                pass
        return [p for p in pids if p != os.getpid()]

    @staticmethod
    def _remove_cgroups():
        for top in host_cgroups():  # cgroup directories go with rmdir, deepest first
            for here, _, _ in sorted(os.walk(top), key=lambda w: len(w[0]), reverse=True):
                try:
                    os.rmdir(here)
                except OSError:
                    pass


class Sockward:
    def __init__(self, binary, docker_socket, root):
        self.binary = binary
        self.docker_socket = docker_socket
        self.socket = os.path.join(root, "sockward", "sockward.sock")
        self.stdout_path = os.path.join(root, "sockward.out")
        self.stderr_path = os.path.join(root, "sockward.err")
        self.proc = None

    def start(self, seconds=15):
        env = dict(os.environ, DOCKER_SOCKET=self.docker_socket, BRIDGE_SOCKET=self.socket,
                   BRIDGE_SOCKET_GROUP="root")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([self.binary], env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        wait_until("sockward's listening line", self._listening, seconds)

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"sockward exited with status {self.proc.returncode}: "
                               f"{log_tail(self.stderr_path)}")
        with open(self.stdout_path, "rb") as f:
            return b"[sockward] listening on " in f.read() and os.path.exists(self.socket)

    def stderr_lines(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read().splitlines()

    def stop(self):
        """SIGTERM, then the exit status (None when it had to be killed)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
                return None
        return self.proc.returncode


class Setting:
    """What the tests see: the daemon, sockward, and the daemon's API version."""

    def __init__(self, daemon, proxy):
        self.daemon = daemon
        self.proxy = proxy
        self.version = daemon.api_version()
        self.running_id = json.loads(
            request(daemon.socket, "GET", f"/containers/{RUNNING}/json").body)["Id"]


def make_root():
    return tempfile.mkdtemp(prefix="sockward-docker-")


def _interrupt(signum, _frame):
    # KeyboardInterrupt, unlike SystemExit, is not swallowed by a running test case.
    raise KeyboardInterrupt(signal.Signals(signum).name)


def run_bounded(body, seconds):
    """body()'s result, or 1 when SIGTERM or the end of `seconds` stopped it first. body calls
    bound_over() where its clean-up starts, which has bounds of its own."""
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGALRM, _interrupt)
    signal.alarm(seconds)
    try:
        return body()
    except KeyboardInterrupt as e:
        print(f"stopped by {e or 'SIGINT'} (the run's bound is {seconds} s)", flush=True)
        return 1


def bound_over():
    signal.alarm(0)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
