"""sockward's image as a sidecar: the seven calls and a refusal through the shared socket, what
its processes may do, the socket it makes, a fresh volume for that socket, its health check, its
labels, the client of docs/container.md waiting for it, and its stop."""
import filecmp
import json
import os
import re
import signal
import stat
import subprocess
import threading
import time
import unittest

import fixture
from sidecar import SOCKET_DIR, TAG, TOVIN_GID, USER_ID, Sidecar, shared_directory
from test_api import REJECTION_BODY
from unix_http import request

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# What the tests run against: the Setting that main.py makes once the container listens.
current = None

ALLOWED = ["/containers/json", "/containers/{id}/json", "/containers/{id}/stats?stream=false",
           "/info", "/images/json", "/system/df", "/volumes"]
CAPABILITY_SETS = ["CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"]


class Setting:
    """rebuild(path): the command that builds the image's archive again, at path."""

    def __init__(self, daemon, sidecar, archive, rebuild):
        self.daemon = daemon
        self.sidecar = sidecar
        self.socket_gid = os.stat(daemon.socket).st_gid  # the daemon socket's group, added
        self.archive = archive
        self.rebuild = rebuild


class Calls(unittest.TestCase):
    def test_the_seven_calls_reach_the_daemon(self):
        s = current
        for template in ALLOWED:
            target = template.format(id=s.sidecar.id)
            with self.subTest(target=target):
                mark = s.daemon.log_mark()
                answer = request(s.sidecar.socket, "GET", target)
                self.assertEqual(answer.status, 200, answer.body[:200])
                json.loads(answer.body)
                self.assertEqual(s.daemon.calls_since(mark), ["GET " + target])

    def test_a_write_is_refused_before_the_daemon(self):
        s = current
        mark = s.daemon.log_mark()
        answer = request(s.sidecar.socket, "POST", "/containers/create",
                         json.dumps({"Image": "sockward:latest"}).encode())
        self.assertEqual((answer.status, answer.body), (403, REJECTION_BODY))
        self.assertEqual(s.daemon.calls_since(mark), [])


