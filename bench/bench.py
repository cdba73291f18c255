#!/usr/bin/python3
"""End-to-end benchmark: runs the same loads against the benchmark's own daemon directly, against the
bare relay (the floor for a relay that dials the daemon per request; small loads only), against the
peers (HAProxy and nginx configured as the same filter, bench/peers/, where installed and where they
filter as sockward does), against a baseline build of sockward (if given) and against the new build,
and prints one markdown table; the main figures are also drawn, as SVG charts.

    bench.py --tools build/bench --new build/release/sockward [--baseline PATH] [--verbose]

The service (or a peer) is pinned to one core and the load generator and daemon to another when
there are two (directly, the daemon takes the service's core). The figures are for reading: nothing
here fails on a slow result, only on a load that got wrong answers from the service or a process
that would not start; a peer's failed load leaves its cell empty, with a note under the table.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import charts
import filter_check
import harness
import peers

KIB_PER_MIB = 1024.0
# The floor for any relay that dials the daemon for every request (sockward_bare_relay): the same
# system calls as the service and nothing else. It serves only the small GET loads.
BARE = "bare relay"
BARE_LOADS = ("a", "b", "f")
# The lengths of the two counted runs of heap_loads, and of the run before them.
HEAP_WARM_UP_REQUESTS = 2000
HEAP_RUN_REQUESTS = (20000, 40000)


def strace_counts(tools, load_core, setup, out_path):
    """A shorter keep-alive run under `strace -c -f`: (system calls per request, breakdown text)."""
    if not shutil.which("strace"):
        return None, "strace not installed"
    attach = [option for pid in setup.pids for option in ("-p", str(pid))]
    tracer = subprocess.Popen(["strace", "-c", "-f"] + attach + ["-o", out_path],
                              stderr=subprocess.PIPE, text=True)
    # strace says "Process N attached" for each process and thread; the load starts once it has.
    for _ in setup.pids:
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


def start(tools, cores, what):
    """The setup of one target: what is None (direct), a binary, or a peers.Peer."""
    if isinstance(what, peers.Peer):
        return harness.Setup(tools, None, *cores, peer=what)
    return harness.Setup(tools, what, *cores)


class Runner:
    """Runs workloads on the targets' setups and gathers each target's figures in `rows`; a peer's
    failed loads go to `notes` instead of ending the run."""

    def __init__(self, tools, targets, cores, verbose):
        self.tools, self.targets, self.cores, self.verbose = tools, targets, cores, verbose
        self.rows = {label: {} for label, _ in targets}
        self.notes = []

    def start(self, label):
        return start(self.tools, self.cores, dict(self.targets)[label])

    def is_peer(self, label):
        return isinstance(dict(self.targets)[label], peers.Peer)

    def load(self, label, setup, name, workload, **options):
        """The load's figures, named "<name>.<figure>"; empty when a peer's load failed."""
        figures, output, status = harness.run_load(self.tools, self.cores[1], workload, setup, **options)
        if self.verbose:
            sys.stderr.write("[%s] %s %s\n%s" % (label, workload, options, output))
        if status != 0 or not setup.alive():
            failure = "%s: workload %s failed (%s)" % (
                label, workload, "exit %d" % status if setup.alive() else "the process ended")
            if not self.is_peer(label):
                raise SystemExit(failure)
            if failure not in self.notes:
                self.notes.append(failure)
            return {}
        return {name + "." + key: value for key, value in figures.items()}

    def best_of(self, rounds, setups, name, workload, better, **options):
        """Each target in turn, `rounds` times over; keeps each target's best round by `better`
        (a figure and a sign): other developers' work on the machine only ever slows a round."""
        figure, sign = better
        for _ in range(rounds):
            for label, setup in setups.items():
                if label == BARE and name not in BARE_LOADS:
                    continue
                figures = self.load(label, setup, name, workload, **options)
                if name + "." + figure not in figures:
                    continue
                kept = self.rows[label].get(name + "." + figure)
                if kept is None or sign * figures[name + "." + figure] > sign * kept:
                    self.rows[label].update(figures)

    def timing_loads(self, out_dir):
        """Rates, CPU and latency: all targets started at once (idle ones cost nothing) and their
        loads interleaved, so a change in the machine's other work touches them alike."""
        setups = {}
        try:
            for label, _ in self.targets:
                setups[label] = self.start(label)
            time.sleep(0.2)
            for label, setup in setups.items():
                self.rows[label]["rss_start_kib"] = resident_kib(setup)
            self.best_of(3, setups, "a", "keepalive", ("requests_per_s", 1), seconds=2)
            self.best_of(3, setups, "b", "keepalive", ("requests_per_s", 1), seconds=2, chunked=1)
            for label, setup in setups.items():
                if not setup.alive():
                    continue
                per_request, breakdown = strace_counts(self.tools, self.cores[1], setup,
                                                       os.path.join(out_dir, "strace-%s.txt" % label))
                self.rows[label]["a.syscalls_per_request"] = per_request
                if self.verbose:
                    sys.stderr.write("[%s] strace -c -f during keep-alive load:\n%s\n" % (label, breakdown))
            self.best_of(2, setups, "c", "bigbody", ("mib_per_s", 1), times=1)
            self.best_of(3, setups, "f", "latency", ("latency_median_us", -1), count=2000)
            self.best_of(1, setups, "g", "slowhead", ("cpu_s", -1))
            time.sleep(1)
            for label, setup in setups.items():
                if setup.alive():
                    self.rows[label]["rss_end_kib"] = resident_kib(setup)
        finally:
            for setup in setups.values():
                setup.stop()

    def heap_loads(self):
        """Heap blocks per request of loads a) and b), over 8 keep-alive clients: the service runs with
        the counting allocator preloaded (not timed), the load runs at two lengths after a warm-up, and
        the difference of the counts over the difference of the lengths leaves out what start-up and
        the clients' connections take. Not for the peers: the counter fits one process that allocates
        through malloc."""
        short, long = HEAP_RUN_REQUESTS
        for name, chunked in (("a", 0), ("b", 1)):
            for label, binary in self.targets:
                if binary is None or self.is_peer(label):
                    continue
                setup = harness.Setup(self.tools, binary, *self.cores, count_heap=True)
                try:
                    counts = []
                    for requests in (HEAP_WARM_UP_REQUESTS, short, long):
                        self.load(label, setup, name, "keepalive", requests=requests, clients=8, chunked=chunked)
                        counts.append(setup.heap_blocks())
                    self.rows[label][name + ".heap_blocks_per_request"] = \
                        ((counts[2] - counts[1]) - (counts[1] - counts[0])) / (long - short)
                finally:
                    setup.stop()

    def memory_loads(self):
        """Each on a freshly started target, so what earlier loads left in the heap neither adds
        to the figure nor hides it."""
        for name, workload, options in [("d", "streams", dict(count=500, seconds=5)),
                                        ("e", "idle", dict(count=10000)),
                                        ("h", "refused", dict(count=50))]:
            for label, binary in self.targets:
                if label == BARE:
                    continue
                if workload == "refused":
                    options["status"] = 403 if binary else 404  # the daemon itself knows no such call
                setup = self.start(label)
                try:
                    time.sleep(0.2)
                    self.rows[label].update(self.load(label, setup, name, workload, **options))
                finally:
                    setup.stop()


