"""The Engine API through sockward, compared with the same requests made straight to the daemon."""
import json
import socket
import time
import unittest

import fixture
from fixture import CREATED, IMAGE, RUNNING, VOLUME
from unix_http import UnixConnection, open_request, request

REJECTION_BODY = b'{"error":"this Docker API verb is not on tovin-sockward\'s allowlist"}\n'

# Fields that change from one call to the next (uptime texts, clocks, goroutine counts).
VOLATILE = {"Status", "SystemTime", "NGoroutines", "NFd", "NEventsListener"}
# Headers that belong to one hop (framing) or to one moment.
PER_HOP = {"date", "content-length", "transfer-encoding", "connection", "keep-alive"}


def fill(template, setting):
    return template.format(v="/v" + setting.version, name=RUNNING, id=setting.running_id,
                           idle=CREATED, image=IMAGE, volume=VOLUME)


def scrub(value):
    if isinstance(value, dict):
        return {k: scrub(v) for k, v in value.items() if k not in VOLATILE}
    if isinstance(value, list):
        return [scrub(v) for v in value]
    return value


def comparable(answer, target):
    """What must agree between the daemon's answer and sockward's relay of it."""
    headers = {k: v for k, v in answer.headers.items() if k not in PER_HOP}
    body = json.loads(answer.body) if answer.body else None
    if "/stats" in target and answer.status == 200:
        body = {"keys": sorted(body), "id": body["id"], "name": body["name"]}  # a fresh sample
    return answer.status, headers, scrub(body)


class AllowedCalls(unittest.TestCase):
    # Every allowlisted call, with and without the version prefix, plus daemon errors.
    TARGETS = [
        "{v}/containers/json?all=1", "/containers/json",
        "{v}/containers/{name}/json", "/containers/{id}/json",
        "{v}/containers/{name}/stats?stream=false", "/containers/{id}/stats?stream=0",
        "{v}/info", "/info",
        "{v}/images/json", "/images/json?all=1",
        "{v}/system/df", "/system/df",
        "{v}/volumes", "/volumes",
        "/v1.24/containers/json",                # an older API version the daemon still serves
        "{v}/containers/no-such-container/json",  # the daemon's 404
        "/v9.99/info",                           # the daemon's 400: version too new
    ]

    def test_answers_as_the_daemon_responses(self):
        s = fixture.current
        for template in self.TARGETS:
            target = fill(template, s)
            with self.subTest(target=target):
                direct = request(s.daemon.socket, "GET", target)
                relayed = request(s.proxy.socket, "GET", target)
                self.assertIn(direct.status, (200, 400, 404))
                self.assertEqual(comparable(relayed, target), comparable(direct, target))

    def test_one_connection_serves_every_call_in_turn(self):
        s = fixture.current
        conn = UnixConnection(s.proxy.socket)
        try:
            conn.connect()
            first = conn.sock
            for template in self.TARGETS:
                with self.subTest(target=template):
                    conn.request("GET", fill(template, s))
                    resp = conn.getresponse()
                    json.loads(resp.read())
                    self.assertIn(resp.status, (200, 400, 404))
                    self.assertIs(conn.sock, first)  # http.client drops a socket the peer closes
        finally:
            conn.close()


    def test_http_1_0_client_gets_the_daemons_json_unframed(self):
        # /info has no length: an HTTP/1.0 client, which knows no chunked coding, gets the bare body
        # ended by the close, as the daemon itself answers it, whatever it said of keep-alive.
        s = fixture.current
        direct = read_until_closed(s.daemon.socket, b"GET /info HTTP/1.0\r\n\r\n")
        _, direct_body = direct.split(b"\r\n\r\n", 1)
        for connection in (b"", b"Connection: keep-alive\r\n"):
            with self.subTest(connection=connection):
                relayed = read_until_closed(s.proxy.socket, b"GET /info HTTP/1.0\r\n" + connection + b"\r\n")
                head, body = relayed.split(b"\r\n\r\n", 1)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                self.assertNotIn(b"transfer-encoding", head.lower())
                self.assertEqual(scrub(json.loads(body)), scrub(json.loads(direct_body)))


