#!/usr/bin/env python3
"""Runs the end-to-end tests against one throwaway Zabbix server, once for
each kestrin binary named on the command line (default: $KESTRIN_BINARY or
build/release/src/kestrin), and ends with one line counting the results."""

import os
import sys
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import test_backlog  # noqa: E402
import test_dashboard  # noqa: E402
import test_e2e  # noqa: E402
import test_discovery  # noqa: E402
import test_failover  # noqa: E402
import test_spool  # noqa: E402
import test_harness  # noqa: E402
import test_operations  # noqa: E402
import test_problems  # noqa: E402
import test_tls  # noqa: E402


def run(module, counts):
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    bad = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    counts["failed"] += bad
    counts["skipped"] += skipped
    counts["passed"] += result.testsRun - bad - skipped - len(result.expectedFailures)
    if result.testsRun == 0 and not bad:
        counts["failed"] += 1  # nothing ran: that proves nothing


def main(binaries):
    t0 = time.monotonic()
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    run(test_harness, counts)
    test_e2e.SHARED_SERVER = test_e2e.start_server()
    try:
        for binary in binaries:
            print(f"\n== {binary}", flush=True)
            test_e2e.BINARY = os.path.abspath(binary)
            run(test_e2e, counts)
            run(test_operations, counts)
            run(test_tls, counts)
            run(test_spool, counts)
        # A backlog of tens of thousands of events: once is enough.
        print(f"\n== {binaries[0]}: backlog", flush=True)
        test_e2e.BINARY = os.path.abspath(binaries[0])
        run(test_backlog, counts)
        # A failover takes the cluster about half a minute: once is enough.
        print(f"\n== {binaries[0]}: HA failover", flush=True)
        test_e2e.BINARY = os.path.abspath(binaries[0])
        run(test_failover, counts)
        # Watching the problems of alarms takes minutes of waiting for the
        # server's re-evaluations: once, with nothing else running.
        print(f"\n== {binaries[0]}: problems of alarms", flush=True)
        run(test_problems, counts)
        # The discovery template's dashboard in a browser: once is enough.
        print(f"\n== {binaries[0]}: dashboard", flush=True)
        run(test_dashboard, counts)
        # Discovery on a server of its own that syncs its configuration
        # every 60 s, as Debian's does: minutes of waiting, once.
        print(f"\n== {binaries[0]}: discovery", flush=True)
        run(test_discovery, counts)
    finally:
        t1 = time.monotonic()
        test_e2e.SHARED_SERVER.stop()
        print(f"zabbix server stopped in {time.monotonic() - t1:.1f} s")
    print(f"e2e step took {time.monotonic() - t0:.1f} s")
    print(f"e2e: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    return 0 if counts["failed"] == 0 and counts["passed"] > 0 else 1


if __name__ == "__main__":
    args = sys.argv[1:] or [os.environ.get("KESTRIN_BINARY", test_e2e.BINARY)]
    sys.exit(main(args))
