"""The installed package, and its service run as the unit runs it (main.py sets `current`)."""
import grp
import os
import pwd
import re
import stat
import subprocess
import unittest

from unit_file import allowed_system_calls

UNIT = "/lib/systemd/system/sockward.service"
SOCKET = "/run/tovin-sockward/sockward.sock"  # the default, inside the unit's runtime directory
SETPRIV = "/usr/bin/setpriv"
CURL = "/usr/bin/curl"
REFUSAL = "{\"error\":\"this Docker API verb is not on tovin-sockward's allowlist\"}\n"


class Setting:
    def __init__(self, unit, daemon, service):
        self.unit = unit
        self.daemon = daemon
        self.service = service


current = None


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


class Installed(unittest.TestCase):
    def test_files(self):
        listed = run("dpkg-query", "-L", "sockward").stdout.split()
        files = {p for p in listed if os.path.isfile(p)}
        self.assertEqual(files, {
            "/usr/sbin/sockward", UNIT, "/usr/lib/sysusers.d/sockward.conf",
            "/usr/share/man/man8/sockward.8.gz", "/etc/default/sockward",
            "/usr/share/doc/sockward/copyright", "/usr/share/doc/sockward/changelog.gz"})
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
        self.assertEqual(shown, {"DOCKER_SOCKET": "/var/run/docker.sock",
                                 "BRIDGE_SOCKET": SOCKET, "BRIDGE_SOCKET_GROUP": "tovin"})

    def test_unit_verifies_clean(self):
        done = run("systemd-analyze", "verify", UNIT)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_unit_exposure_is_in_the_safe_band(self):
        done = run("systemd-analyze", "security", "--offline=true", "--no-pager", UNIT)
        found = re.search(r"Overall exposure level for sockward.service: (\d+\.\d)", done.stdout)
        self.assertIsNotNone(found, done.stdout + done.stderr)
        self.assertLessEqual(float(found.group(1)), 1.0, done.stdout)


def curl(method, target, groups):
    """As the user nobody with the given supplementary groups: (curl's status, body, HTTP status)."""
    who = [f"--groups={groups}"] if groups else ["--clear-groups"]
    done = run(SETPRIV, "--reuid=nobody", "--regid=nogroup", *who, "--", CURL, "-sS",
               "--max-time", "15", "--unix-socket", SOCKET, "-X", method,
               "-w", "\n%{http_code}", "http://localhost" + target)
    body, _, code = done.stdout.rpartition("\n")
    return done.returncode, body, code


class Running(unittest.TestCase):
    def test_listening_socket_belongs_to_the_service_and_the_group(self):
        self.assertEqual(current.service.stdout(),
                         f"[sockward] listening on {SOCKET} (group tovin), proxying an allowlist "
                         f"of read verbs to {current.daemon.socket}\n")
        info = os.stat(SOCKET)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o660)
        self.assertEqual((pwd.getpwuid(info.st_uid).pw_name, grp.getgrgid(info.st_gid).gr_name),
                         ("_sockward", "tovin"))
        self.assertNotIn("WARNING", current.service.stderr())

    def test_group_member_gets_allowed_calls_through_and_others_refused(self):
        cases = [("GET", "/info", "200", '"ID":'),
                 ("GET", "/v1.41/containers/json", "200", "["),
                 ("POST", "/containers/create", "403", REFUSAL.rstrip("\n"))]
        for method, target, status, body in cases:
            with self.subTest(method=method, target=target):
                exit_status, got_body, got_status = curl(method, target, "tovin")
                self.assertEqual((exit_status, got_status), (0, status), got_body)
                self.assertIn(body, got_body)
        self.assertIn("[sockward] rejected: POST /containers/create (not on the allowlist)\n",
                      current.service.stderr())

    def test_others_cannot_connect(self):
        for groups in ["", "docker"]:
            with self.subTest(groups=groups):
                exit_status, _, _ = curl("GET", "/info", groups)
                self.assertEqual(exit_status, 7)  # curl: could not connect (permission denied)


class Stopped(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.status = current.service.stop()

    def test_sigterm_ends_it_with_status_0_within_the_stop_timeout(self):
        self.assertEqual(self.status, 0, current.service.stderr())
        self.assertTrue(current.service.stdout().endswith("[sockward] shutting down...\n"))

    def test_system_calls_are_all_let_through_by_the_unit_filter(self):
        allowed = allowed_system_calls(current.unit["Service"]["SystemCallFilter"])
        self.assertIn("epoll_wait", allowed)  # the filter was read at all
        self.assertEqual(current.service.system_calls() - allowed, set())
