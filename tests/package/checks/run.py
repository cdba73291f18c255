"""Inside the booted container, as root: installs the package with dpkg -i in front of a fake Docker
daemon, then checks its units as systemd runs them.

usage: run.py <the .deb>
"""
import grp
import json
import os
import pwd
import re
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docker"))
from fixture import wait_until  # noqa: E402  (copied into the container beside these checks)

DEB = None  # set from the command line
HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = "/lib/systemd/system/sockward.service"
SOCKET_UNIT = "/lib/systemd/system/sockward.socket"
SOCKET = "/run/tovin-sockward/sockward.sock"  # the default, and the socket unit's
DOCKER_SOCKET = "/var/run/docker.sock"         # the default
REFUSAL = "{\"error\":\"this Docker API verb is not on tovin-sockward's allowlist\"}"
ALLOWED = ["/containers/json", "/containers/c0ffee/json", "/containers/c0ffee/stats", "/info",
           "/images/json", "/system/df", "/volumes"]
# For these checks only, never shipped: restarts in quick succession are what they do, and a system
# call outside the filter ends the service here (the shipped unit answers EPERM), so none goes unseen.
TEST_DROP_IN = "/etc/systemd/system/sockward.service.d/checks.conf"
TEST_SETTINGS = """[Unit]
StartLimitIntervalSec=0
[Service]
SystemCallErrorNumber=kill
"""
PROBE_UNIT = "/run/systemd/system/sockward-probe.service"
PROBE_OUTPUT = "/run/sockward-probe.json"
PROBE = "/usr/local/lib/sockward-probe.py"


def run(*command, seconds=60, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=seconds, **kwargs)


def show(unit, *properties):
    done = run("systemctl", "show", unit, *(f"--property={p}" for p in properties))
    return dict(line.split("=", 1) for line in done.stdout.splitlines())


def main_pid():
    return int(show("sockward", "MainPID")["MainPID"])


def journal(unit="sockward"):
    return run("journalctl", "--unit", unit, "--output", "cat", "--no-pager").stdout


def wait_for_journal_line(line, seconds=15):
    wait_until(f"journal line {line!r}", lambda: line in journal().splitlines(), seconds)


def curl(method, target, groups):
    """As the user nobody with the given supplementary groups: (curl's status, body, HTTP status)."""
    who = [f"--groups={groups}"] if groups else ["--clear-groups"]
    done = run("setpriv", "--reuid=nobody", "--regid=nogroup", *who, "--", "curl", "-sS",
               "--max-time", "15", "--unix-socket", SOCKET, "-X", method, "-w", "\n%{http_code}",
               "http://localhost" + target)
    body, _, code = done.stdout.rpartition("\n")
    return done.returncode, body, code


def get_info(timeout=15):
    """One request on a connection of its own: the HTTP status, or the failure's text."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(SOCKET)
            s.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
    except OSError as e:
        return f"{type(e).__name__}: {e}"
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 ") or b'"target": "/info"' not in body:
        return f"answer {answer[:80]!r}"
    return 200


def idle_connection():
    """A connection that made one request and stays open: it holds a drain for its full 5 s."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(15)
    s.connect(SOCKET)
    s.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\n\r\n")
    while b'"target": "/info"' not in s.recv(65536):
        pass
    return s


def set_up():
    # The daemon's group belongs to the Docker package, which the container does not have.
    subprocess.run(["systemd-sysusers", "-"], input="g docker -\n", text=True, check=True)
    subprocess.run(["systemd-run", "--unit=fake-docker", "--quiet", "/usr/bin/python3", "-B",
                    os.path.join(HERE, "fake_daemon.py"), DOCKER_SOCKET], check=True)
    wait_until("the fake daemon's socket", lambda: os.path.exists(DOCKER_SOCKET), 15)
    os.makedirs(os.path.dirname(TEST_DROP_IN), exist_ok=True)
    with open(TEST_DROP_IN, "w") as f:
        f.write(TEST_SETTINGS)
    done = run("dpkg", "-i", DEB, seconds=300)
    if done.returncode != 0:
        raise RuntimeError(f"dpkg -i failed: {done.stdout}{done.stderr}")
    wait_until("sockward active", lambda: show("sockward", "ActiveState")["ActiveState"] == "active", 15)