class Statistics(unittest.TestCase):
    def test_stream_delivers_each_object_as_the_daemon_sends_it(self):
        # The daemon sends one object about every second; a relay that held bytes back would
        # deliver them late (a read times out) or in bursts (objects arriving together).
        s = fixture.current
        conn, resp = open_request(s.proxy.socket, "GET", fill("{v}/containers/{name}/stats", s),
                                  timeout=5)
        try:
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
            arrivals, samples = [], []
            for _ in range(3):
                line = resp.readline()
                arrivals.append(time.monotonic())
                samples.append(json.loads(line)["read"])
            self.assertEqual(len(set(samples)), 3, samples)
            gaps = [round(b - a, 3) for a, b in zip(arrivals, arrivals[1:])]
            self.assertTrue(all(g >= 0.3 for g in gaps), f"objects arrived in bursts: {gaps}")
        finally:
            conn.close()

    def test_client_leaving_a_stream_ends_the_daemon_connection(self):
        s = fixture.current
        conn, resp = open_request(s.proxy.socket, "GET", fill("/containers/{name}/stats", s),
                                  timeout=5)
        json.loads(resp.readline())
        self.assertGreaterEqual(s.daemon.open_connections(), 1)
        resp.close()
        conn.close()
        fixture.wait_until("the daemon's connection to close",
                           lambda: s.daemon.open_connections() == 0, 10)

    def test_one_shot_ends_with_one_object(self):
        s = fixture.current
        for query in ("stream=false", "stream=0&one-shot=true"):
            with self.subTest(query=query):
                answer = request(s.proxy.socket, "GET",
                                 fill("/containers/{id}/stats?" + query, s), timeout=10)
                self.assertEqual(answer.status, 200)
                # One sample, of the members the daemon gives (which members depends on its release).
                direct = request(s.daemon.socket, "GET", fill("/containers/{id}/stats?" + query, s),
                                 timeout=10)
                self.assertEqual(sorted(json.loads(answer.body)), sorted(json.loads(direct.body)))


class EscapedContainerIds(unittest.TestCase):
    # The allowlist neither decodes escapes nor resolves dot segments in a container id; the
    # daemon does both, then answers a path it had to clean with a redirect (which sockward
    # refuses when followed) and looks anything else up as a container.
    TARGETS = [
        "/containers/..%2F..%2Finfo/json",
        "{v}/containers/x%2F..%2F..%2F..%2Fversion/json",
        "/containers/%2e%2e/json",
        "/containers/{name}%2F..%2F..%2F_ping%23/stats",
        "/containers/{name}%2Flogs/json",
        "/containers/{name}%3Fstdout=1/stats",
    ]

    def test_reach_the_daemon_only_as_redirect_or_lookup(self):
        s = fixture.current
        for template in self.TARGETS:
            target = fill(template, s)
            with self.subTest(target=target):
                mark = s.daemon.log_mark()
                answer = request(s.proxy.socket, "GET", target)
                calls = s.daemon.calls_since(mark)
                if answer.status == 301:  # from the daemon's router, before any handler
                    self.assertEqual(calls, [])
                    followed = request(s.proxy.socket, "GET", answer.headers["location"])
                    self.assertEqual(followed.status, 403)
                else:
                    self.assertEqual(calls, ["GET " + target])
                    self.assertEqual(answer.status, 404)
                    self.assertTrue(json.loads(answer.body)["message"].startswith(
                        "No such container: "), answer.body)


CREATE = json.dumps({"Image": IMAGE, "Cmd": ["/bin/true"]}).encode()
EXEC = json.dumps({"Cmd": ["/bin/true"]}).encode()
NEW_VOLUME = json.dumps({"Name": "made-through-sockward"}).encode()