# (label, key in a row, scale, decimals)
ROWS = [
    ("a) requests/s, 64 keep-alive clients", "a.requests_per_s", 1, 0),
    ("a) CPU s per 1,000 requests", "a.cpu_s_per_1000", 1, 3),
    ("a) system calls per request (strace -c -f)", "a.syscalls_per_request", 1, 1),
    ("a) heap blocks per request (8 clients)", "a.heap_blocks_per_request", 1, 1),
    ("b) requests/s, chunked answers", "b.requests_per_s", 1, 0),
    ("b) CPU s per 1,000 requests, chunked", "b.cpu_s_per_1000", 1, 3),
    ("b) heap blocks per request (8 clients)", "b.heap_blocks_per_request", 1, 1),
    ("c) 256 MiB body, MiB/s", "c.mib_per_s", 1, 0),
    ("c) CPU s per GiB", "c.cpu_s_per_gib", 1, 2),
    ("d) 500 streams: MiB relayed in 5 s", "d.mib", 1, 1),
    ("d) CPU ms per MiB relayed", "d.cpu_ms_per_mib", 1, 1),
    ("d) resident KiB per stream", "d.rss_per_stream_kib", 1, 1),
    ("e) resident KiB per idle connection (10,000)", "e.rss_per_conn_kib", 1, 2),
    ("f) median latency, one client, µs", "f.latency_median_us", 1, 0),
    ("f) 99th-percentile latency, one client, µs", "f.latency_p99_us", 1, 0),
    ("g) CPU s, 64 KiB head one byte per read", "g.cpu_s", 1, 2),
    ("h) peak resident MiB, 50 × 16 MiB refused bodies", "h.peak_rss_kib", 1 / KIB_PER_MIB, 1),
    ("resident MiB at rest, after start", "rss_start_kib", 1 / KIB_PER_MIB, 1),
    ("resident MiB at rest, after loads a) to c), f) and g)", "rss_end_kib", 1 / KIB_PER_MIB, 1),
]


