"""The host check: the changes it reports, and what it leaves out. run.sh runs it in a network
namespace of its own, so the sysctls and firewall rules it changes are that namespace's; the cgroup
directories it makes are the host's and removed again."""
import contextlib
import io
import os
import shutil
import socket
import subprocess
import time
import unittest

import host_state
from fixture import CGROUP_PREFIX, PID_NAMESPACE

FORWARDING = "/proc/sys/net/ipv4/ip_forward"
NO_SUCH_PID = 4194305  # above the largest pid_max, so never a process


def write(path, value):
    with open(path, "w") as f:
        f.write(value)


def iptables(*args):
    subprocess.run(["iptables", *args], check=True, capture_output=True, timeout=30)


def some_traffic():
    """A connection over the loopback: packets that the firewall's counters count."""
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        socket.create_connection(server.getsockname()).close()


def checked(run):
    """host_state.checked(run)'s status and the lines it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = host_state.checked(run)
    return status, out.getvalue().splitlines()


class Changes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        if shutil.which("iptables"):
            iptables("-A", "INPUT", "-p", "tcp", "-j", "ACCEPT")  # a rule whose counters move

    def test_a_change_fails_the_run_with_one_line_each(self):
        cases = [("forwarding on", lambda: write(FORWARDING, "1"), lambda: write(FORWARDING, "0"),
                  ["host changed: sysctl gone: net.ipv4.ip_forward = 0",
                   "host changed: sysctl new: net.ipv4.ip_forward = 1",
                   # the kernel turns redirects off with forwarding
                   "host changed: sysctl gone: net.ipv4.conf.all.accept_redirects = 1",
                   "host changed: sysctl new: net.ipv4.conf.all.accept_redirects = 0"])]
        if shutil.which("iptables"):
            rule = ["INPUT", "-p", "udp", "-j", "DROP"]
            cases.append(("a firewall rule", lambda: iptables("-A", *rule),
                          lambda: iptables("-D", *rule),
                          ["host changed: firewall new: iptables-save: -A INPUT -p udp -j DROP"]))
        for name, change, undo, lines in cases:
            with self.subTest(name):
                try:
                    status, printed = checked(lambda: change() or 0)
                finally:
                    undo()
                self.assertEqual(status, 1)
                for line in lines:
                    self.assertIn(line, printed)

    def test_a_run_that_changes_nothing_keeps_its_status(self):
        def run(status):
            some_traffic()
            time.sleep(1.1)  # iptables-save dates its output to the second
            return status
        for status in (0, 1, 77):
            with self.subTest(status=status):
                self.assertEqual(checked(lambda: run(status)), (status, []))

    def test_a_run_that_raises_is_compared_all_the_same(self):
        def run():
            write(FORWARDING, "1")
            raise RuntimeError("the suite broke")
        self.addCleanup(write, FORWARDING, "0")
        out = io.StringIO()
        with self.assertRaisesRegex(RuntimeError, "the suite broke"), contextlib.redirect_stdout(out):
            host_state.checked(run)
        self.assertIn("host changed: sysctl new: net.ipv4.ip_forward = 1", out.getvalue().splitlines())


class CgroupDirectories(unittest.TestCase):
    def test_only_another_running_runs_daemon_parent_is_left_out(self):
        hierarchy = host_state.cgroup_hierarchies()[0]
        here = f"{CGROUP_PREFIX}{PID_NAMESPACE}-"
        cases = [(f"{here}{os.getpid()}", True),                          # this run's: gone at its end
                 (f"{here}1", False),                                     # a run still going: its own check's
                 (f"{here}{NO_SUCH_PID}", True),                          # a run that ended and left it
                 (f"{CGROUP_PREFIX}{PID_NAMESPACE + 1}-{os.getpid()}", False)]  # a run in another chroot's
        for name, reported in cases:
            with self.subTest(name):
                path = os.path.join(hierarchy, name)
                status, printed = checked(lambda: os.mkdir(path) or 0)
                os.rmdir(path)
                expected = [f"host changed: cgroup directory new: {path}"] if reported else []
                self.assertEqual((status, printed), (1 if reported else 0, expected))


if __name__ == "__main__":
    unittest.main(verbosity=2)
