"""End-to-end tests of a backlog at scale: an outage of many events from many
callers drained by flush in batches, in the clear and with a pre-shared
key, and flush runs killed at random moments while they re-send. Run once,
with the first binary: the proof does not depend on the build.
"""

import concurrent.futures
import os
import random
import subprocess
import time
import unittest

import test_e2e
import zabbix_harness as zh
from test_e2e import token
from test_spool import ITEMS, SpoolCase


def setUpModule():
    test_e2e.setUpModule()


def tearDownModule():
    test_e2e.tearDownModule()


# The size of the outage below: events from CALLERS callers at once.
OUTAGE_EVENTS = int(os.environ.get("KESTRIN_E2E_OUTAGE_EVENTS", "20000"))
CALLERS = 16


def write_kept(spool, requests):
    """Writes kept requests as runs keep them, in the form without marks:
    `requests` is a list of lists of (host, key, value, clock, ns)."""
    os.makedirs(spool, mode=0o700, exist_ok=True)
    base = time.time_ns()
    for n, items in enumerate(requests):
        text = f"kestrin-spool 1 {len(items)}\n"
        for host, key, value, clock, ns in items:
            text += (f"{clock} {ns} {len(host.encode())} {len(key.encode())} "
                     f"{len(value.encode())}\n{host}{key}{value}\n")
        text += "end\n"
        with open(os.path.join(spool, f"{base + n:020d}-1-{n}.req"), "w") as f:
            f.write(text)


class BacklogTest(SpoolCase):
    """An outage of many events from many callers, then the server back: each
    value stored once with its own clock, drained in batches by flush."""

    def drain(self):
        """Runs flush until the spool is empty; gives the seconds it took."""
        start = time.monotonic()
        for _ in range(5):
            self.kestrin.run("flush")
            if not self.kept():
                break
        self.assertEqual(self.kept(), [])
        return time.monotonic() - start

    def counted(self, itemid, mark, expected):
        """{value: [clocks]} of the values holding `mark`, once `expected` rows are there."""
        rows = test_e2e.SERVER.wait_rows(
            f"select value, clock from history_text where itemid={itemid} "
            f"and value like '{mark}-%'", lambda r: len(r) >= expected, timeout=120)
        got = {}
        for value, clock in rows:
            got.setdefault(value, []).append(int(clock))
        return got

    def test_an_outage_of_many_callers_is_stored_once_in_batches(self):
        t = token()
        self.configure(zh.free_port())  # nobody listens there

        def one(n):
            value = f"{t}-{n}"
            start = int(time.time())
            r = subprocess.run([self.kestrin.binary, "monitor", zh.NODE_HOST, value,
                                "StoragePool01", "x", "y"], cwd=self.kestrin.dir,
                               env=self.kestrin.ENV, capture_output=True, timeout=60)
            return value, (start, int(time.time())), r.returncode

        outage = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(CALLERS) as pool:
            runs = list(pool.map(one, range(OUTAGE_EVENTS)))
        outage = time.monotonic() - outage
        self.assertEqual([r for r in runs if r[2] != 0], [])
        self.assertEqual(len(self.kept()), OUTAGE_EVENTS)

        self.configure(test_e2e.SERVER.port)
        clear = self.drain()
        itemid = ITEMS["fusioncube.StoragePool01"]
        got = self.counted(itemid, t, OUTAGE_EVENTS)
        for value, (start, end), _ in runs:
            clocks = got.get(value, [])
            self.assertEqual(len(clocks), 1, f"{value} stored {len(clocks)} times")
            self.assertTrue(start <= clocks[0] <= end, f"{value} at {clocks[0]}, run {start}..{end}")
        self.assertEqual(len(got), OUTAGE_EVENTS)

        # The same number kept for the host that takes only a pre-shared
        # key, drained with it.
        p = token()
        now = int(time.time())
        write_kept(self.spool, [[(zh.PSK_HOST, "fusioncube.StoragePool01", f"{p}-{n}", now, n)]
                                for n in range(OUTAGE_EVENTS)])
        self.kestrin.configure(test_e2e.SERVER.port, SpoolPath=self.spool, TLSConnect="psk",
                               TLSPSKIdentity=zh.PSK_IDENTITY,
                               TLSPSKFile=test_e2e.SERVER.tls_file("host.psk"))
        psk = self.drain()
        got = self.counted(zh.FIRST_PSK_ITEMID + zh.TRAPPER_KEYS.index("fusioncube.StoragePool01"),
                           p, OUTAGE_EVENTS)
        self.assertEqual(sorted(got), sorted(f"{p}-{n}" for n in range(OUTAGE_EVENTS)))
        self.assertTrue(all(c == [now] for c in got.values()))
        print(f"\n  {OUTAGE_EVENTS} events from {CALLERS} callers kept in {outage:.1f} s; "
              f"flush drained them in {clear:.2f} s in the clear, {psk:.2f} s with a "
              f"pre-shared key", end="")


class CrashTest(SpoolCase):
    """Flush runs killed at random moments while they re-send a backlog in
    batches: no value lost, none stored twice, each at its own clock."""

    TRIALS = 100

    def test_runs_killed_while_resending_lose_nothing(self):
        t = token()
        base = int(time.time()) - 600
        # 400 requests of 100 values: 40 batches.
        requests = [[(zh.NODE_HOST, "fusioncube.StoragePool01", f"{t}-{r * 100 + i}",
                      base + r, i * 1000 + 1) for i in range(100)] for r in range(400)]
        write_kept(self.spool, requests)
        self.configure(test_e2e.SERVER.port)
        rng = random.Random(t)
        killed = 0
        trials = 0
        for _ in range(self.TRIALS):
            if not self.kept():
                break
            trials += 1
            proc = subprocess.Popen([self.kestrin.binary, "flush"], cwd=self.kestrin.dir,
                                    env=self.kestrin.ENV, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            # Within about a batch's exchange: a run is killed before,
            # during or just after one, and a backlog of 40 batches lasts
            # for most of the trials.
            time.sleep(rng.uniform(0.0, 0.012))
            if proc.poll() is None:
                proc.kill()
                killed += 1
            proc.wait()
        self.kestrin.run("flush")
        self.assertEqual(self.kept(), [])
        self.assertGreater(killed, trials // 2, "most runs were killed on the way")
        self.assertGreaterEqual(killed, 25, "too few runs killed to show anything")
        rows = test_e2e.SERVER.wait_rows(
            f"select value, clock from history_text where itemid="
            f"{ITEMS['fusioncube.StoragePool01']} and value like '{t}-%'",
            lambda r: len(r) >= 40000, timeout=120)
        time.sleep(2)  # a second copy would come with the same sync
        rows = test_e2e.SERVER.psql(
            f"select value, clock from history_text where itemid="
            f"{ITEMS['fusioncube.StoragePool01']} and value like '{t}-%'")
        got = {}
        for value, clock in rows:
            got.setdefault(value, []).append(int(clock))
        for r in range(400):
            for i in range(100):
                value = f"{t}-{r * 100 + i}"
                self.assertEqual(got.get(value), [base + r], value)
        self.assertEqual(len(rows), 40000)
        print(f"\n  {killed} of {trials} flush runs killed", end="")


if __name__ == "__main__":
    unittest.main()
