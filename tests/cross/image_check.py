"""The image's archive unpacked into a directory, and its binary run there under the emulator with
the image's own loader and libraries (the emulator's -L root), in front of a stand-in daemon; its
health check run the same way, while the service runs and once it has gone."""
import json
import os
import select
import signal
import socket
import subprocess
import tarfile
import time

STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package", "checks",
                        "fake_daemon.py")
WAIT_SECONDS = 60  # an emulated start on a busy machine


class Failed(Exception):
    pass


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def unpack(archive, into):
    """Unpacks the image's layers into into/root, its configuration into into/config.json; the root."""
    root = os.path.join(into, "root")
    os.makedirs(root)
    with tarfile.open(archive) as outer:
        manifest = json.load(outer.extractfile("manifest.json"))[0]
        for layer in manifest["Layers"]:
            with tarfile.open(fileobj=outer.extractfile(layer)) as files:
                files.extractall(root)
        with open(os.path.join(into, "config.json"), "wb") as f:
            f.write(outer.extractfile(manifest["Config"]).read())
    return root


def wait_for(what, predicate, deadline):
    while not predicate():
        if time.monotonic() > deadline:
            raise Failed(f"no {what} within {WAIT_SECONDS} s")
        time.sleep(0.05)


def next_line(stream, deadline):
    line = b""
    while not line.endswith(b"\n"):
        if not select.select([stream], [], [], max(0, deadline - time.monotonic()))[0]:
            raise Failed(f"no whole line within {WAIT_SECONDS} s: {line!r}")
        byte = os.read(stream.fileno(), 1)  # unbuffered: select sees what is not read yet
        if not byte:
            raise Failed(f"the output ended: {line!r}")
        line += byte
    return line.decode().rstrip("\n")


def files_from_outside(pid, root, emulator):
    """The files the process has mapped that are neither in root nor the emulator itself."""
    with open(f"/proc/{pid}/maps") as maps:
        mapped = {fields[5] for fields in (line.rstrip("\n").split(maxsplit=5) for line in maps) if len(fields) == 6}
    own = os.path.realpath(emulator)
    return sorted(path for path in mapped if path.startswith("/") and not path.startswith("/memfd:")
                  and not path.startswith(root + "/") and os.path.realpath(path) != own)


def ask(bridge, deadline):
    with socket.socket(socket.AF_UNIX) as client:
        client.settimeout(max(1, deadline - time.monotonic()))
        client.connect(bridge)
        client.sendall(b"GET /v1.41/info HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := client.recv(65536):
            answer += chunk
    return answer.decode(errors="replace")


def health_check(root, config, env, emulator):
    """The image's health check run once: its exit status and its line."""
    check = config["Healthcheck"]["Test"]
    if check[0] != "CMD":
        raise Failed(f"the health check is not in exec form: {check}")
    done = subprocess.run([emulator, "-L", root, root + check[1], *check[2:]], env=env, capture_output=True,
                          text=True, timeout=WAIT_SECONDS)
    return done.returncode, done.stdout.strip()


def answers_a_request(into, emulator):
    """Runs the unpacked image's entry point with its environment, the daemon's and the service's
    sockets moved into `into`, and its health check beside it; says what they answered, or Failed."""
    root = os.path.realpath(os.path.join(into, "root"))
    with open(os.path.join(into, "config.json")) as f:
        config = json.load(f)["config"]
    env = dict(entry.split("=", 1) for entry in config["Env"])
    env.update(DOCKER_SOCKET=os.path.join(into, "docker.sock"), BRIDGE_SOCKET=os.path.join(into, "bridge.sock"))
    deadline = time.monotonic() + WAIT_SECONDS
    daemon = subprocess.Popen(["/usr/bin/python3", "-B", STAND_IN, env["DOCKER_SOCKET"]])
    service = None
    try:
        wait_for("stand-in daemon", lambda: os.path.exists(env["DOCKER_SOCKET"]), deadline)
        service = subprocess.Popen([emulator, "-L", root, root + config["Entrypoint"][0]], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = next_line(service.stdout, deadline)
        if not line.startswith("[sockward] listening on "):
            raise Failed(f"started with: {line}")
        outside = files_from_outside(service.pid, root, emulator)
        if outside:
            raise Failed("files mapped from outside the image: " + ", ".join(outside))
        answer = ask(env["BRIDGE_SOCKET"], deadline)
        if not answer.startswith("HTTP/1.1 200 ") or '"target": "/v1.41/info"' not in answer:
            raise Failed(f"answered:\n{answer}")
        serving = health_check(root, config, env, emulator)
        if serving[0] != 0:
            raise Failed(f"the health check, the service serving: {serving}")
        service.send_signal(signal.SIGTERM)
        status = service.wait(timeout=WAIT_SECONDS)
        if status != 0:
            raise Failed(f"exit status {status} after SIGTERM")
        gone = health_check(root, config, env, emulator)
        if gone[0] != 1:
            raise Failed(f"the health check, the service gone: {gone}")
        return ("GET /v1.41/info answered 200 from the stand-in daemon, exit status 0 after SIGTERM; "
                f"health check 0 while serving ({serving[1]}), 1 once gone ({gone[1]})")
    finally:
        for process in (service, daemon):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
