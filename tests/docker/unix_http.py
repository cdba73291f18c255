"""HTTP/1.1 over a Unix socket, one request per connection, every wait bounded."""
import http.client
import socket
from dataclasses import dataclass

SECONDS = 15  # the longest any connect or read may wait


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=SECONDS):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


@dataclass
class Answer:
    status: int
    headers: dict  # lower-case name -> value
    body: bytes


def open_request(path, method, target, body=None, timeout=SECONDS):
    """Sends the request as given (no normalising of method or target); the caller reads."""
    conn = UnixConnection(path, timeout)
    conn.putrequest(method, target, skip_accept_encoding=True)
    if body is not None:
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    return conn, conn.getresponse()


def request(path, method, target, body=None, timeout=SECONDS):
    conn, resp = open_request(path, method, target, body, timeout)
    try:
        data = resp.read()
        return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
    finally:
        conn.close()
