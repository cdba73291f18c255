"""Checks what `make deb` and `make image` cross-built for another architecture, on this machine:

- the package: its sockward is an ELF file of the architecture, and lintian finds nothing;
- the process-level tests (the test program of the native test build) pass against the package's
  binary, run under the emulator with the architecture's libraries installed here;
- the image: every ELF file in it is of the architecture, and its own loader and libraries run its
  binary under the emulator far enough to answer a request through a stand-in daemon, and its
  health check, which finds the service serving, then gone.

usage: main.py ARCH OUT TEST_PROGRAM EMULATOR
  OUT: build/ARCH, holding deb/ and image/sockward.tar; EMULATOR: the path of qemu-<cpu>-static.
Prints a line per check and the count of passed and failed ones; exit status 1 when any failed.
"""
import glob
import os
import subprocess
import sys
import tempfile
import time

import image_check
import process_tests

# What `file` says of an ELF file's machine, by Debian architecture.
FILE_MACHINES = {"arm64": "ARM aarch64", "amd64": "x86-64"}


class Failed(Exception):
    pass


def machine_of(path):
    """`file`'s description of one file."""
    return subprocess.run(["file", "-b", path], capture_output=True, text=True, check=True).stdout.strip()


def check_elf_files(paths, machine):
    """Every ELF file among paths is for machine; the number of ELF files."""
    elf = [p for p in paths if image_check.is_elf(p)]
    wrong = [f"{p}: {machine_of(p)}" for p in elf if f", {machine}," not in machine_of(p)]
    if not elf or wrong:
        raise Failed("no ELF file" if not elf else f"not {machine}:\n  " + "\n  ".join(wrong))
    return len(elf)


def check_package(out, arch, into):
    """The package's binary is the architecture's and lintian finds nothing; the package unpacked."""
    debs = glob.glob(os.path.join(out, "deb", f"sockward_*_{arch}.deb"))
    if len(debs) != 1:
        raise Failed(f"not one sockward_*_{arch}.deb in {out}/deb: {debs}")
    subprocess.run(["dpkg-deb", "-x", debs[0], into], check=True)
    binary = os.path.join(into, "usr", "sbin", "sockward")
    check_elf_files([binary], FILE_MACHINES[arch])
    lint = subprocess.run(["lintian", "--fail-on", "error,warning", *glob.glob(os.path.join(out, "deb", "*.changes"))],
                          capture_output=True, text=True, timeout=300)
    if lint.returncode != 0:
        raise Failed(f"lintian: status {lint.returncode}\n{lint.stdout}{lint.stderr}")
    return f"{os.path.basename(debs[0])}: usr/sbin/sockward is {machine_of(binary)}; lintian clean"


def check_image_files(out, arch, into):
    root = image_check.unpack(os.path.join(out, "image", "sockward.tar"), into)
    files = [os.path.join(d, f) for d, _, names in os.walk(root) for f in names
             if not os.path.islink(os.path.join(d, f))]
    return f"{check_elf_files(files, FILE_MACHINES[arch])} ELF files of {len(files)} files, each {FILE_MACHINES[arch]}"


def main(argv):
    arch, out, test_program, emulator = argv
    if arch not in FILE_MACHINES:
        print(f"cross checks: no `file` machine known for {arch}")
        return 1
    passed = failed = 0
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)  # some process-level tests start the service as another user
        package, image = os.path.join(work, "package"), os.path.join(work, "image")
        checks = [
            ("package", lambda: check_package(out, arch, package)),
            ("process-level tests under the emulator", lambda: process_tests.run(
                test_program, os.path.join(package, "usr", "sbin", "sockward"), emulator, work,
                os.path.join(out, "process-tests.log"))),
            ("image files", lambda: check_image_files(out, arch, image)),
            ("image run under the emulator", lambda: image_check.answers_a_request(image, emulator)),
        ]
        for name, check in checks:
            started = time.monotonic()
            try:
                said = check()
                passed += 1
                print(f"PASS {arch} {name} ({time.monotonic() - started:.0f} s): {said}", flush=True)
            except (Failed, image_check.Failed, process_tests.Failed, subprocess.SubprocessError, OSError) as e:
                failed += 1
                print(f"FAIL {arch} {name} ({time.monotonic() - started:.0f} s): {e}", flush=True)
    print(f"{arch}: {passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
