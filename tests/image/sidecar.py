"""A container of sockward's image on the throwaway daemon, run as a client's sidecar: root file
system read-only, no capabilities, no new privileges, the daemon's socket mounted at its default
path and reached through that socket's group, the socket directory shared. Its health check is the
image's own."""
import json
import os
import time

import fixture
from unix_http import request

USER_ID = 10001    # _sockward, the user the image runs as, with a group of the same id
TOVIN_GID = 10002  # tovin, the group the socket is given to
TAG = "sockward:latest"
SOCKET_DIR = "/run/tovin-sockward"
CONFINED = ["--network", "none", "--read-only", "--cap-drop", "ALL",
            "--security-opt", "no-new-privileges"]


def shared_directory(daemon, name):
    """A directory for the socket made by the host, as a bound directory is: the image's user and
    tovin may use it."""
    path = os.path.join(daemon.root, name)
    os.mkdir(path, 0o750)
    os.chown(path, USER_ID, TOVIN_GID)
    return path


class Sidecar:
    """shared: a host directory or a volume's name, bound at SOCKET_DIR; host_dir: where this host
    sees that directory; options: more of docker run's options (the health check's timings)."""

    def __init__(self, daemon, shared, host_dir, options=()):
        self.daemon = daemon
        self.shared = shared
        self.socket = os.path.join(host_dir, "sockward.sock")
        self.options = list(options)
        self.id = None

    def start(self, wait=True):
        """With wait, returns once the service's listening line is there."""
        socket_gid = os.stat(self.daemon.socket).st_gid
        self.id = self.daemon.cli(
            "run", "--detach", *CONFINED, "--group-add", str(socket_gid),
            "--volume", f"{self.daemon.socket}:/var/run/docker.sock",
            "--volume", f"{self.shared}:{SOCKET_DIR}", *self.options, TAG)
        if wait:
            fixture.wait_until("sockward's listening line", self._listening, 20)

    def _listening(self):
        self._still_running()
        return "[sockward] listening on " in self.logs()

    def _still_running(self):
        if not self.state()["Running"]:
            raise RuntimeError(f"the container stopped: {self.state()}: {self.logs()}")

    def state(self):
        return json.loads(self.daemon.cli("inspect", "--format", "{{json .State}}", self.id))

    def health(self):
        """What the daemon says of the health checks: Status, FailingStreak, Log (the last five)."""
        return self.state()["Health"]

    def wait_for_health(self, status, seconds):
        """The health once its status is `status`; RuntimeError should the container stop."""
        def reached():
            self._still_running()
            return self.health()["Status"] == status
        fixture.wait_until(f"health {status}", reached, seconds)
        return self.health()

    def logs(self):
        """What the service wrote, standard output and error interleaved."""
        body = request(self.daemon.socket, "GET", f"/containers/{self.id}/logs?stdout=1&stderr=1").body
        frames, at = [], 0
        while at + 8 <= len(body):  # each frame: stream, 3 zero bytes, 4-byte length, the bytes
            size = int.from_bytes(body[at + 4:at + 8], "big")
            frames.append(body[at + 8:at + 8 + size])
            at += 8 + size
        return b"".join(frames).decode(errors="replace")

    def processes(self):
        """The PIDs in the container's cgroups, as this host numbers them."""
        return fixture.cgroup_processes(f"/{self.id}")

    def stop(self):
        """docker stop (SIGTERM, SIGKILL after 10 s); the seconds it took."""
        start = time.monotonic()
        self.daemon.cli("stop", self.id)
        return time.monotonic() - start

    def remove(self):
        if self.id is not None:
            try:
                self.daemon.cli("rm", "--force", self.id, seconds=30)
            except fixture.Unavailable:
                pass  # the daemon's clean-up removes what is left
