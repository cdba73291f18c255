"""Starting and stopping the processes the end-to-end benchmark and the soak run need: the
benchmark's own daemon (sockward_fake_daemon), the service under test or a peer proxy, and the load
generator (sockward_load), each optionally pinned to a core."""
import grp
import os
import resource
import shutil
import signal
import struct
import subprocess
import tempfile

import peers

# Descriptors a service unit would allow; capped at the hard limit when we may not raise it.
NOFILE = 65536


def raised_nofile():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def raised_nofile_limit():
    """The descriptor limit raised_nofile gives a child process."""
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        raised_nofile()
        return resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, limit)


def cores():
    """(service core, load core) when there are two or more, else (None, None)."""
    available = sorted(os.sched_getaffinity(0))
    return (available[0], available[1]) if len(available) >= 2 else (None, None)


def pinned(command, core):
    return command if core is None else ["taskset", "-c", str(core)] + command


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def service_threads(service_core):
    """The worker threads the service runs where it is pinned: one per processor it may use."""
    return 1 if service_core is not None else len(os.sched_getaffinity(0))


class Setup:
    """A daemon and, unless binary and peer are None, the service (or the peer proxy) in front of it.
    `socket` and `pids` are what the load goes to and whose resources are read: the service, the
    peer's processes, or the daemon itself ("direct"); `pid` is the first of `pids`."""

    def __init__(self, tools, binary, service_core, load_core, count_heap=False, peer=None):
        """count_heap: the service runs with the counting allocator preloaded (heap_blocks).
        peer: a peers.Peer to run in the service's place, on its core."""
        self.dir = tempfile.mkdtemp(prefix="sockward-bench-")
        self.heap_count_file = os.path.join(self.dir, "heap-count")
        self.processes = []
        daemon_socket = os.path.join(self.dir, "docker.sock")
        # Direct, the daemon stands where the service would: on the service's core.
        daemon_core = load_core if binary or peer else service_core
        daemon = self._start(pinned([os.path.join(tools, "sockward_fake_daemon"), daemon_socket], daemon_core),
                             "ready", None)
        self.socket, self.pids = daemon_socket, [daemon.pid]
        if peer:
            self._start_peer(peer, daemon_socket, service_core)
        elif binary:
            bridge = os.path.join(self.dir, "bridge.sock")
            env = dict(os.environ, DOCKER_SOCKET=daemon_socket, BRIDGE_SOCKET=bridge,
                       BRIDGE_SOCKET_GROUP=primary_group())
            if count_heap:
                env.update(LD_PRELOAD=os.path.join(tools, "libsockward_heap_count.so"),
                           SOCKWARD_HEAP_COUNT_FILE=self.heap_count_file)
            service = self._start(pinned([binary], service_core), "[sockward] listening on", env)
            self.socket, self.pids = bridge, [service.pid]

    @property
    def pid(self):
        return self.pids[0]

    def _start_peer(self, peer, daemon_socket, service_core):
        workers = service_threads(service_core)
        listening = os.path.join(self.dir, "peer.sock")
        command = peer.render(self.dir, listening, daemon_socket, workers, raised_nofile_limit())
        with open(os.path.join(self.dir, "peer.stderr"), "w") as stderr:
            process = subprocess.Popen(pinned(command, service_core), stdout=subprocess.DEVNULL, stderr=stderr,
                                       preexec_fn=raised_nofile)
        self.processes.append(process)
        if not peers.wait_listening(listening, process):
            with open(os.path.join(self.dir, "peer.stderr")) as f:
                said = f.read().strip().splitlines()
            self.stop()
            raise SystemExit("%s did not start: %s" % (peer.label, said[-1] if said else "no message"))
        self.socket = listening
        self.pids = peers.process_tree(process.pid, workers) if peer.forks else [process.pid]

    def _start(self, command, ready_line, env):
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   preexec_fn=raised_nofile, text=True)
        self.processes.append(process)
        line = process.stdout.readline()
        if not line.startswith(ready_line):
            self.stop()
            raise SystemExit("%s did not start: %r" % (command[-1], line))
        return process

    def heap_blocks(self):
        """The heap blocks the service has taken since it started (count_heap only)."""
        with open(self.heap_count_file, "rb") as f:
            return struct.unpack("=Q", f.read(8))[0]

    def alive(self):
        return all(p.poll() is None for p in self.processes)

    def stop(self):
        """Stops everything, the service first; returns its exit status (None if it was killed)."""
        statuses = []
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            try:
                statuses.append(process.wait(timeout=10))
            except subprocess.TimeoutExpired:
                process.kill()
                statuses.append(process.wait())
        shutil.rmtree(self.dir, ignore_errors=True)
        return statuses[0] if statuses else None


def primary_group():
    return grp.getgrgid(os.getgid()).gr_name


def run_load(tools, load_core, workload, setup, **options):
    """Runs one workload; returns (figures as a dict, standard output, exit status)."""
    command = [os.path.join(tools, "sockward_load"), workload, "--socket", setup.socket,
               "--pid", ",".join(str(pid) for pid in setup.pids)]
    for name, value in options.items():
        command += ["--" + name.replace("_", "-"), str(value)]
    result = subprocess.run(pinned(command, load_core), stdout=subprocess.PIPE, text=True, preexec_fn=raised_nofile)
    figures = {}
    for line in result.stdout.splitlines():
        name, sep, value = line.partition("=")
        if sep:
            try:
                figures[name] = float(value)
            except ValueError:
                pass
    return figures, result.stdout, result.returncode
