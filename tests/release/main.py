"""Builds the service and runs its unit and process-level suites in a fresh tree of another Debian
release, made by mmdebstrap from the same Debian archive this machine's apt sources name, with only
that release's packages for the build and the tests. The tree is thrown away afterwards; nothing
is installed on this machine.

usage: main.py RELEASE PACKAGES JOBS
  RELEASE   the other release's code name (trixie)
  PACKAGES  what the build and the tests need there, as one space-separated list
  JOBS      build jobs
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
sys.path.insert(0, os.path.join(HERE, "..", "docker"))
import container  # noqa: E402  (the package suite's reading of this machine's Debian archive)

# The suites that start Docker daemons and containers, or the host check, need what a bare tree has
# not: they run on this machine's release only.
ELSEWHERE = ["docker", "docker_chroot", "host_check", "image", "package"]
SECONDS = 2400


def sources_for(release):
    """This machine's Debian archive entries with its release's name swapped for another's."""
    here = container.codename()
    return [line.replace(f" {here}", f" {release}") for line in container.archive_sources(here)]


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    release, packages, jobs = argv
    if os.geteuid() != 0:
        print(f"release checks: mmdebstrap's tree for {release} needs root")
        return 1
    sources = sources_for(release)
    if not sources:
        print("release checks: no Debian archive in this machine's apt sources")
        return 1
    with tempfile.TemporaryDirectory(prefix="sockward-release-") as work:
        tree = os.path.join(work, "src.tar")
        subprocess.run(["tar", "-C", SOURCE, "--exclude=./.git", "--exclude=./build", "--exclude=./build-*",
                        "-cf", tree, "."], check=True)
        # In the tree, make builds as here (build-test) with what is installed: the list it would install
        # is the one just installed, so it installs nothing.
        script = os.path.join(work, "suites.sh")
        with open(script, "w") as f:
            f.write("set -e\ncd /src\n"
                    f"make --no-print-directory build-test TEST_DEPS='{packages}' JOBS={jobs}\n"
                    "echo \"the suites below run on $(. /etc/os-release && echo \"$PRETTY_NAME\")\"\n"
                    f"cd build/test && ctest --output-on-failure -E '^({'|'.join(ELSEWHERE)})$'\n")
        command = ["mmdebstrap", "--variant=apt", "--format=null", "--include=" + ",".join(packages.split()),
                   "--customize-hook=mkdir \"$1/src\"", f"--customize-hook=tar-in {tree} /src",
                   f"--customize-hook=copy-in {script} /", "--customize-hook=chroot \"$1\" sh /suites.sh",
                   release, "/dev/null", *sources]
        print(f"release checks: a fresh {release} tree from {sources[0]} (not here: {', '.join(ELSEWHERE)})",
              flush=True)
        # In a mount namespace of its own: the mounts mmdebstrap makes in the tree end with it, whatever
        # stops it. Stopped with SIGTERM, on which it cleans up, when it overruns.
        run = subprocess.Popen(["unshare", "--mount", "--propagation", "private", *command])
        try:
            status = run.wait(timeout=SECONDS)
        except subprocess.TimeoutExpired:
            run.terminate()
            run.wait()
            print(f"release checks: {release}: not done within {SECONDS} s")
            return 1
    print(f"release checks: {release}: {'passed' if status == 0 else f'failed (status {status})'}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
