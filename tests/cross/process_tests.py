"""The process-level tests, the test program of the native test build, against another
architecture's binary: the harness starts it through the emulator (SOCKWARD_TEST_BINARY and
SOCKWARD_TEST_WRAPPER), so every request, signal and socket of those tests reaches that binary."""
import os
import re
import shutil
import subprocess

TIMEOUT_SECONDS = 1500


class Failed(Exception):
    pass


def run(test_program, binary, emulator, work, log_path):
    """Runs the tests and says how many passed in what time; Failed with the failures otherwise."""
    # Some tests start the service as another user, who must reach the emulator; the build tree
    # may be reachable by its owner only (the harness copies the binary itself for them).
    reachable = os.path.join(work, "emulator")
    os.mkdir(reachable)
    os.chmod(reachable, 0o755)
    runner = shutil.copy(emulator, reachable)
    env = dict(os.environ, SOCKWARD_TEST_BINARY=os.path.abspath(binary),
               SOCKWARD_TEST_WRAPPER=f"{runner} -L /")
    with open(log_path, "w") as log:
        done = subprocess.run([test_program], env=env, stdout=log, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=TIMEOUT_SECONDS)
    with open(log_path) as log:
        output = log.read()
    ran = re.search(r"^\[==========\] (\d+) tests? from .* ran\. \((\d+) ms total\)", output, re.MULTILINE)
    passed = re.search(r"^\[  PASSED  \] (\d+) test", output, re.MULTILINE)
    skipped = re.search(r"^\[  SKIPPED \] (\d+) test", output, re.MULTILINE)
    if done.returncode != 0 or not ran or not passed:
        failures = re.findall(r"^\[  FAILED  \] .*$", output, re.MULTILINE)
        raise Failed(f"status {done.returncode}, log {log_path}:\n  " +
                     "\n  ".join(failures or output.splitlines()[-30:]))
    return (f"{passed[1]} of {ran[1]} tests passed, {skipped[1] if skipped else 0} skipped, "
            f"in {int(ran[2]) / 1000:.0f} s (log: {log_path})")
