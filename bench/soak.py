#!/usr/bin/env python3
"""Memory over many connections: starts the release build of sockward beside a minimal daemon,
serves CONNECTIONS client connections (each with a relayed request, a refused one and a pipelined
pair), and prints the service's resident memory and open descriptors as it goes.

    make build && python3 bench/soak.py [CONNECTIONS] [PARALLEL]

The numbers are for reading, not for asserting: a flat RSS column is the result to look for.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "release", "sockward")

DAEMON_ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nApi-Version: 1.41\r\n"
                 b"Content-Length: 27\r\n\r\n{\"Containers\":3,\"Images\":2}")
REQUESTS = (b"GET /v1.41/info HTTP/1.1\r\nHost: x\r\n\r\n"
            b"POST /containers/create HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"
            b"GET /info HTTP/1.1\r\nConnection: close\r\n\r\n")
RESPONSES = 3


def daemon(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1024)

    def answer(conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(4096)
                if not more:
                    return
                data += more
            conn.sendall(DAEMON_ANSWER)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


def client(path, count):
    for _ in range(count):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(path)
            s.sendall(REQUESTS)
            data = b""
            while True:
                more = s.recv(65536)
                if not more:
                    break
                data += more
            if data.count(b"HTTP/1.1 ") != RESPONSES:
                raise SystemExit("unexpected answer: %r" % data[:200])


def usage(pid):
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds


def main():
    connections = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    tmp = tempfile.mkdtemp(prefix="sockward-soak-")
    docker = os.path.join(tmp, "docker.sock")
    bridge = os.path.join(tmp, "bridge.sock")
    threading.Thread(target=daemon, args=(docker,), daemon=True).start()
    while not os.path.exists(docker):
        time.sleep(0.01)
    env = dict(os.environ, DOCKER_SOCKET=docker, BRIDGE_SOCKET=bridge, BRIDGE_SOCKET_GROUP="root")
    service = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    service.stdout.readline()
    try:
        steps = 10
        per_step = connections // steps
        print("%12s %10s %6s %10s" % ("connections", "rss_kib", "fds", "conn/s"))
        rss, fds = usage(service.pid)
        print("%12d %10d %6d %10s" % (0, rss, fds, "-"))
        done = 0
        for _ in range(steps):
            start = time.monotonic()
            workers = [threading.Thread(target=client, args=(bridge, per_step // parallel)) for _ in range(parallel)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            done += per_step // parallel * parallel
            rate = per_step / (time.monotonic() - start)
            rss, fds = usage(service.pid)
            print("%12d %10d %6d %10.0f" % (done, rss, fds, rate), flush=True)
    finally:
        service.terminate()
        service.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
