"""Builds the Debian package, checks it with lintian, installs it on this machine, runs the
installed service as its unit would in front of a throwaway Docker daemon, then removes it all.

usage: main.py <source tree> <directory for the package>
Exit status 77 (skipped) with one line saying why where that cannot be done.
"""
import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docker"))
import fixture  # noqa: E402  (the Docker tests' throwaway daemon)
import test_package  # noqa: E402
from installation import Installation  # noqa: E402
from unit_file import read_unit  # noqa: E402
from unit_process import UnitProcess  # noqa: E402

SKIPPED = 77
RUN_SECONDS = 480  # well inside the test's time-out, so that the clean-up below still runs
UNIT = "/lib/systemd/system/sockward.service"
DEFAULTS = "/etc/default/sockward"
BUILD_JOBS = "2"


def skip(why):
    print(f"SKIPPED: package check: {why}", flush=True)
    return SKIPPED


def main(argv):
    why = fixture.missing_prerequisite()
    if why:
        return skip(why)
    return fixture.run_bounded(lambda: run(*argv), RUN_SECONDS)


def build(source, out):
    """The path of the package, or None after saying why there is none."""
    out = os.path.abspath(out)
    log = out + ".log"  # beside the directory, which build-deb makes afresh
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(log, "wb") as f:
        done = subprocess.run([os.path.join(source, "scripts", "build-deb"), out, BUILD_JOBS],
                              stdout=f, stderr=subprocess.STDOUT, timeout=400)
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


def run(source, out):
    deb = build(source, out)
    if deb is None:
        return 1
    passed = lint(out)
    installed = Installation(deb)
    daemon = service = None
    try:
        if not installed.install():
            return skip("sockward is installed on this machine, and the check would replace it")
        daemon = fixture.DockerDaemon(fixture.make_root())
        os.chmod(daemon.root, 0o711)  # the service's user reaches the daemon's socket inside
        try:
            daemon.start()
        except fixture.Unavailable as e:
            return skip(f"no throwaway Docker daemon: {e}")
        with open(DEFAULTS, "a") as f:  # the one setting that differs from the unit's defaults
            f.write(f"DOCKER_SOCKET={daemon.socket}\n")
        unit = read_unit(UNIT)
        service = UnitProcess(unit, daemon.root)
        service.start()
        service.wait_listening()
        test_package.current = test_package.Setting(unit, daemon, service)
        names = ["test_package.Installed", "test_package.Running", "test_package.Stopped"]
        suite = unittest.TestLoader().loadTestsFromNames(names)
        passed = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() and passed
        return 0 if passed else 1
    finally:
        fixture.bound_over()
        if service is not None:
            service.cleanup()
        if daemon is not None:
            daemon.stop()
        installed.remove()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
