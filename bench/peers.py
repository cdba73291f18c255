"""The benchmark's peers: general-purpose proxies (HAProxy, nginx) configured as the same filter as
sockward, from the templates in bench/peers/, each run as a foreground process of the benchmark's
own, listening on a Unix socket and forwarding to the benchmark's daemon."""
import os
import pwd
import shutil
import socket
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The service's refusal body, byte for byte.
REFUSAL_BODY = b'{"error":"this Docker API verb is not on tovin-sockward\'s allowlist"}\n'
START_SECONDS = 10
# Descriptors a peer keeps out of its connection limit for its own files and sockets.
DESCRIPTORS_KEPT = 1000


class Peer:
    """One peer: its label, the program it needs, its template and its command line."""

    def __init__(self, label, program, template, command, forks):
        """forks: the program serves from worker processes it forks (their figures count too)."""
        self.label, self.program, self.template, self.command = label, program, template, command
        self.forks = forks

    def binary(self):
        return shutil.which(self.program) or shutil.which(self.program, path="/usr/sbin:/sbin")

    def render(self, run_dir, peer_socket, daemon_socket, workers, nofile):
        """Writes the configuration into run_dir for `workers` threads or worker processes and a
        descriptor limit of `nofile`; returns the command line that runs it."""
        with open(os.path.join(HERE, "peers", self.template)) as f:
            text = f.read()
        for name, value in (("RUN_DIR", run_dir), ("PEER_SOCKET", peer_socket),
                            ("DAEMON_SOCKET", daemon_socket), ("WORKERS", str(workers)),
                            ("USER", pwd.getpwuid(os.geteuid()).pw_name), ("NOFILE", str(nofile)),
                            ("MAXCONN", str(max(nofile - DESCRIPTORS_KEPT, 1)))):
            text = text.replace("@%s@" % name, value)
        config = os.path.join(run_dir, self.template[:-len(".in")])
        with open(config, "w") as f:
            f.write(text)
        with open(os.path.join(run_dir, "refusal.json"), "wb") as f:
            f.write(REFUSAL_BODY)
        return self.command(self.binary(), config, run_dir)


PEERS = [
    Peer("HAProxy", "haproxy", "haproxy.cfg.in", lambda binary, config, _: [binary, "-db", "-f", config], forks=False),
    Peer("nginx", "nginx", "nginx.conf.in",
         lambda binary, config, run_dir: [binary, "-c", config, "-p", run_dir + "/",
                                          "-e", os.path.join(run_dir, "error.log"), "-g", "daemon off;"],
         forks=True),
]


def available():
    """The peers whose programs are installed; one line for each one that is not."""
    found = []
    for peer in PEERS:
        if peer.binary():
            found.append(peer)
        else:
            print("SKIPPED: peer %s: %s is not installed (make bench installs it where apt-get can)"
                  % (peer.label, peer.program))
    return found


def wait_listening(path, process):
    """Waits until a connection to path succeeds; False if the process ended or time ran out."""
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(path)
                return True
            except OSError:
                time.sleep(0.02)
    return False


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def process_tree(pid, workers):
    """The process and its children once it has `workers` of them (waits up to START_SECONDS)."""
    deadline = time.monotonic() + START_SECONDS
    while True:
        kids = children(pid)
        if len(kids) >= workers or time.monotonic() > deadline:
            return [pid] + kids
        time.sleep(0.02)