class Installed(unittest.TestCase):
    def test_files(self):
        # Debian 12 ships the units below /lib, Debian 13 below /usr/lib: one directory where /lib is
        # an alias of /usr/lib, as in both.
        def merged(path):
            return "/usr" + path if path.startswith("/lib/") else path
        listed = run("dpkg-query", "-L", "sockward").stdout.split()
        files = {merged(p) for p in listed if os.path.isfile(p)}
        self.assertEqual(files, {merged(p) for p in (
            "/usr/sbin/sockward", UNIT, SOCKET_UNIT, "/usr/lib/sysusers.d/sockward.conf",
            "/usr/share/man/man8/sockward.8.gz", "/etc/default/sockward",
            "/usr/share/doc/sockward/copyright", "/usr/share/doc/sockward/changelog.gz")})
        self.assertEqual(os.stat("/usr/sbin/sockward").st_mode & 0o7777, 0o755)
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "sockward").stdout.split()
        self.assertEqual(conffiles[0::2], ["/etc/default/sockward"])

    def test_declared_user_and_group(self):
        user = pwd.getpwnam("_sockward")
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual((user.pw_dir, user.pw_shell), ("/nonexistent", "/usr/sbin/nologin"))
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "_sockward")
        self.assertLess(grp.getgrnam("tovin").gr_gid, 1000)

    def test_defaults_file_shows_each_setting_with_its_default(self):
        with open("/etc/default/sockward") as f:
            shown = dict(re.findall(r"^#([A-Z_]+)=(.*)$", f.read(), re.M))
        self.assertEqual(shown, {"DOCKER_SOCKET": DOCKER_SOCKET,
                                 "BRIDGE_SOCKET": SOCKET, "BRIDGE_SOCKET_GROUP": "tovin"})

    def test_units_verify_clean_and_are_enabled(self):
        done = run("systemd-analyze", "verify", "--man=no", UNIT, SOCKET_UNIT)  # no man-db here
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        done = run("systemctl", "is-enabled", "sockward.socket", "sockward.service")
        self.assertEqual(done.stdout.split(), ["enabled", "enabled"])

    def test_exposure_is_in_the_safe_band(self):
        for how in (["--offline=true", UNIT], ["sockward.service"]):  # the file, and as it runs
            with self.subTest(how=how[0]):
                done = run("systemd-analyze", "security", "--no-pager", *how)
                found = re.search(r"Overall exposure level for sockward.service: (\d+\.\d)",
                                  done.stdout)
                self.assertIsNotNone(found, done.stdout + done.stderr)
                print(f"\nsystemd-analyze security ({how[0]}): {found.group(1)}", end=" ")
                self.assertLessEqual(float(found.group(1)), 1.0, done.stdout)


class Running(unittest.TestCase):
    def test_both_units_active_and_the_socket_is_systemds(self):
        done = run("systemctl", "is-active", "sockward.socket", "sockward.service")
        self.assertEqual(done.stdout.split(), ["active", "active"])
        info = os.stat(SOCKET)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o660)
        self.assertEqual((info.st_uid, grp.getgrgid(info.st_gid).gr_name), (0, "tovin"))

    def test_group_member_gets_the_seven_calls_and_others_cannot_connect(self):
        cases = [("GET", t, "tovin", (0, "200"), f'"target": "{t}"') for t in ALLOWED]
        cases += [("GET", "/v1.41/info", "tovin", (0, "200"), '"target": "/v1.41/info"'),
                  ("POST", "/containers/create", "tovin", (0, "403"), REFUSAL),
                  ("GET", "/info", "", (7, "000"), None),        # could not connect
                  ("GET", "/info", "docker", (7, "000"), None)]
        for method, target, groups, expected, body in cases:
            with self.subTest(method=method, target=target, groups=groups):
                exit_status, got_body, got_status = curl(method, target, groups)
                self.assertEqual((exit_status, got_status), expected, got_body)
                if body is not None:
                    self.assertIn(body, got_body)

    def test_log_lines_reach_the_journal(self):
        curl("POST", "/containers/create", "tovin")
        wait_for_journal_line(f"[sockward] listening on {SOCKET} (held by systemd), proxying an "
                              f"allowlist of read verbs to {DOCKER_SOCKET}")
        wait_for_journal_line("[sockward] rejected: POST /containers/create (not on the allowlist)")

    def test_process_has_no_capabilities_no_new_privileges_and_a_filter(self):
        with open(f"/proc/{main_pid()}/status") as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines())
        for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(status[field], 16), 0, field)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(status["Seccomp"].strip(), "2")  # a filter

    def test_sandbox_lets_it_write_nothing_and_open_only_unix_sockets(self):
        # The probe in place of the service, where its user can read it (not below /root).
        with open(os.path.join(HERE, "probe.py")) as f, open(PROBE, "w") as probe:
            probe.write(f.read())
        with open(UNIT) as f, open(PROBE_UNIT, "w") as unit:
            unit.write(f.read().replace("Type=notify", "Type=oneshot").replace(
                "ExecStart=/usr/sbin/sockward",
                f"ExecStart=/usr/bin/python3 -B {PROBE}\nStandardOutput=truncate:{PROBE_OUTPUT}"))
        try:
            run("systemctl", "daemon-reload")
            done = run("systemctl", "start", "sockward-probe")
            self.assertEqual(done.returncode, 0, done.stderr + journal("sockward-probe"))
            with open(PROBE_OUTPUT) as f:
                seen = json.load(f)
        finally:
            for path in (PROBE_UNIT, PROBE):
                os.unlink(path)
            run("systemctl", "daemon-reload")
        read_only = {d: "Read-only file system" for d in seen["write"]}
        self.assertEqual(seen["write"], read_only | {"/root": "Permission denied"})  # ProtectHome=
        refused = "Address family not supported by protocol"
        self.assertEqual(seen["socket"], {"AF_UNIX": "done", "AF_INET": refused,
                                          "AF_INET6": refused, "AF_NETLINK": refused,
                                          "AF_PACKET": refused})


