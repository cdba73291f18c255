#!/usr/bin/python3
"""Soak run: a million requests through the service (keep-alive and one-request connections,
allowed and refused calls, clients leaving mid-answer), with its open descriptors and resident
memory at each 100,000; then 10,000 client connections open at once, each served one request.

    soak.py --tools build/bench --service build/release/sockward [--requests N] [--connections N]

Exits non-zero only when the service fails: it dies, or an answer is wrong. Timings are for reading.
"""
import argparse
import os
import sys

import harness


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True, help="directory holding sockward_fake_daemon and sockward_load")
    parser.add_argument("--service", required=True, help="the sockward binary")
    parser.add_argument("--requests", type=int, default=1000000)
    parser.add_argument("--connections", type=int, default=10000)
    args = parser.parse_args()

    tools = os.path.abspath(args.tools)
    service_core, load_core = harness.cores()
    setup = harness.Setup(tools, os.path.abspath(args.service), service_core, load_core)
    failures = []
    try:
        for title, workload, options in [
            ("%d requests, mixed" % args.requests, "soak-mix",
             dict(requests=args.requests, every=max(args.requests // 10, 1))),
            ("%d connections at once" % args.connections, "soak-concurrent", dict(count=args.connections)),
        ]:
            print("== " + title, flush=True)
            _, output, status = harness.run_load(tools, load_core, workload, setup, **options)
            sys.stdout.write(output)
            if status != 0:
                failures.append("%s: wrong answers or failed connections" % workload)
            if not setup.alive():
                failures.append("the service died during %s" % workload)
                break
    finally:
        exit_status = setup.stop()
    if exit_status not in (0, None):
        failures.append("the service exited with status %s" % exit_status)
    for failure in failures:
        print("FAILED: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
