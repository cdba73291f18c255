"""Runs sockward against a throwaway Docker daemon and real clients.

usage: main.py <sockward binary> [unittest arguments]
Exit status 77 (skipped) with one line saying why when no daemon can be run here; 1 also when the
host is not as it was before the run.
"""
import os
import sys
import unittest

import fixture
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host_check"))
import host_state  # noqa: E402

SKIPPED = 77
# The whole run's bound, well inside the test's time-out, so that the clean-up below still runs.
RUN_SECONDS = 300


def skip(why):
    print(f"SKIPPED: no throwaway Docker daemon: {why}", flush=True)
    return SKIPPED


def run_tests(argv):
    loader = unittest.TestLoader()
    names = argv or ["test_api", "test_clients"]
    suite = loader.loadTestsFromNames(names)
    return unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()


def main(argv):
    why = fixture.missing_prerequisite()
    if why:
        return skip(why)
    return host_state.checked(lambda: fixture.run_bounded(lambda: run(argv), RUN_SECONDS))


def run(argv):
    daemon = fixture.DockerDaemon(fixture.make_root())
    proxy = None
    try:
        try:
            daemon.start()
            daemon.populate()
        except fixture.Unavailable as e:
            return skip(e)
        proxy = fixture.Sockward(argv[0], daemon.socket, daemon.root)
        proxy.start()
        fixture.current = fixture.Setting(daemon, proxy)
        passed = run_tests(argv[1:])
        status = proxy.stop()
        if status != 0:
            print(f"sockward ended with status {status} on SIGTERM (expected 0); its last lines: "
                  f"{fixture.log_tail(proxy.stderr_path, 20)}")
            passed = False
        return 0 if passed else 1
    finally:
        fixture.bound_over()
        if proxy is not None:
            proxy.stop()
        daemon.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
