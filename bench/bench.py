#!/usr/bin/python3
"""End-to-end benchmark: runs the same loads against the benchmark's own daemon directly, against a
baseline build of sockward (if given) and against the new build, and prints one markdown table.

    bench.py --tools build/bench --new build/release/sockward [--baseline PATH] [--verbose]

The service is pinned to one core and the load generator and daemon to another when there are two
(directly, the daemon takes the service's core). The figures are for reading: nothing here fails
on a slow result, only on a load that got wrong answers or a process that would not start.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import harness

KIB_PER_MIB = 1024.0


def strace_counts(tools, load_core, setup, out_path):
    """A shorter keep-alive run under `strace -c -f`: (system calls per request, breakdown text)."""
    if not shutil.which("strace"):
        return None, "strace not installed"
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(setup.pid), "-o", out_path],
                              stderr=subprocess.PIPE, text=True)
    # strace says "Process N attached" for each thread; the load starts once it has.
    tracer.stderr.readline()
    time.sleep(0.3)
    figures, _, status = harness.run_load(tools, load_core, "keepalive", setup, seconds=2)
    tracer.send_signal(signal.SIGINT)
    tracer.communicate(timeout=30)
    with open(out_path) as f:
        text = f.read()
    # Rows read "% time, seconds, usecs/call, calls, [errors,] name"; the total row is left out.
    calls = sum(int(fields[3]) for fields in (line.split() for line in text.splitlines())
                if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total")
    if status != 0 or not calls or not figures.get("requests"):
        return None, text
    return calls / figures["requests"], text


def measure(tools, binary, label, cores, out_dir, verbose):
    service_core, load_core = cores
    setup = harness.Setup(tools, binary, service_core, load_core)
    row = {}
    try:
        def load(name, workload, **options):
            figures, output, status = harness.run_load(tools, load_core, workload, setup, **options)
            if verbose:
                sys.stderr.write("[%s] %s %s\n%s" % (label, workload, options, output))
            if status != 0 or not setup.alive():
                raise SystemExit("%s: workload %s failed (exit %d)" % (label, workload, status))
            for key, value in figures.items():
                row[name + "." + key] = value

        time.sleep(0.2)
        row["rss_start_kib"] = harness.status_kib(setup.pid, "VmRSS")
        load("a", "keepalive", seconds=5)
        load("b", "keepalive", seconds=5, chunked=1)
        per_request, breakdown = strace_counts(tools, load_core, setup, os.path.join(out_dir, "strace-%s.txt" % label))
        row["a.syscalls_per_request"] = per_request
        if verbose:
            sys.stderr.write("[%s] strace -c -f during keep-alive load:\n%s\n" % (label, breakdown))
        load("c", "bigbody", times=2)
        load("d", "streams", count=500, seconds=5)
        load("e", "idle", count=10000)
        load("f", "latency", count=5000)
        load("g", "slowhead")
        load("h", "refused", count=50, status=403 if binary else 404)
        time.sleep(1)
        row["rss_end_kib"] = harness.status_kib(setup.pid, "VmRSS")
    finally:
        setup.stop()
    return row


# (label, key in a row, scale, decimals)
ROWS = [
    ("a) requests/s, 64 keep-alive clients", "a.requests_per_s", 1, 0),
    ("a) CPU s per 1,000 requests", "a.cpu_s_per_1000", 1, 3),
    ("a) system calls per request (strace -c -f)", "a.syscalls_per_request", 1, 1),
    ("b) requests/s, chunked answers", "b.requests_per_s", 1, 0),
    ("b) CPU s per 1,000 requests, chunked", "b.cpu_s_per_1000", 1, 3),
    ("c) 256 MiB body, MiB/s", "c.mib_per_s", 1, 0),
    ("c) CPU s per GiB", "c.cpu_s_per_gib", 1, 2),
    ("d) 500 streams: MiB relayed in 5 s", "d.mib", 1, 1),
    ("d) CPU ms per MiB relayed", "d.cpu_ms_per_mib", 1, 1),
    ("d) resident KiB per stream", "d.rss_per_stream_kib", 1, 1),
    ("e) resident KiB per idle connection (10,000)", "e.rss_per_conn_kib", 1, 2),
    ("f) median latency, one client, µs", "f.latency_median_us", 1, 0),
    ("g) CPU s, 64 KiB head one byte per read", "g.cpu_s", 1, 2),
    ("h) peak resident MiB, 50 × 16 MiB refused bodies", "h.peak_rss_kib", 1 / KIB_PER_MIB, 1),
    ("resident MiB at rest, after start", "rss_start_kib", 1 / KIB_PER_MIB, 1),
    ("resident MiB at rest, after the loads", "rss_end_kib", 1 / KIB_PER_MIB, 1),
]


def cell(row, key, scale, decimals):
    value = row.get(key) if row else None
    return "-" if value is None else "{:,.{}f}".format(value * scale, decimals)


def table(rows):
    lines = ["| figure | direct | baseline | new | new/baseline |", "|---|---:|---:|---:|---:|"]
    for label, key, scale, decimals in ROWS:
        cells = [cell(rows.get(name), key, scale, decimals) for name in ("direct", "baseline", "new")]
        base, new = (rows.get(name, {}).get(key) for name in ("baseline", "new"))
        ratio = "%.2f" % (new / base) if base and new is not None else "-"
        lines.append("| %s | %s | %s |" % (label, " | ".join(cells), ratio))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="directory holding sockward_fake_daemon and sockward_load")
    parser.add_argument("--new", required=True, help="the sockward binary under test")
    parser.add_argument("--baseline", help="a sockward binary to compare with")
    parser.add_argument("--verbose", action="store_true", help="each workload's output and the strace breakdown")
    args = parser.parse_args()

    cores = harness.cores()
    out_dir = os.path.abspath(args.tools)
    targets = [("direct", None)] + ([("baseline", args.baseline)] if args.baseline else []) + [("new", args.new)]
    rows = {}
    for label, binary in targets:
        started = time.monotonic()
        rows[label] = measure(os.path.abspath(args.tools), binary and os.path.abspath(binary), label, cores,
                              out_dir, args.verbose)
        sys.stderr.write("%s: done in %.0f s\n" % (label, time.monotonic() - started))
    pinning = ("service on core %d, load and daemon on core %d" % cores) if cores[0] is not None else "no pinning"
    print("\nEnd-to-end (%s; system call breakdowns in %s/strace-*.txt)\n" % (pinning, out_dir))
    print(table(rows))


if __name__ == "__main__":
    main()
