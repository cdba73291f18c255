"""docker exec on the throwaway daemon runs in the container also where the tests run in a chroot,
and not on the file system outside it.

usage: chroot_exec.sh (which makes the chroot)
Exit status 77 (skipped) with one line saying why when no daemon can be run here.
"""
import os
import subprocess
import sys

import fixture
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host_check"))
import host_state  # noqa: E402

SKIPPED = 77
RUN_SECONDS = 120  # well inside the test's time-out, so that the clean-up still runs


def run():
    daemon = fixture.DockerDaemon(fixture.make_root())
    try:
        try:
            daemon.start()
            daemon.populate()
        except fixture.Unavailable as e:
            print(f"SKIPPED: no throwaway Docker daemon: {e}", flush=True)
            return SKIPPED
        env = dict(os.environ, DOCKER_HOST="unix://" + daemon.socket,
                   DOCKER_CONFIG=os.path.join(daemon.root, "cli"))
        done = subprocess.run([fixture.DOCKER_CLI, "exec", fixture.RUNNING, "ls", "/"], env=env,
                              capture_output=True, text=True, timeout=60)
        seen = done.stdout.split()
        print(f"docker exec {fixture.RUNNING} ls /: status {done.returncode}, {seen} {done.stderr}")
        # the busybox image's tree, made by populate(), has no /usr; this machine's has
        return 0 if done.returncode == 0 and "bin" in seen and "usr" not in seen else 1
    finally:
        fixture.bound_over()
        daemon.stop()


def main():
    why = fixture.missing_prerequisite()
    if why:
        print(f"SKIPPED: no throwaway Docker daemon: {why}", flush=True)
        return SKIPPED
    return host_state.checked(lambda: fixture.run_bounded(run, RUN_SECONDS))


if __name__ == "__main__":
    sys.exit(main())
