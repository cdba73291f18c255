"""The installed service started as its unit would start it: its user and groups (setpriv), its
umask, its runtime directory and the environment of its defaults file; traced by strace, so that
the system calls it makes can be held against the unit's filter."""
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import time

from unit_file import read_environment_file

SETPRIV = "/usr/bin/setpriv"
STRACE = "/usr/bin/strace"


class UnitProcess:
    def __init__(self, unit, root):
        self.service = unit["Service"]
        self.root = root
        self.trace_path = os.path.join(root, "sockward.trace")
        self.stdout_path = os.path.join(root, "sockward.out")
        self.stderr_path = os.path.join(root, "sockward.err")
        self.runtime_dirs = ["/run/" + d for v in self.service.get("RuntimeDirectory", [])
                             for d in v.split()]
        self.proc = None
        self.pid = None  # sockward's own, below strace
        self.status = None

    def one(self, key):
        return self.service[key][-1]

    def environment(self):
        path = self.one("EnvironmentFile").lstrip("-")
        return read_environment_file(path) if os.path.exists(path) else {}

    def start(self):
        user, group = self.one("User"), self.one("Group")
        groups = " ".join(self.service.get("SupplementaryGroups", [])).split()
        self._make_runtime_dirs(user, group)
        command = [STRACE, "-f", "-qq", "-o", self.trace_path,
                   SETPRIV, f"--reuid={user}", f"--regid={group}", f"--groups={','.join(groups)}",
                   "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs",
                   "--", *self.one("ExecStart").split()]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(command, env=self.environment(), stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, umask=int(self.one("UMask"), 8))

    def _make_runtime_dirs(self, user, group):
        mode = int(self.service.get("RuntimeDirectoryMode", ["0755"])[-1], 8)
        for path in self.runtime_dirs:
            shutil.rmtree(path, ignore_errors=True)
            os.mkdir(path)
            os.chmod(path, mode)
            os.chown(path, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)

    def wait_listening(self, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"sockward exited with status {self.proc.returncode}: "
                                   f"{self.stderr()}")
            if "[sockward] listening on " in self.stdout():
                self.pid = self._child_of(self.proc.pid)
                return
            time.sleep(0.1)
        raise TimeoutError(f"no listening line within {seconds} s: {self.stderr()}")

    @staticmethod
    def _child_of(pid):
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return int(f.read().split()[0])

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM as systemd sends it; the exit status, or None when it had to be killed within
        the unit's stop timeout."""
        if self.proc is None or self.proc.poll() is not None:
            return self.status
        if self.pid is not None:
            os.kill(self.pid, signal.SIGTERM)
        seconds = float(self.one("TimeoutStopSec").rstrip("s"))
        try:
            self.status = self.proc.wait(timeout=seconds)  # strace exits with sockward's status
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        return self.status

    def trace(self):
        with open(self.trace_path, errors="replace") as f:
            return f.read()

    def system_calls(self):
        """The names of the calls made from sockward's own execve on, by all its threads."""
        text = self.trace()
        start = text.find('execve("' + self.one("ExecStart").split()[0])
        if start < 0:
            raise RuntimeError(f"no execve of the service in {self.trace_path}")
        return set(re.findall(r"^\d+ ([a-z0-9_]+)\(", text[start:], re.M))

    def cleanup(self):
        self.stop()
        for path in self.runtime_dirs:  # as systemd does when the service stops
            shutil.rmtree(path, ignore_errors=True)