def task_status(pid, task):
    with open(f"/proc/{pid}/task/{task}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def assert_confined(test, pid):
    """Every thread of the process runs as the image's user and groups, the daemon socket's group
    added, without capabilities and without new privileges, on the read-only root."""
    for task in os.listdir(f"/proc/{pid}/task"):
        status = task_status(pid, task)
        with test.subTest(pid=pid, task=task, name=status["Name"]):
            test.assertEqual(status["Uid"].split(), [str(USER_ID)] * 4)
            test.assertEqual(status["Gid"].split(), [str(USER_ID)] * 4)
            test.assertEqual(sorted(int(g) for g in status["Groups"].split()),
                             sorted({USER_ID, TOVIN_GID, current.socket_gid}))
            test.assertEqual({c: int(status[c], 16) for c in CAPABILITY_SETS},
                             dict.fromkeys(CAPABILITY_SETS, 0))
            test.assertEqual(status["NoNewPrivs"], "1")
    with open(f"/proc/{pid}/mountinfo") as f:
        root = next(line.split() for line in f if line.split()[4] == "/")
    test.assertIn("ro", root[5].split(","))


class Confinement(unittest.TestCase):
    # The service's process; the health checks come and go beside it (Health looks at one).
    def test_every_thread_runs_as_the_user_without_capabilities(self):
        s = current
        pid = s.sidecar.state()["Pid"]
        self.assertIn(pid, s.sidecar.processes())
        assert_confined(self, pid)

    def test_socket_belongs_to_tovin_with_mode_0660(self):
        info = os.stat(current.sidecar.socket)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual((oct(stat.S_IMODE(info.st_mode)), info.st_gid), (oct(0o660), TOVIN_GID))


def volume_sidecar(test, name):
    """A sidecar, not started yet, with its socket in a new volume; both removed when the test
    ends. The sidecar and where this host sees the volume."""
    daemon = current.daemon
    daemon.cli("volume", "create", name)
    test.addCleanup(daemon.cli, "volume", "rm", "--force", name)
    mountpoint = json.loads(daemon.cli("volume", "inspect", name))[0]["Mountpoint"]
    sidecar = Sidecar(daemon, name, mountpoint)
    test.addCleanup(sidecar.remove)
    return sidecar, mountpoint


class NamedVolume(unittest.TestCase):
    # A volume the daemon makes takes the owner and mode of the image's socket directory: the
    # service must be able to make its socket there and tovin's members to reach it.
    def test_service_listens_in_a_fresh_volume(self):
        sidecar, mountpoint = volume_sidecar(self, "sockward-shared")
        sidecar.start()
        directory = os.stat(mountpoint)
        self.assertEqual(directory.st_gid, TOVIN_GID)
        self.assertTrue(directory.st_mode & stat.S_IXGRP)
        self.assertEqual(os.stat(sidecar.socket).st_gid, TOVIN_GID)
        self.assertEqual(request(sidecar.socket, "GET", "/info").status, 200)


# The image's check, run every second and declared unhealthy after two failures in a row: the
# failures are seen in seconds instead of the image's 15 or so.
OFTEN = ["--health-interval", "1s", "--health-retries", "2"]
CHECK_NAME = "sockward-health"  # the check's process name, as the kernel cuts it to 15 bytes
# What the service logs for a connection whose client left before its answer: once a frozen service
# runs again, for each check that gave up on it meanwhile.
GAVE_UP = "[sockward] connection error: Broken pipe (os error 32)"


def start_sidecar(test, options=()):
    """A sidecar of its own in a new directory, removed when the test ends."""
    shared = shared_directory(current.daemon, f"health-{time.monotonic_ns()}")
    sidecar = Sidecar(current.daemon, shared, shared, options)
    test.addCleanup(sidecar.remove)
    sidecar.start()
    return sidecar


def process_named(pids, name):
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    return pid
        except OSError:
            pass  # gone meanwhile
    return None


class Health(unittest.TestCase):
    def test_starting_then_healthy_on_the_image_timings(self):
        sidecar = start_sidecar(self)
        self.assertEqual(sidecar.health()["Status"], "starting")
        started = time.monotonic()
        health = sidecar.wait_for_health("healthy", 20)
        print(f"\n  starting -> healthy after {time.monotonic() - started:.1f} s: {health['Log'][-1]}",
              flush=True)
        self.assertEqual(health["Log"][-1]["ExitCode"], 0)
        self.assertEqual(health["Log"][-1]["Output"],
                         f'"{SOCKET_DIR}/sockward.sock" answered the probe with 413 and closed\n')

    def test_unhealthy_when_the_service_cannot_serve(self):
        def freeze(sidecar):
            os.kill(sidecar.state()["Pid"], signal.SIGSTOP)

        def thaw(sidecar):
            os.kill(sidecar.state()["Pid"], signal.SIGCONT)

        def check_while_frozen_is_confined(sidecar):
            # A check waits its 2 s for the frozen service: there is time to look at it.
            service = sidecar.state()["Pid"]
            found = {}

            def a_check():
                found["pid"] = process_named([p for p in sidecar.processes() if p != service], CHECK_NAME)
                return found["pid"]
            fixture.wait_until("a check's process", a_check, 10)
            assert_confined(self, found["pid"])

        cases = [  # name, what breaks the service, the end of the check's line, while broken, mend,
            # the log lines the service may write meanwhile
            ("stopped (SIGSTOP): the connection queued, no worker answers", freeze, " within 2000 ms",
             check_while_frozen_is_confined, thaw, {GAVE_UP}),
            ("its socket removed", lambda sidecar: os.unlink(sidecar.socket),
             ": No such file or directory (os error 2)", None, None, set()),
        ]
        for name, break_service, said, while_broken, mend, lines_meanwhile in cases:
            with self.subTest(name):
                sidecar = start_sidecar(self, OFTEN)
                sidecar.wait_for_health("healthy", 15)
                lines = sidecar.logs()
                break_service(sidecar)
                if while_broken:
                    while_broken(sidecar)
                health = sidecar.wait_for_health("unhealthy", 20)
                print(f"\n  {name}: {health['Status']}: {health['Log'][-1]}", flush=True)
                # The check's own verdict at its own deadline, not Docker's time-out (-1).
                self.assertEqual(health["Log"][-1]["ExitCode"], 1)
                self.assertTrue(health["Log"][-1]["Output"].endswith(said + "\n"))
                if mend:
                    mend(sidecar)
                    sidecar.wait_for_health("healthy", 15)
                written = sidecar.logs()
                self.assertTrue(written.startswith(lines))
                self.assertLessEqual(set(written[len(lines):].splitlines()), lines_meanwhile)

    def test_a_minute_of_checks_writes_no_log_line_and_asks_the_daemon_nothing(self):
        s = current
        sidecar = start_sidecar(self, ["--health-interval", "1s"])
        sidecar.wait_for_health("healthy", 15)
        lines = sidecar.logs()
        mark, since = s.daemon.log_mark(), time.time()
        time.sleep(60)
        calls, until = s.daemon.calls_since(mark), time.time()
        checks = s.daemon.cli("events", "--since", f"{since:.3f}", "--until", f"{until:.3f}",
                              "--filter", f"container={sidecar.id}", "--filter", "event=exec_start",
                              "--format", "{{.Action}}").splitlines()
        health = sidecar.health()
        print(f"\n  {len(checks)} checks in 60 s ({checks[0] if checks else None}); API calls the daemon"
              f" received: {calls}; log lines: {lines.splitlines()}", flush=True)
        self.assertGreaterEqual(len(checks), 30)
        self.assertEqual(calls, [])
        self.assertEqual(sidecar.logs(), lines)
        self.assertEqual((health["Status"], health["FailingStreak"]), ("healthy", 0))
        self.assertEqual({entry["ExitCode"] for entry in health["Log"]}, {0})


def package_field(*args):
    return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE, "debian", "changelog"), *args],
                          capture_output=True, text=True, check=True).stdout.strip()


