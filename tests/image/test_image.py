"""sockward's image as a sidecar: the seven calls and a refusal through the shared socket, what
its processes may do, the socket it makes, a fresh volume for that socket, and its stop."""
import json
import os
import stat
import threading
import unittest

import fixture
from sidecar import TOVIN_GID, USER_ID, Sidecar
from test_api import REJECTION_BODY
from unix_http import request

# What the tests run against: the Setting that main.py makes once the container listens.
current = None

ALLOWED = ["/containers/json", "/containers/{id}/json", "/containers/{id}/stats?stream=false",
           "/info", "/images/json", "/system/df", "/volumes"]
CAPABILITY_SETS = ["CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"]


class Setting:
    def __init__(self, daemon, sidecar):
        self.daemon = daemon
        self.sidecar = sidecar
        self.socket_gid = os.stat(daemon.socket).st_gid  # the daemon socket's group, added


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


class Confinement(unittest.TestCase):
    def test_every_thread_runs_as_the_user_without_capabilities(self):
        s = current
        pids = s.sidecar.processes()
        self.assertIn(s.sidecar.state()["Pid"], pids)
        for pid in pids:
            for task in os.listdir(f"/proc/{pid}/task"):
                status = task_status(pid, task)
                with self.subTest(pid=pid, task=task, name=status["Name"]):
                    self.assertEqual(status["Uid"].split(), [str(USER_ID)] * 4)
                    self.assertEqual(status["Gid"].split(), [str(USER_ID)] * 4)
                    self.assertEqual(sorted(int(g) for g in status["Groups"].split()),
                                     sorted({USER_ID, TOVIN_GID, s.socket_gid}))
                    self.assertEqual({c: int(status[c], 16) for c in CAPABILITY_SETS},
                                     dict.fromkeys(CAPABILITY_SETS, 0))
                    self.assertEqual(status["NoNewPrivs"], "1")

    def test_socket_belongs_to_tovin_with_mode_0660(self):
        info = os.stat(current.sidecar.socket)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual((oct(stat.S_IMODE(info.st_mode)), info.st_gid), (oct(0o660), TOVIN_GID))


class NamedVolume(unittest.TestCase):
    # A volume the daemon makes takes the owner and mode of the image's socket directory: the
    # service must be able to make its socket there and tovin's members to reach it.
    def test_service_listens_in_a_fresh_volume(self):
        s = current
        name = "sockward-shared"
        s.daemon.cli("volume", "create", name)
        self.addCleanup(s.daemon.cli, "volume", "rm", "--force", name)
        mountpoint = json.loads(s.daemon.cli("volume", "inspect", name))[0]["Mountpoint"]
        sidecar = Sidecar(s.daemon, name, mountpoint)
        self.addCleanup(sidecar.remove)
        sidecar.start()
        directory = os.stat(mountpoint)
        self.assertEqual(directory.st_gid, TOVIN_GID)
        self.assertTrue(directory.st_mode & stat.S_IXGRP)
        self.assertEqual(os.stat(sidecar.socket).st_gid, TOVIN_GID)
        self.assertEqual(request(sidecar.socket, "GET", "/info").status, 200)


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