class RefusedCalls(unittest.TestCase):
    # (method, target, body): writes, other reads, and tricks with paths and methods.
    REFUSED = [
        ("POST", "/containers/create", CREATE),
        ("POST", "{v}/containers/create?name=made-through-sockward", CREATE),
        ("POST", "/containers/{idle}/start", None),
        ("POST", "{v}/containers/{name}/kill", None),
        ("POST", "/containers/{name}/stop", None),
        ("POST", "/containers/{name}/exec", EXEC),
        ("DELETE", "/containers/{idle}?force=1", None),
        ("DELETE", "{v}/containers/{id}?force=1", None),
        ("POST", "/volumes/create", NEW_VOLUME),
        ("DELETE", "/volumes/{volume}", None),
        ("POST", "/build?t=made-through-sockward", b""),
        ("DELETE", "/images/{image}?force=1", None),
        ("GET", "/events", None),
        ("GET", "/_ping", None),
        ("HEAD", "/_ping", None),
        ("GET", "/version", None),
        ("GET", "/containers/{name}/logs?stdout=1", None),
        ("GET", "/containers/{name}/archive?path=/bin", None),
        ("GET", "/containers/{name}/export", None),
        ("GET", "/images/{image}/get", None),
        ("GET", "/images/{image}/json", None),
        ("POST", "/v1.43/../containers/create", CREATE),
        ("GET", "/v1.43/../version", None),
        ("POST", "/containers/json", None),
        ("get", "/info", None),
        ("Get", "{v}/containers/json", None),
        ("HEAD", "/info", None),
        ("GET", "/containers%2Fjson", None),
        ("GET", "{v}%2Finfo", None),
        ("POST", "/containers%2Fcreate", CREATE),
        ("GET", "/info/", None),
        ("GET", "/containers//json", None),
        ("GET", "/containers/{name}/../../version/json", None),
        ("GET", "http://localhost/version", None),
    ]

    def test_refused_and_never_reach_the_daemon(self):
        s = fixture.current
        before = s.daemon.state()
        mark = s.daemon.log_mark()
        logged = len(rejections(s))
        for method, template, body in self.REFUSED:
            target = fill(template, s)
            with self.subTest(method=method, target=target):
                answer = request(s.proxy.socket, method, target, body)
                self.assertEqual(answer.status, 403)
                self.assertEqual(answer.headers.get("content-type"), "application/json")
                self.assertEqual(answer.body, b"" if method == "HEAD" else REJECTION_BODY)
        self.assertEqual(s.daemon.calls_since(mark), [])
        self.assertEqual(s.daemon.state(), before)
        self.assertEqual(len(rejections(s)) - logged, len(self.REFUSED))

    def test_smuggled_requests_never_reach_the_daemon(self):
        # Whole byte streams on one connection; only the leading GET /info may reach the daemon.
        create = (b"POST /containers/create HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(CREATE), CREATE))
        streams = {
            "pipelined": b"GET /info HTTP/1.1\r\nHost: x\r\n\r\n" + create,
            "in a declared body": b"GET /info HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                                  % (len(create), create),
            "in a chunked body": b"GET /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 b"%x\r\n%s\r\n0\r\n\r\n" % (len(create), create),
            "after HTTP/1.0": b"GET /info HTTP/1.0\r\n\r\n" + create,
        }
        s = fixture.current
        before = s.daemon.state()
        for name, data in streams.items():
            with self.subTest(stream=name):
                mark = s.daemon.log_mark()
                reply = exchange(s.proxy.socket, data)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:80])
                self.assertEqual(s.daemon.calls_since(mark), ["GET /info"])
        self.assertEqual(s.daemon.state(), before)


def rejections(setting):
    return [line for line in setting.proxy.stderr_lines() if line.startswith("[sockward] rejected: ")]


def exchange(path, data, seconds=10):
    """Sends data, half-closes, and returns everything read until the peer closes."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(seconds)
        sock.connect(path)
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
        return reply


def read_until_closed(path, data, seconds=10):
    """Sends data and returns everything read until the peer closes; a peer that stays open fails."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(seconds)
        sock.connect(path)
        sock.sendall(data)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
        return reply
