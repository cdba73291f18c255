"""Builds sockward's container image from a release build of its own, loads it into a throwaway
Docker daemon, runs it as a client's sidecar and tests it there.

usage: main.py <source tree> <directory for the build and the image>
Exit status 77 (skipped) with one line saying why where that cannot be done; 1 also when the host
is not as it was before the daemon was started.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docker"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host_check"))
import fixture  # noqa: E402  (the Docker tests' throwaway daemon)
import host_state  # noqa: E402
import test_image  # noqa: E402
from sidecar import TAG, Sidecar, shared_directory  # noqa: E402

SKIPPED = 77
BUILD_JOBS = "2"
BUILD_SECONDS = 540  # the whole build; with RUN_SECONDS well inside the test's time-out
RUN_SECONDS = 420
TESTS = ["test_image.Calls", "test_image.Confinement", "test_image.NamedVolume", "test_image.Health",
         "test_image.Labels", "test_image.ComposeExample",
         "test_image.Stopping"]  # Stopping stops the container the others use


def main(argv):
    why = fixture.missing_prerequisite()
    if why:
        return skip(why)
    source, out = argv
    archive = build(source, out)
    if archive is None:
        return 1
    rebuild = lambda path: image_command(source, os.path.join(out, "release"), path)  # noqa: E731
    return host_state.checked(lambda: fixture.run_bounded(lambda: run(archive, rebuild), RUN_SECONDS))


def skip(why):
    print(f"SKIPPED: container image: {why}", flush=True)
    return SKIPPED


def image_command(source, release, archive):
    """scripts/build-image as `make image` runs it, on the release build's programs."""
    return [os.path.join(source, "scripts", "build-image"), os.path.join(release, "sockward"),
            os.path.join(release, "sockward-healthcheck"), archive]


def build(source, out):
    """The image's archive, made as `make image` makes it, or None after saying why there is none."""
    release = os.path.join(out, "release")
    archive = os.path.join(out, "sockward-image.tar")
    log = os.path.join(out, "build.log")
    steps = [["cmake", "-S", source, "-B", release, "-DCMAKE_BUILD_TYPE=Release"],
             ["cmake", "--build", release, "--target", "sockward", "sockward-healthcheck", "-j", BUILD_JOBS],
             image_command(source, release, archive)]
    os.makedirs(out, exist_ok=True)
    deadline = time.monotonic() + BUILD_SECONDS
    with open(log, "wb") as f:
        for step in steps:
            if not run_step(step, f, deadline):
                print(f"building the image failed: {fixture.log_tail(log, 30)}", flush=True)
                return None
    print(fixture.log_tail(log, 1), flush=True)
    return archive


def run_step(argv, log, deadline):
    """Whether the step succeeded before the deadline; its compilers go with it when it does not."""
    step = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        return step.wait(timeout=max(0, deadline - time.monotonic())) == 0
    except subprocess.TimeoutExpired:
        log.write(f"{argv[0]}: stopped, the build's {BUILD_SECONDS} s are over\n".encode())
        log.flush()
        return False
    finally:
        if step.poll() is None:
            os.killpg(step.pid, signal.SIGKILL)  # the step's own process group
            step.wait()


def run(archive, rebuild):
    daemon = fixture.DockerDaemon(tempfile.mkdtemp(prefix="sockward-image-"))
    sidecar = image_id = None
    try:
        try:
            daemon.start()
        except fixture.Unavailable as e:
            return skip(f"no throwaway Docker daemon: {e}")
        with open(archive, "rb") as f:
            daemon.cli("load", stdin=f.read())
        image_id = daemon.cli("image", "inspect", "--format", "{{.Id}}", TAG)
        shared = shared_directory(daemon, "shared")
        sidecar = Sidecar(daemon, shared, shared)
        sidecar.start()
        test_image.current = test_image.Setting(daemon, sidecar, archive, rebuild)
        suite = unittest.TestLoader().loadTestsFromNames(TESTS)
        return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1
    except (fixture.Unavailable, RuntimeError, TimeoutError) as e:
        print(f"running the image failed: {e}", flush=True)
        return 1
    finally:
        fixture.bound_over()
        if sidecar is not None:
            sidecar.remove()
        if image_id is not None:
            try:
                daemon.cli("rmi", "--force", image_id, seconds=30)
            except fixture.Unavailable:
                pass  # goes with the daemon's data directory
        daemon.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
