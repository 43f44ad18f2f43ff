"""End-to-end tests of the spool and of proxies: values that the server could
not take when their event came are kept by kestrin and stored later, once,
with the clock of their event; values sent through an active proxy reach the
server.

Runs against the suite's shared server (test_e2e), which the outage test stops
and starts again.
"""

import json
import os
import re
import shutil
import subprocess
import time
import unittest

import test_e2e
import zabbix_harness as zh
from test_e2e import E2ECase, token

# Rules 1 and 2 both send position 3: one event gives one value to each item.
ITEMS = {key: zh.FIRST_TRAPPER_ITEMID + zh.TRAPPER_KEYS.index(key)
         for key in ("fusioncube.StoragePool01", "fusioncube.ManagementCluster1.memory")}

# The proxied host and its one trapper item, behind the proxy PROXY_HOST; ids
# apart from those the harness provisions.
PROXY_HOST = "kestrin-proxy"
PROXY_HOSTID = 20030
PROXIED_HOST = "kestrin-proxied"
PROXIED_HOSTID = 20031
PROXIED_ITEMID = 20601


def setUpModule():
    test_e2e.setUpModule()


def tearDownModule():
    test_e2e.tearDownModule()


def event(value):
    return ["monitor", "kestrin-node", value, "StoragePool01", "x", "ManagementCluster1"]


class SpoolCase(E2ECase):
    def setUp(self):
        super().setUp()
        self.spool = os.path.join(self.kestrin.dir, "spool")

    def configure(self, port, host="127.0.0.1"):
        self.kestrin.configure(port, host, SpoolPath=self.spool)

    def list_kept(self, *flags):
        """What `kestrin kept` lists: its lines, or with --json their objects."""
        r = subprocess.run([self.kestrin.binary, "kept", *flags], cwd=self.kestrin.dir,
                           capture_output=True, text=True, timeout=60, env=self.kestrin.ENV)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        lines = r.stdout.splitlines()
        return [json.loads(line) for line in lines] if "--json" in flags else lines

    def kept(self):
        if not os.path.isdir(self.spool):
            return []
        return sorted(n for n in os.listdir(self.spool) if n.endswith(".req"))

    def stored(self, mark, expected):
        """Rows (itemid, clock, value) of values holding `mark`, once
        `expected` of them are there (or the time is up)."""
        ids = ",".join(str(i) for i in ITEMS.values())
        return test_e2e.SERVER.wait_rows(
            f"select itemid, clock, value from history_text where itemid in ({ids}) "
            f"and value like '{mark}-%' order by itemid, value",
            lambda r: len(r) >= expected, timeout=60)

    def assertStoredOnce(self, mark, runs):
        """Every event of `runs` ({value: (start, end)}) stored once for each
        item, with a clock of its own run."""
        rows = self.stored(mark, len(runs) * len(ITEMS))
        time.sleep(2)  # a second copy would come with the same sync
        rows = self.stored(mark, len(runs) * len(ITEMS))
        got = {}
        for itemid, clock, value in rows:
            got.setdefault((int(itemid), value), []).append(int(clock))
        for value, (start, end) in runs.items():
            for key, itemid in ITEMS.items():
                clocks = got.get((itemid, value), [])
                self.assertEqual(len(clocks), 1, f"{key} = {value} stored {len(clocks)} times")
                self.assertTrue(start <= clocks[0] <= end,
                                f"{key} = {value} stored at {clocks[0]}, its run {start}..{end}")
        self.assertEqual(len(rows), len(runs) * len(ITEMS), "values stored that were not sent")


class OutageTest(SpoolCase):
    def test_values_of_an_outage_are_stored_once_with_their_clocks(self):
        t = token()
        runs = {}
        test_e2e.SERVER.stop_server()
        try:
            self.configure(test_e2e.SERVER.port)
            for n in range(3):
                runs[f"{t}-{n}"] = self.kestrin.run(*event(f"{t}-{n}"))
            # Each value kept; a run in an outage leaves the spool alone.
            errors = self.kestrin.error_entries()
            failed = [e for e in errors if "[发送失败: " in e]
            self.assertEqual(len(failed), 6, self.kestrin.log_text())
            self.assertTrue(all(" kept: " + self.spool + "/" in e for e in failed), failed)
            self.assertEqual(len([e for e in errors if "[重发失败: " in e]), 0, errors)
            self.assertEqual(len(self.kept()), 6)
            # What an operator asks in the outage: each kept value, why.
            listed = self.list_kept("--json")
            self.assertEqual(len(listed), 6, listed)
            self.assertEqual(sorted((v["key"], v["value"]) for v in listed),
                             sorted((key, value) for key in ITEMS for value in runs))
            for v in listed:
                self.assertEqual((v["host"], v["tries"], v["set_aside"]),
                                 ("kestrin-node", 0, False), v)
                self.assertIn("connection refused", v["failure"], v)
                self.assertIn(v["request"], self.kept())
            self.assertEqual(len(self.kept()), 6, "kept changes nothing")
        finally:
            test_e2e.SERVER.start_server()
        self.log_offset = len(test_e2e.SERVER.read_server_log())
        runs[f"{t}-3"] = self.kestrin.run(*event(f"{t}-3"))
        self.assertIn("[spool re-sent values: 6]", self.kestrin.log_text())
        self.assertEqual(self.kept(), [])
        self.assertEqual(self.list_kept(), ["nothing kept"])
        self.assertStoredOnce(t, runs)
        self.assertEqual(len(self.kestrin.error_entries()), 6, "no errors after the outage")
        self.assertServerLogClean()


