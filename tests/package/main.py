"""Builds the Debian package, checks it with lintian, boots Debian with systemd as PID 1 in a
throwaway container, installs the package there with dpkg -i and checks its units as systemd runs
them (checks/run.py, inside). Then removes everything it started, and fails when the host is not as
it was before (tests/host_check).

usage: main.py <source tree> <directory for the package> <cache directory for the root file system>
Exit status 77 (skipped) with one line saying why where that cannot be done.
"""
import glob
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "docker"))
sys.path.insert(0, os.path.join(HERE, "..", "host_check"))
import fixture  # noqa: E402  (the Docker tests' throwaway daemon)
import container  # noqa: E402
import host_state  # noqa: E402

SKIPPED = 77
RUN_SECONDS = 1680  # well inside the test's time-out, so that the clean-up below still runs
BUILD_JOBS = "2"


def skip(why):
    print(f"SKIPPED: package check: {why}", flush=True)
    return SKIPPED


def main(argv):
    why = fixture.missing_prerequisite()
    if not why and shutil.which("mmdebstrap") is None:
        why = "mmdebstrap is missing (Debian package mmdebstrap)"
    if why:
        return skip(why)
    return host_state.checked(lambda: fixture.run_bounded(lambda: run(*argv), RUN_SECONDS))


def build(source, out):
    """The path of the package, or None after saying why there is none."""
    out = os.path.abspath(out)
    log = out + ".log"  # beside the directory, which build-deb makes afresh
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(log, "wb") as f:
        done = subprocess.run([os.path.join(source, "scripts", "build-deb"), out, BUILD_JOBS],
                              stdout=f, stderr=subprocess.STDOUT, timeout=900)
    debs = glob.glob(os.path.join(out, "sockward_*.deb"))
    if done.returncode != 0 or len(debs) != 1:
        print(f"building the package failed: {fixture.log_tail(log, 30)}", flush=True)
        return None
    print(f"built {debs[0]}", flush=True)
    return debs[0]


def lint(out):
    done = subprocess.run(["lintian", "--fail-on", "error,warning",
                           *glob.glob(os.path.join(out, "*.changes"))],
                          capture_output=True, text=True, timeout=300)
    print(f"lintian: status {done.returncode}{done.stdout}", flush=True)
    return done.returncode == 0


def run(source, out, cache):
    deb = build(source, out)
    if deb is None:
        return 1
    passed = lint(out)
    try:
        tarball = container.root_filesystem(
            cache, container.BASE_PACKAGES + container.package_dependencies(deb))
    except container.Unavailable as e:
        return skip(str(e))
    daemon = fixture.DockerDaemon(fixture.make_root())
    try:
        try:
            daemon.start()
        except fixture.Unavailable as e:
            return skip(f"no throwaway Docker daemon: {e}")
        box = container.SystemdContainer(daemon, tarball)
        box.boot()
        box.copy_in(deb, "/root/sockward.deb")
        # The checks import the Docker tests' fixture: both keep their places below tests/.
        box.exec("mkdir", "-p", "/root/tests/package")
        box.copy_in(os.path.join(HERE, "checks"), "/root/tests/package/checks")
        box.copy_in(os.path.join(HERE, "..", "docker"), "/root/tests/docker")
        status = box.run_visible("python3", "-B", "/root/tests/package/checks/run.py", "/root/sockward.deb",
                                 seconds=900)
        passed = status == 0 and passed
    finally:
        fixture.bound_over()
        daemon.stop()  # the container with it, by its id; then dockerd by its pid
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
