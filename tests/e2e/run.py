#!/usr/bin/env python3
"""Runs the end-to-end tests against Zabbix 6.0 and 7.0 side by side, and
ends with one line counting the results.

    run.py [BINARY...]              (default: $KESTRIN_BINARY or build/release/src/kestrin)

The modules are spread over workers, each a process of its own with its own
throwaway server (separate ports and folders), all running at once: the
suite of everyday modules once per binary and version, and each long module
(a backlog, a failover, minutes of watching problems, discovery, proxy
groups, the dashboard in a browser) once per version, for the first binary.
Each worker's lines are printed as they come, tagged with its version and
job; at the end a table gives each version's and module's counts and times.
The run fails when anything failed, a worker died, or nothing ran.

$KESTRIN_E2E_VERSIONS ("6.0,7.0" by default) picks the versions,
$KESTRIN_E2E_JOBS the number of workers at once (all by default, with at
most (cores - 2) / 2, at least one, of the busy ones, and a busy one of a
sanitizer build alone; and at most cores / 2, at least one, bringing up
their servers at once), and
$KESTRIN_E2E_ONLY a comma-separated list of jobs (suite, backlog, failover,
problems, discovery, proxy-groups, dashboard).
"""

import importlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import zabbix_versions as zv  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_BINARY = os.environ.get("KESTRIN_BINARY",
                                os.path.join(ROOT, "build", "release", "src", "kestrin"))
RESULT = "@@e2e-result "
# What a worker prints once its server is up (test_e2e, test_discovery).
UP = re.compile(r"server(, frontend and hosts)? up in ")
# A worker that says nothing of its server this long after its start no
# longer holds the others back.
BRING_UP_LIMIT = 300
# A worker that runs longer than this is stopped and counted failed: CI's
# whole run has 90 minutes.
WORKER_LIMIT = 45 * 60

# job: (modules, whether every binary runs it, versions it makes sense on,
# whether it keeps the machine's cores busy). test_failover stops and starts
# its server; test_problems watches for minutes with nothing else on its
# server; test_discovery brings up a server of its own. The jobs that mostly
# wait for the servers' own timers all start at once; the busy ones (many
# runs at once, and tests that time runs within a second) a few at a time,
# so that they do not slow each other past what they time, and a busy job
# of a sanitizer build (some ten times the cost of a run) with no other.
# The backlogs, which count values and time nothing, go first, while the
# other servers come up. Servers come up a few at a time (half the cores,
# at least one): a dozen bring-ups at once on two cores took minutes and
# starved the tests already running, whose runs then met lock waits and
# server caches past their bounds.
JOBS = {
    "discovery": (["test_discovery"], False, zv.VERSIONS, False),
    "problems": (["test_problems"], False, zv.VERSIONS, False),
    "failover": (["test_failover"], False, zv.VERSIONS, False),
    "proxy-groups": (["test_proxy_groups"], False, ("7.0",), False),
    # On 7.0 the browser loses the page at the fourth tab now and then
    # ("Inspected target navigated or closed"), not yet understood.
    "dashboard": (["test_dashboard"], False, ("6.0",), False),
    "backlog": (["test_backlog"], False, zv.VERSIONS, True),
    "suite": (["test_e2e", "test_operations", "test_tls", "test_spool", "test_proxy",
               "test_lost_resources"], True, zv.VERSIONS, True),
}


# -- a worker -------------------------------------------------------------------
def run_module(module):
    """Runs one module's tests; gives (passed, failed, skipped)."""
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    bad = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    passed = result.testsRun - bad - skipped - len(result.expectedFailures)
    if result.testsRun == 0 and not bad:
        bad = 1  # nothing ran: that proves nothing
    return passed, bad, skipped


def worker(version, job, binary):
    os.environ[zv.VERSION_ENV] = version
    import test_e2e
    import zabbix_harness
    zabbix_harness.EXIT_ON_SIGNAL = True
    test_e2e.BINARY = os.path.abspath(binary)
    modules = JOBS[job][0]
    # Every module but discovery's shares the worker's one server.
    if modules != ["test_discovery"]:
        test_e2e.SHARED_SERVER = test_e2e.start_server()
    try:
        for name in modules:
            began = time.monotonic()
            passed, failed, skipped = run_module(importlib.import_module(name))
            print(RESULT + json.dumps({"module": name, "passed": passed, "failed": failed,
                                       "skipped": skipped,
                                       "seconds": round(time.monotonic() - began, 1)}),
                  flush=True)
    finally:
        if test_e2e.SHARED_SERVER is not None:
            test_e2e.SHARED_SERVER.stop()
    return 0