class Labels(unittest.TestCase):
    def test_inspect_says_what_the_image_is_and_how_it_is_checked(self):
        image = json.loads(current.daemon.cli("image", "inspect", TAG))[0]
        labels = image["Config"]["Labels"]
        print(f"\n  labels: {json.dumps(labels, indent=1)}\n  health check: {image['Config']['Healthcheck']}",
              flush=True)
        with open(os.path.join(SOURCE, "debian", "control")) as f:
            synopsis = re.search(r"^Description: (.+)$", f.read(), re.MULTILINE)[1]
        with open(os.path.join(SOURCE, "debian", "copyright")) as f:
            licence = re.search(r"^Files: \*\n(?:.+\n)*?License: (.+)$", f.read(), re.MULTILINE)[1]
        self.assertEqual(labels, {
            "org.opencontainers.image.title": package_field("-S", "Source"),
            "org.opencontainers.image.description": synopsis,
            "org.opencontainers.image.version": package_field("-S", "Version"),
            "org.opencontainers.image.licenses": licence,
            "org.opencontainers.image.created": image["Created"],
        })
        # The daemon took the check as the image gives it; a daemon older than 25 drops StartInterval.
        second = 1_000_000_000
        check = {k: v for k, v in image["Config"]["Healthcheck"].items() if k != "StartInterval"}
        self.assertEqual(check, {"Test": ["CMD", "/usr/sbin/sockward-healthcheck"], "Interval": 5 * second,
                                 "Timeout": 5 * second, "StartPeriod": 10 * second, "Retries": 3})


    def test_the_same_inputs_make_the_same_archive(self):
        # Built again a moment later: nothing in the image, its labels included, may say when.
        time.sleep(1.1)
        again = current.archive + ".again"
        self.addCleanup(lambda: os.path.exists(again) and os.remove(again))
        subprocess.run(current.rebuild(again), check=True, capture_output=True, timeout=120)
        self.assertTrue(filecmp.cmp(current.archive, again, shallow=False))


def compose_example():
    """The YAML of docs/container.md's Compose example."""
    with open(os.path.join(SOURCE, "docs", "container.md")) as f:
        return re.search(r"```yaml\n(.*?)```", f.read(), re.DOTALL)[1]


class ComposeExample(unittest.TestCase):
    # docs/container.md's example as Compose would run it (Compose is not installed here): the
    # service started, waited for as `condition: service_healthy` waits (until the daemon says
    # healthy), then the client started once, with no restart policy. The client is curl with the
    # example's arguments: this host's, run with the host's /usr from the image's loader, as no
    # registry is reached for the example's curl image.
    def test_the_client_waiting_for_healthy_gets_its_first_answer(self):
        s = current
        example = compose_example()
        client_part = example[example.index("  client:"):]
        self.assertRegex(client_part, r"depends_on:\s*\n\s*sockward:\s*\n\s*condition: service_healthy")
        self.assertNotIn("restart:", example)
        command = json.loads(re.search(r"command: (\[.*\])", client_part)[1])
        sockward, _ = volume_sidecar(self, "sockward-compose")
        sockward.start(wait=False)
        sockward.wait_for_health("healthy", 30)
        self.addCleanup(s.daemon.cli, "rm", "--force", "client")
        mark = s.daemon.log_mark()
        answer = s.daemon.cli("run", "--name", "client", "--network", "none", "--user", "20000",
                              "--group-add", str(TOVIN_GID), "--volume", f"{sockward.shared}:{SOCKET_DIR}:ro",
                              "--volume", "/usr:/usr:ro", "--entrypoint", "/usr/bin/curl", TAG, *command)
        state = json.loads(s.daemon.cli("inspect", "--format", "{{json .State}}", "client"))
        restarts = s.daemon.cli("inspect", "--format", "{{.RestartCount}}", "client")
        self.assertEqual((state["ExitCode"], restarts), (0, "0"))
        self.assertIn("ServerVersion", json.loads(answer))
        self.assertIn("GET /info", s.daemon.calls_since(mark))


class Stopping(unittest.TestCase):
    # Last: stops the container the other tests use. SIGTERM reaches the service as PID 1.
    def test_stop_lets_a_request_finish_then_exits_0(self):
        s = current
        target = f"/containers/{s.sidecar.id}/stats?stream=false"  # a second or so at the daemon
        answers = []
        mark = s.daemon.log_mark()
        asking = threading.Thread(
            target=lambda: answers.append(request(s.sidecar.socket, "GET", target).status))
        asking.start()
        fixture.wait_until("the request at the daemon", lambda: s.daemon.calls_since(mark), 10)
        seconds = s.sidecar.stop()
        asking.join(15)
        self.assertEqual(answers, [200])
        self.assertLess(seconds, 6)
        state = s.sidecar.state()
        self.assertEqual((state["Status"], state["ExitCode"]), ("exited", 0))