def cell(row, key, scale, decimals):
    value = row.get(key) if row else None
    return "-" if value is None else "{:,.{}f}".format(value * scale, decimals)


def resident_kib(setup):
    return sum(harness.status_kib(pid, "VmRSS") for pid in setup.pids)


def columns(peer_labels):
    return ["direct", BARE] + list(peer_labels) + ["baseline", "new"]


def table(rows, peer_labels):
    names = columns(peer_labels)
    lines = ["| figure | %s | new/baseline |" % " | ".join(names), "|---|" + "---:|" * (len(names) + 1)]
    for label, key, scale, decimals in ROWS:
        cells = [cell(rows.get(name), key, scale, decimals) for name in names]
        base, new = (rows.get(name, {}).get(key) for name in ("baseline", "new"))
        ratio = "%.2f" % (new / base) if base and new is not None else "-"
        lines.append("| %s | %s | %s |" % (label, " | ".join(cells), ratio))
    return "\n".join(lines)


def check_filters(tools, cores, new, candidates, out_dir):
    """The peers that judge every target of filter_check.TARGETS as the new build does, and the
    check's lines; a peer that does not start counts as left out. Every verdict goes to
    filter-check.md in out_dir."""
    lines, passed, columns = [], [], []
    for label, what in [("sockward", new)] + [(peer.label, peer) for peer in candidates]:
        try:
            setup = start(tools, cores, what)
        except SystemExit as e:
            if what is new:
                raise
            lines.append("%s: LEFT OUT of the measurement: %s" % (label, e))
            continue
        try:
            columns.append((label, filter_check.verdicts(setup.socket)))
        finally:
            setup.stop()
    ours, judged = columns[0][1], dict(columns[1:])
    for peer in (peer for peer in candidates if peer.label in judged):
        found = filter_check.differences(ours, judged[peer.label])
        lines += filter_check.report(peer.label, found)
        if not found:
            passed.append(peer)
    with open(os.path.join(out_dir, "filter-check.md"), "w") as f:
        f.write(filter_check.table(columns) + "\n")
    return passed, lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="directory holding sockward_fake_daemon and sockward_load")
    parser.add_argument("--new", required=True, help="the sockward binary under test")
    parser.add_argument("--baseline", help="a sockward binary to compare with")
    parser.add_argument("--verbose", action="store_true", help="each workload's output and the strace breakdown")
    args = parser.parse_args()

    cores = harness.cores()
    tools = os.path.abspath(args.tools)
    new = os.path.abspath(args.new)
    bare = os.path.join(tools, "sockward_bare_relay")
    started = time.monotonic()
    measured, check = check_filters(tools, cores, new, peers.available(), tools)
    sys.stderr.write("filter check:\n%s\n" % "\n".join(check))
    targets = [("direct", None)] + ([(BARE, bare)] if os.path.exists(bare) else []) + \
        [(peer.label, peer) for peer in measured] + \
        ([("baseline", os.path.abspath(args.baseline))] if args.baseline else []) + [("new", new)]
    runner = Runner(tools, targets, cores, args.verbose)
    runner.timing_loads(tools)
    runner.memory_loads()
    runner.heap_loads()
    sys.stderr.write("end-to-end loads done in %.0f s\n" % (time.monotonic() - started))
    rows = runner.rows
    peer_labels = [peer.label for peer in measured]
    pinning = ("service and peers on core %d, load and daemon on core %d" % cores) if cores[0] is not None \
        else "no pinning"
    print("\nFilter check (%d requests, each sent to sockward and to each peer: admitted when it reached "
          "the daemon; every verdict in %s/filter-check.md):\n" % (len(filter_check.TARGETS), tools))
    print("\n".join(check) if check else "no peers")
    print("\nEnd-to-end (%s; best of 2-3 rounds for rates and latency; system call breakdowns in "
          "%s/strace-*.txt, the table also in e2e-table.md)\n" % (pinning, tools))
    text = table(rows, peer_labels)
    notes = runner.notes + (["heap blocks per request: not measured for the peers (the counter "
                             "fits one process allocating through malloc)"] if peer_labels else [])
    print(text)
    if notes:
        print("\n" + "\n".join("- " + note for note in notes))
    with open(os.path.join(tools, "e2e-table.md"), "w") as f:
        f.write("\n".join(check) + "\n\n" + text + "\n")
    written, trouble = charts.draw(rows, columns(peer_labels), tools)
    print("\n" + (trouble or "charts: %s" % ", ".join(os.path.relpath(path) for path in written)))


if __name__ == "__main__":
    main()