class Restarts(unittest.TestCase):
    RESTARTS = 5

    def test_restarts_and_a_reinstall_refuse_no_one(self):
        sent, failed, stop = [0], [], threading.Event()

        def client():
            while not stop.is_set():
                outcome = get_info()
                sent[0] += 1
                if outcome != 200:
                    failed.append(outcome)
                time.sleep(0.005)

        pids = [main_pid()]
        thread = threading.Thread(target=client)
        thread.start()
        try:
            for _ in range(self.RESTARTS):
                time.sleep(0.5)
                # Type=notify: restart returns once the new process has said READY=1.
                done = run("systemctl", "restart", "sockward", seconds=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(show("sockward", "ActiveState")["ActiveState"], "active")
                pids.append(main_pid())
            time.sleep(0.5)
            done = run("dpkg", "-i", DEB, seconds=300)  # the same package again, as an upgrade
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            pids.append(main_pid())
            time.sleep(0.5)
        finally:
            stop.set()
            thread.join()
        print(f"\n{self.RESTARTS} restarts and a reinstall: {sent[0]} requests sent, "
              f"failed: {len(failed)}", end=" ")
        self.assertEqual(len(set(pids)), self.RESTARTS + 2, pids)
        self.assertEqual(failed, [])
        self.assertGreater(sent[0], 100)


class Stopped(unittest.TestCase):
    def test_a_service_that_stops_on_its_own_says_so_and_the_socket_starts_it_again(self):
        held = idle_connection()
        try:
            run("systemctl", "kill", "--kill-who=main", "--signal=SIGTERM", "sockward")
            # Only STOPPING=1 tells systemd of a stop it did not ask for.
            wait_until("deactivating",
                       lambda: show("sockward", "ActiveState")["ActiveState"] == "deactivating", 3)
        finally:
            held.close()
        wait_until("inactive", lambda: show("sockward", "ActiveState")["ActiveState"] == "inactive", 15)
        self.assertEqual(show("sockward", "Result", "ExecMainStatus"),
                         {"Result": "success", "ExecMainStatus": "0"})
        self.assertEqual(get_info(), 200)  # the socket unit starts it for this connection
        self.assertEqual(show("sockward", "ActiveState")["ActiveState"], "active")

    def test_stop_ends_within_the_drain(self):
        wait_until("active", lambda: show("sockward", "ActiveState")["ActiveState"] == "active", 15)
        held = idle_connection()
        started = time.monotonic()
        done = run("systemctl", "stop", "sockward.socket", "sockward.service", seconds=30)
        took = time.monotonic() - started
        held.close()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreater(took, 4.5)  # the idle connection held it for the drain
        self.assertLess(took, 6.5)
        self.assertEqual(show("sockward", "Result", "ExecMainStatus"),
                         {"Result": "success", "ExecMainStatus": "0"})
        self.assertIn("[sockward] shutting down...", journal().splitlines())


def main():
    global DEB
    DEB = sys.argv[1]
    set_up()
    names = ["Installed", "Running", "Restarts", "Stopped"]
    suite = unittest.TestSuite(unittest.TestLoader().loadTestsFromTestCase(getattr(sys.modules[__name__], n))
                               for n in names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        print(journal()[-4000:])
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