class OverlapTest(SpoolCase):
    def test_runs_at_once_send_each_kept_request_once(self):
        t = token()
        runs = {}
        self.configure(zh.free_port())  # nobody listens there
        for n in range(4):
            runs[f"{t}-{n}"] = self.kestrin.run(*event(f"{t}-{n}"))
        self.assertEqual(len(self.kept()), 8)

        self.configure(test_e2e.RELAY.port)
        mark = test_e2e.RELAY.mark()
        start = int(time.time())
        procs = [subprocess.Popen([self.kestrin.binary, *event(f"{t}-{n}")], cwd=self.kestrin.dir,
                                  env={"PATH": "/usr/bin:/bin", "TZ": "UTC"},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for n in range(4, 16)]
        for proc in procs:
            self.assertEqual(proc.wait(60), 0)
        end = int(time.time())
        for n in range(4, 16):
            runs[f"{t}-{n}"] = (start, end)

        # 2 requests of each of the 12 new events, and the 8 kept requests in
        # batches: each value sent once.
        exchanges = test_e2e.RELAY.since(mark, 24)
        self.assertGreaterEqual(len(exchanges), 24 + 1)
        self.assertLessEqual(len(exchanges), 24 + 8)
        for value in runs:
            sent = sum(e.request.count(f'"value":"{value}"'.encode()) for e in exchanges)
            self.assertEqual(sent, len(ITEMS), f"{value} sent {sent} times")
        self.assertEqual(self.kept(), [])
        self.assertStoredOnce(t, runs)
        self.assertServerLogClean()


class ResentTwiceTest(SpoolCase):
    """A request whose reply was lost after the server stored it is sent
    again, with the same clocks and "ns", and kept twice: the batch carries
    the value once (Zabbix 7.0 would store both copies of one batch), and
    the server keeps one copy."""

    def test_the_same_request_twice_is_stored_once(self):
        t = token()
        self.configure(zh.free_port())
        runs = {f"{t}-0": self.kestrin.run(*event(f"{t}-0"))}
        first = self.kept()[0]
        # As a run would leave it had it died after the reply, before the unlink.
        shutil.copy(os.path.join(self.spool, first), os.path.join(self.spool, "9" + first[1:]))
        self.configure(test_e2e.RELAY.port)
        mark = test_e2e.RELAY.mark()
        self.kestrin.run("flush")
        exchanges = test_e2e.RELAY.since(mark, 1)
        self.assertEqual(len(exchanges), 1, "the three kept requests in one batch")
        request = exchanges[0].request
        item = re.search(rb'\{"host":"kestrin-node","key":"fusioncube.StoragePool01",[^}]*\}',
                         request).group(0)
        self.assertEqual(request.count(item), 1, "the same item, clock and ns once")
        self.assertIn("[spool re-sent values: 2]", self.kestrin.log_text())
        self.assertEqual(self.kept(), [])
        self.assertStoredOnce(t, runs)
        # What the server says of the second copy goes to the test's output
        # for the record.
        new = test_e2e.SERVER.read_server_log()[self.log_offset:]
        for line in new.splitlines():
            if "duplicate" in line.lower() or "error" in line.lower():
                print("\n  server:", line.strip()[:300], end="")


class ProxyTest(SpoolCase):
    """kestrin -> active zabbix_proxy -> server: a host that a proxy monitors
    takes its values from the proxy only."""

    @classmethod
    def setUpClass(cls):
        server = test_e2e.SERVER
        # Kept when there already, so that a second run on the server reuses them.
        server.add_proxy(PROXY_HOSTID, PROXY_HOST)
        server.add_trapper_host(PROXIED_HOSTID, PROXIED_HOST,
                                [(PROXIED_ITEMID, "fusioncube.StoragePool01")], proxy=PROXY_HOSTID)
        time.sleep(2)  # the server's configuration cache takes it in
        cls.proxy_port = zh.free_port()
        cls.proxy = server.start_proxy(PROXY_HOST, cls.proxy_port)
        cls.proxy.wait_taking(PROXIED_HOST, "fusioncube.StoragePool01")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def test_values_reach_the_server_through_the_proxy(self):
        t = token()
        self.configure(self.proxy_port)
        start, end = self.kestrin.run("monitor", PROXIED_HOST, f"{t}-p", "StoragePool01", "x", "y")
        self.assertEqual(self.kestrin.error_entries(), [],
                         self.kestrin.log_text() + test_e2e.SERVER.read_log("zabbix_proxy")[-3000:])
        rows = test_e2e.SERVER.wait_rows(
            f"select clock, value from history_text where itemid={PROXIED_ITEMID} "
            f"and value = '{t}-p'", lambda r: len(r) > 0, timeout=60)
        self.assertEqual(len(rows), 1, rows)
        self.assertTrue(start <= int(rows[0][0]) <= end, rows)
        self.assertEqual(self.kept(), [])
        # The server itself takes values of this host from its proxy only.
        r = subprocess.run(["zabbix_sender", "-z", "127.0.0.1", "-p", str(test_e2e.SERVER.port),
                            "-s", PROXIED_HOST, "-k", "fusioncube.StoragePool01", "-o", "direct"],
                           capture_output=True, text=True, timeout=30)
        self.assertIn("processed: 0; failed: 1;", r.stdout)


if __name__ == "__main__":
    unittest.main()