# -- the whole run ----------------------------------------------------------------
def sanitized(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class Worker:
    def __init__(self, version, job, binary, label):
        self.version = version
        self.job = job
        self.binary = binary
        self.label = label
        self.busy = JOBS[job][3]
        self.alone = self.busy and sanitized(binary)
        self.results = []
        self.proc = None
        self.began = self.ended = None
        self.up = False  # its server is up: the worker no longer counts as starting

    def start(self, lock):
        self.began = time.monotonic()
        self.proc = subprocess.Popen(
            [sys.executable, "-u", os.path.abspath(__file__), "--worker", self.version, self.job,
             self.binary],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        threading.Thread(target=self._pump, args=(lock,), daemon=True).start()

    def _pump(self, lock):
        tag = f"[{self.version} {self.label}] "
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith(RESULT):
                self.results.append(json.loads(line[len(RESULT):]))
                continue
            if UP.search(line):
                self.up = True
            with lock:
                print(tag + line, flush=True)

    def stop(self, sig=signal.SIGTERM):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass


def plan(binaries, versions, only):
    workers = []
    for job, (_, every_binary, job_versions, _) in JOBS.items():
        if only and job not in only:
            continue
        for version in versions:
            if version not in job_versions:
                continue
            chosen = binaries if every_binary else binaries[:1]
            for binary in chosen:
                label = job if len(chosen) == 1 and not every_binary else \
                    f"{job} {os.path.basename(os.path.dirname(os.path.dirname(binary)))}"
                workers.append(Worker(version, job, os.path.abspath(binary), label))
    return workers


def main(binaries):
    t0 = time.monotonic()
    versions = [v for v in os.environ.get("KESTRIN_E2E_VERSIONS", ",".join(zv.VERSIONS)).split(",")
                if v]
    only = [j for j in os.environ.get("KESTRIN_E2E_ONLY", "").split(",") if j]
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            print(f"no kestrin binary at {binary}; build it or set KESTRIN_BINARY")
            return 1
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    rows = []

    # The harness's own unit tests need no server.
    import test_harness
    began = time.monotonic()
    passed, failed, skipped = run_module(test_harness)
    rows.append(("-", "test_harness", passed, failed, skipped, time.monotonic() - began))

    workers = plan(binaries, versions, only)
    at_once = int(os.environ.get("KESTRIN_E2E_JOBS", "0")) or len(workers)
    cores = len(os.sched_getaffinity(0))
    busy_at_once = max(1, (cores - 2) // 2)
    starting_at_once = max(1, cores // 2)
    lock = threading.Lock()
    stopping = []

    def on_signal(signum, frame):
        stopping.append(signum)
        for w in workers:
            w.stop()

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    # The busy jobs first (those the limits let start), as the longest
    # chain of the run is theirs.
    pending = sorted(workers, key=lambda w: not w.busy)
    running = []
    while pending or running:
        for w in list(pending):
            starting = [r for r in running
                        if not r.up and time.monotonic() - r.began < BRING_UP_LIMIT]
            if len(running) >= at_once or len(starting) >= starting_at_once or stopping:
                break
            busy = [r for r in running if r.busy]
            if w.busy and (len(busy) >= busy_at_once or any(r.alone for r in busy)
                           or (w.alone and busy)):
                continue
            pending.remove(w)
            w.start(lock)
            running.append(w)
        time.sleep(0.2)
        for w in list(running):
            if w.proc.poll() is not None:
                w.ended = time.monotonic()
                running.remove(w)
            elif time.monotonic() - w.began > WORKER_LIMIT:
                with lock:
                    print(f"[{w.version} {w.label}] stopped: over {WORKER_LIMIT} s", flush=True)
                w.stop()
                try:
                    w.proc.wait(60)
                except subprocess.TimeoutExpired:
                    w.stop(signal.SIGKILL)
        if stopping and not running:
            break

    for w in workers:
        if w.proc is None:
            rows.append((w.version, f"{w.label}: not started", 0, 1, 0, 0.0))
            continue
        w.proc.wait()
        for r in w.results:
            rows.append((w.version, f"{r['module']} ({w.label})", r["passed"], r["failed"],
                         r["skipped"], r["seconds"]))
        if w.proc.returncode != 0 or len(w.results) < len(JOBS[w.job][0]):
            rows.append((w.version, f"{w.label}: worker exited {w.proc.returncode} after "
                         f"{len(w.results)} of {len(JOBS[w.job][0])} modules", 0, 1, 0,
                         (w.ended or time.monotonic()) - w.began))

    print("\nversion  module                                      passed failed skipped  seconds")
    for version, name, passed, failed, skipped, seconds in rows:
        counts["passed"] += passed
        counts["failed"] += failed
        counts["skipped"] += skipped
        print(f"{version:8} {name:44} {passed:6} {failed:6} {skipped:7} {seconds:8.1f}")
    for w in sorted((w for w in workers if w.ended), key=lambda w: w.began - w.ended)[:3]:
        print(f"slowest: {w.version} {w.label} {w.ended - w.began:.0f} s")
    print(f"e2e step took {time.monotonic() - t0:.1f} s")
    print(f"e2e: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    return 0 if counts["failed"] == 0 and counts["passed"] > 0 and not stopping else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        sys.exit(worker(*sys.argv[2:5]))
    sys.exit(main(sys.argv[1:] or [DEFAULT_BINARY]))
