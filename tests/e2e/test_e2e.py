"""End-to-end tests: the built kestrin against a real Zabbix server.

One throwaway server (zabbix_harness) serves the whole suite. Each test runs
a copy of the binary in a folder of its own with its own app.ini, exactly as
a caller would, and then reads what the server stored. Monitor requests go
through a recording relay on 127.0.0.1, so the tests also see the bytes sent
and the server's replies.

The binary is $KESTRIN_BINARY, by default build/release/src/kestrin. run.py
runs the suite for several binaries against one server.
"""

import calendar
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

import relay
import zabbix_harness as zh

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("KESTRIN_BINARY", os.path.join(ROOT, "build", "release", "src", "kestrin"))

SERVER = None
RELAY = None

# What a line of the server's log looks like when something went wrong on
# its side of our exchanges.
SERVER_LOG_PROBLEM = re.compile(
    r"error|cannot|failed|invalid|unmatched|unknown|incorrect|rejected", re.IGNORECASE)


# Set by run.py when it brings the server up itself for several runs.
SHARED_SERVER = None


def setUpModule():
    global SERVER, RELAY
    if not os.access(BINARY, os.X_OK):
        # An error, not a skip: a suite that proved nothing must not pass.
        raise RuntimeError(f"no kestrin binary at {BINARY}; build it or set KESTRIN_BINARY")
    SERVER = SHARED_SERVER or start_server()
    RELAY = relay.Relay(("127.0.0.1", SERVER.port))


def tearDownModule():
    global SERVER, RELAY
    if RELAY:
        RELAY.close()
    if SERVER and SERVER is not SHARED_SERVER:
        SERVER.stop()
    SERVER = RELAY = None


def start_server():
    server = zh.ZabbixServer().start()
    print(f"\nzabbix server up in {server.timings['bring-up']:.1f} s ("
          + ", ".join(f"{k} {v:.1f} s" for k, v in server.timings.items() if k != "bring-up")
          + ")", flush=True)
    return server


def hexed(text, spaced=False):
    data = text.encode("utf-8")
    if spaced:
        return " ".join(f"{b:02X}" for b in data)
    return data.hex()


def token():
    return uuid.uuid4().hex[:10]


class Kestrin:
    """A copy of the binary in a temporary folder with its own app.ini."""

    ENV = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}

    def __init__(self, port):
        self.dir = tempfile.mkdtemp(prefix="kestrin-e2e-")
        self.log_dir = os.path.join(self.dir, "log")
        os.mkdir(os.path.join(self.dir, "bin"))
        self.binary = os.path.join(self.dir, "bin", "kestrin")
        shutil.copy2(BINARY, self.binary)
        self.configure(port)

    def configure(self, port, host="127.0.0.1", **more):
        """Writes app.ini; `more` adds keys (SpoolPath=...)."""
        with open(os.path.join(self.dir, "bin", "app.ini"), "w") as f:
            f.write("[app]\n"
                    f"TrapFile={SERVER.trap_file}\n"
                    f"Host={host}\n"
                    f"Port={port}\n"
                    f"LogSavePath={self.log_dir}\n"
                    + "".join(f"{k}={v}\n" for k, v in more.items()))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run(self, *args):
        """Runs one event; gives the Unix seconds before and after it."""
        start = int(time.time())
        r = subprocess.run([self.binary, *args], cwd=self.dir, capture_output=True,
                           env=self.ENV, timeout=60)
        end = int(time.time())
        if r.returncode != 0:
            raise AssertionError(f"kestrin {args[0]} exited {r.returncode}: {r.stderr!r}")
        return start, end

    def start(self, *args):
        """Starts one event without waiting for it."""
        return subprocess.Popen([self.binary, *args], cwd=self.dir, env=self.ENV,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def log_text(self):
        if not os.path.isdir(self.log_dir):
            return ""
        text = ""
        for name in sorted(os.listdir(self.log_dir)):
            if re.fullmatch(r"kestrin_\d{8}\.log", name):
                with open(os.path.join(self.log_dir, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def error_entries(self):
        return [line for line in self.log_text().splitlines() if line.startswith("[ERROR][")]


class E2ECase(unittest.TestCase):
    def setUp(self):
        self.kestrin = Kestrin(RELAY.port)
        self.addCleanup(self.kestrin.close)
        self.log_offset = len(SERVER.read_server_log())

    def assertServerLogClean(self):
        new = SERVER.read_server_log()[self.log_offset:]
        problems = [line for line in new.splitlines() if SERVER_LOG_PROBLEM.search(line)]
        self.assertEqual(problems, [], "the server logged problems")

    def assertNoErrorEntries(self):
        self.assertEqual(self.kestrin.error_entries(), [],
                         "kestrin logged ERROR entries:\n" + self.kestrin.log_text())


def ordered(body):
    """The JSON body with its objects as lists of (name, value) pairs, so
    that member order takes part in comparisons."""
    return json.loads(body, object_pairs_hook=list)


def members(pairs):
    return [name for name, _ in pairs]


class ServerTest(E2ECase):
    """The judge itself: values from zabbix_sender and a trap line appended
    by hand are stored as the other cases expect, so a failure elsewhere
    points at kestrin, not at the provisioning."""

    def test_sender_value_and_hand_written_trap_are_stored(self):
        t = token()
        r = subprocess.run(["zabbix_sender", "-z", "127.0.0.1", "-p", str(SERVER.port),
                            "-s", zh.NODE_HOST, "-k", zh.TRAPPER_KEYS[0], "-o", f"ref-{t}"],
                           capture_output=True, text=True, timeout=30)
        self.assertIn("failed: 0;", r.stdout)
        SERVER.append_trap(f"2024/01/02 03:04:05 ZBXTRAP {zh.NODE_ADDRESS} [h][m][ref {t}]\n")
        values = SERVER.wait_rows(
            f"select value from history_text where itemid={zh.FIRST_TRAPPER_ITEMID} "
            f"and value = 'ref-{t}'", lambda r: len(r) > 0)
        traps = SERVER.wait_rows(
            f"select value from history_log where itemid={zh.NODE_TRAP_ITEMID} "
            f"and value like '%ref {t}%'", lambda r: len(r) > 0)
        self.assertEqual(values, [[f"ref-{t}"]])
        self.assertEqual(traps, [[f"2024/01/02 03:04:05 [h][m][ref {t}]"]])
        self.assertServerLogClean()


class AlarmTest(E2ECase):
    """An alarm run appends a record that the server's SNMP trap reader
    stores, without "ZBXTRAP <address> ", for the host whose SNMP interface
    has the record's address."""

    def stored_trap(self, itemid, mark):
        rows = SERVER.wait_rows(
            f"select clock, value from history_log where itemid={itemid} "
            f"and value like '%{mark}%' order by clock",
            lambda r: len(r) > 0)
        self.assertEqual(len(rows), 1, f"record with {mark} stored {len(rows)} times")
        return int(rows[0][0]), rows[0][1]

    def check_record(self, address, itemid, host, message, detail, spaced=False):
        start, end = self.kestrin.run("alarm", address, hexed(host, spaced),
                                      hexed(message, spaced), hexed(detail, spaced))
        mark = detail.split("\n")[-1]
        clock, value = self.stored_trap(itemid, mark)
        m = re.fullmatch(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)", value, re.DOTALL)
        self.assertIsNotNone(m, f"stored value {value!r}")
        stamp = calendar.timegm(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
        self.assertTrue(start <= stamp <= end, f"stamp {m.group(1)} outside the run")
        self.assertEqual(m.group(2), f"[{host}][{message}][{detail}]")
        self.assertTrue(start <= clock <= end + 10, f"stored at {clock}, run {start}..{end}")
        self.assertNoErrorEntries()
        self.assertServerLogClean()

    def test_ascii_record(self):
        t = token()
        self.check_record(zh.NODE_ADDRESS, zh.NODE_TRAP_ITEMID,
                          "array-7", "Disk failure", f"slot 3 offline {t}")

    def test_chinese_text_decoded(self):
        t = token()
        self.check_record(zh.NODE_ADDRESS, zh.NODE_TRAP_ITEMID,
                          "存储节点01", "磁盘故障", f"温度过高：85°C {t}", spaced=True)

    def test_line_feed_in_detail(self):
        t = token()
        self.check_record(zh.NODE_ADDRESS, zh.NODE_TRAP_ITEMID,
                          "array-7", "two lines", f"first line\nsecond line {t}")

    def test_record_goes_to_host_of_its_address(self):
        t = token()
        self.check_record(zh.PEER_ADDRESS, zh.PEER_TRAP_ITEMID, "array-9", "Fan", f"fan 2 {t}")
        rows = SERVER.psql(f"select count(*) from history_log where itemid={zh.NODE_TRAP_ITEMID} "
                           f"and value like '%{t}%'")
        self.assertEqual(rows, [["0"]], "record also stored for the other host")


class TrapIntegrityTest(E2ECase):
    """Records that once cost other records: each case holds the server's
    trap reader still while it writes, so that everything is read in one
    pass, as a burst is."""

    def stored(self, itemid, mark):
        rows = SERVER.wait_rows(
            f"select value from history_log where itemid={itemid} and value like '%{mark}%'",
            lambda r: len(r) > 0)
        self.assertEqual(len(rows), 1, f"record with {mark} stored {len(rows)} times")
        return rows[0][0]

    def stamp_of(self, value):
        m = re.fullmatch(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) .*", value, re.DOTALL)
        self.assertIsNotNone(m, f"stored value {value!r}")
        return m.group(1)

    def test_nul_in_an_alarm_loses_no_other_alarm(self):
        # The three runs in one second, the NUL one's record first in the
        # file: each attempt starts them together just after a second begins
        # (the NUL one a moment ahead), since one after the other they take
        # seconds where a run is slow (a sanitizer build on a loaded
        # machine). An attempt that missed either is checked all the same
        # and tried again.
        deadline = time.monotonic() + 90
        while True:
            t = token()
            alarms = [
                (zh.NODE_ADDRESS, zh.NODE_TRAP_ITEMID, "array\x007", "Disk", f"slot\x003 {t}"),
                (zh.PEER_ADDRESS, zh.PEER_TRAP_ITEMID, "array-9", "Fan", f"fan 2 {t}"),
                (zh.THIRD_ADDRESS, zh.THIRD_TRAP_ITEMID, "array-11", "Power", f"psu 1 {t}"),
            ]
            log_before = len(self.kestrin.log_text())
            file_before = os.path.getsize(SERVER.trap_file)
            time.sleep(1.02 - time.time() % 1)
            with SERVER.trap_reader_paused():
                runs = []
                for address, _, host, message, detail in alarms:
                    runs.append(self.kestrin.start("alarm", address, hexed(host), hexed(message),
                                                   hexed(detail)))
                    time.sleep(0.02)
                for run in runs:
                    _, err = run.communicate(timeout=60)
                    self.assertEqual(run.returncode, 0, err)
                with open(SERVER.trap_file, "rb") as f:
                    f.seek(file_before)
                    written = f.read()
            stamps = set()
            for _, itemid, host, message, detail in alarms:
                value = self.stored(itemid, t)
                stamp = self.stamp_of(value)
                stamps.add(stamp)
                record = f"[{host}][{message}][{detail}]".replace("\x00", "\u2400")
                self.assertEqual(value, f"{stamp} {record}")
            log = self.kestrin.log_text()[log_before:]
            warnings = [line for line in log.splitlines() if line.startswith("[WARN][")]
            self.assertEqual(len(warnings), 1, log)
            self.assertTrue(warnings[0].endswith(" [NUL written as U+2400 in: [host detail]]"),
                            warnings[0])
            places = [written.find(mark.encode()) for mark in
                      (f"slot\u24003 {t}", f"fan 2 {t}", f"psu 1 {t}")]
            self.assertNotIn(-1, places, written)
            if len(stamps) == 1 and places[0] == min(places):
                break
            self.assertLess(time.monotonic(), deadline,
                            f"no attempt fitted the runs into one second with the NUL one first: "
                            f"{stamps}, {places}")
        self.assertNoErrorEntries()
        self.assertServerLogClean()

    def test_alarm_after_a_torn_record_is_stored_exactly(self):
        t = token()
        torn = f"2024/01/02 03:04:05 ZBXTRAP {zh.NODE_ADDRESS} [array-7][Disk][cut sh"
        with SERVER.trap_reader_paused():
            SERVER.append_trap(f"{torn}{t}")  # a write that stopped short: no line feed
            start, end = self.kestrin.run("alarm", zh.PEER_ADDRESS, hexed("array-9"),
                                          hexed("after torn"), hexed(f"whole {t}"))
        value = self.stored(zh.PEER_TRAP_ITEMID, f"whole {t}")
        stamp = self.stamp_of(value)
        self.assertEqual(value, f"{stamp} [array-9][after torn][whole {t}]")
        self.assertTrue(start <= calendar.timegm(time.strptime(stamp, "%Y/%m/%d %H:%M:%S")) <= end)
        # What the torn write left is a trap of its own, cut where it stopped.
        self.assertEqual(self.stored(zh.NODE_TRAP_ITEMID, f"cut sh{t}"),
                         f"2024/01/02 03:04:05 [array-7][Disk][cut sh{t}")
        self.assertNoErrorEntries()
        self.assertServerLogClean()


class MonitorTest(E2ECase):
    """Monitor runs: what the server stored and what it answered."""

    def run_monitor(self, *args, requests):
        mark = RELAY.mark()
        start, end = self.kestrin.run("monitor", *args)
        got = RELAY.since(mark, requests)
        self.assertEqual(len(got), requests, "connections made")
        return start, end, got

    def sent_items(self, exchange):
        frame = relay.split_frame(exchange.request)
        self.assertIsNotNone(frame, f"not a ZBXD frame: {exchange.request[:40]!r}")
        body = json.loads(frame[3])
        return body["data"]

    def reply_info(self, exchange):
        frame = relay.split_frame(exchange.reply)
        self.assertIsNotNone(frame, f"reply {exchange.reply!r}")
        return json.loads(frame[3])

    def test_all_three_rules_store_nine_values(self):
        t = token()
        args = ["kestrin-node", f"42.{t}", "StoragePool01", "pool0", "ManagementCluster1",
                f"d-out-{t}", f"n-out-{t}", f"d-in-{t}", f"unused-{t}", f"perct-{t}"]

        def pos(n):  # the argument at position n of the command line
            return args[n - 2]

        start, end, got = self.run_monitor(*args, requests=3)
        expected = [
            [("fusioncube.StoragePool01", pos(3))],
            [("fusioncube.ManagementCluster1.memory", pos(3))],
            [("fusioncube.pool0.cpu", pos(6)),
             ("fusioncube.pool0.memory", pos(3)),
             ("fusioncube.pool0.net.in", pos(4)),
             ("fusioncube.pool0.net.out", pos(8)),
             ("fusioncube.pool0.disk.in", pos(9)),
             ("fusioncube.pool0.disk.out", pos(7)),
             ("fusioncube.pool0.disk.perct", pos(11))],
        ]
        sent_clock = {}
        for exchange, want in zip(got, expected):
            items = self.sent_items(exchange)
            self.assertEqual([(i["key"], i["value"]) for i in items], want)
            for i in items:
                self.assertEqual(i["host"], "kestrin-node")
                self.assertTrue(start <= i["clock"] <= end, f"clock {i['clock']} outside the run")
                self.assertTrue(0 <= i["ns"] <= 999999999, f"ns {i['ns']}")
                sent_clock[i["key"]] = (i["clock"], i["ns"])
            reply = self.reply_info(exchange)
            self.assertEqual(reply.get("response"), "success")
            self.assertIn(f"processed: {len(want)}; failed: 0;", reply.get("info", ""))

        keys = [k for want in expected for k, _ in want]
        self.assertEqual(sorted(keys), sorted(zh.TRAPPER_KEYS))
        values = {k: v for want in expected for k, v in want}
        for key in keys:
            itemid = zh.FIRST_TRAPPER_ITEMID + zh.TRAPPER_KEYS.index(key)
            rows = SERVER.wait_rows(
                f"select clock, ns, value from history_text where itemid={itemid} "
                f"and clock >= {start} and clock <= {end} and value = '{values[key]}'",
                lambda r: len(r) > 0)
            clock, ns = sent_clock[key]
            self.assertEqual(rows, [[str(clock), str(ns), values[key]]], key)
        # Position 10 is part of no request.
        self.assertFalse(any(f"unused-{t}".encode() in e.request for e in got))
        self.assertNoErrorEntries()
        self.assertServerLogClean()

    def stored_burst(self, t, count):
        """The values of rule 1's item that carry `t`, once `count` are stored,
        as {value: (clock, ns)}."""
        rows = SERVER.wait_rows(
            f"select value, clock, ns from history_text where itemid={zh.FIRST_TRAPPER_ITEMID} "
            f"and value like '%-{t}'", lambda r: len(r) >= count)
        return {value: (int(clock), int(ns)) for value, clock, ns in rows}

    def sent_burst(self, exchanges):
        """{value: (clock, ns)} of one-item requests, checking each reply."""
        sent = {}
        for exchange in exchanges:
            (item,) = self.sent_items(exchange)
            sent[item["value"]] = (item["clock"], item["ns"])
            self.assertIn("processed: 1; failed: 0;", self.reply_info(exchange).get("info", ""))
        return sent

    def run_burst(self, t, values):
        """Runs a monitor event for each of `values` (all carrying `t`) at
        once; checks that each was sent, answered and stored once with its
        nanoseconds; gives what was sent, as {value: (clock, ns)}."""
        mark = RELAY.mark()
        runs = [self.kestrin.start("monitor", "kestrin-node", v, "StoragePool01", "x", "y")
                for v in values]
        for run in runs:
            _, err = run.communicate(timeout=120)
            self.assertEqual(run.returncode, 0, err)
        sent = self.sent_burst(RELAY.since(mark, len(values), timeout=60))
        self.assertEqual(sorted(sent), sorted(values))
        stored = self.stored_burst(t, len(values))
        self.assertEqual(sorted(stored), sorted(values))
        for value, (clock, ns) in stored.items():
            # The server moves a value's clock by the seconds between the
            # request's clock and its arrival, and keeps its nanoseconds.
            self.assertEqual(ns, sent[value][1], value)
            self.assertIn(clock - sent[value][0], (0, 1), value)
        return sent

    def test_fifty_concurrent_runs_of_one_item_store_all_fifty(self):
        # The server keys its history by item, clock and nanoseconds: values
        # of one item within one second are all kept only when their
        # nanoseconds differ.
        t = token()
        self.run_burst(t, [f"{n}-{t}" for n in range(50)])
        self.assertNoErrorEntries()
        self.assertServerLogClean()

    def test_five_runs_in_one_second_store_five(self):
        # The five start together just after a second has turned, so that
        # even slow runs (a sanitizer build on a loaded machine) take their
        # clocks in one second; an attempt whose clocks still span two proves
        # nothing about that second and is tried again.
        deadline = time.monotonic() + 60
        while True:
            t = token()
            values = [f"{n}-{t}" for n in range(5)]
            time.sleep(1 - time.time() % 1 + 0.01)
            sent = self.run_burst(t, values)
            self.assertEqual(len({ns for _, ns in sent.values()}), len(values),
                             f"nanoseconds shared: {sent}")
            if len({clock for clock, _ in sent.values()}) == 1:
                break
            self.assertLess(time.monotonic(), deadline,
                            "no attempt fitted five runs into one second")
        self.assertNoErrorEntries()
        self.assertServerLogClean()

    def test_rejected_value_gives_an_error_entry(self):
        # Rule 1 sends a key the server does not know; rule 3 sends seven it
        # knows, and rule 2 does not fire.
        t = token()
        args = ["kestrin-node", f"7.{t}", "StoragePool09", "pool0", "cpu-9",
                f"a{t}", f"b{t}", f"c{t}", "unused", f"d{t}"]
        start, end, got = self.run_monitor(*args, requests=2)
        self.assertIn("processed: 0; failed: 1;", self.reply_info(got[0])["info"])
        self.assertIn("processed: 7; failed: 0;", self.reply_info(got[1])["info"])
        errors = self.kestrin.error_entries()
        self.assertEqual(len(errors), 1, "\n".join(errors) or self.kestrin.log_text())
        self.assertIn("failed: 1", errors[0])
        itemid = zh.FIRST_TRAPPER_ITEMID + zh.TRAPPER_KEYS.index("fusioncube.pool0.memory")
        rows = SERVER.wait_rows(
            f"select value from history_text where itemid={itemid} and value = '{args[1]}'",
            lambda r: len(r) > 0)
        self.assertEqual(rows, [[args[1]]], "the accepted request was stored")

    def test_unknown_host_gives_an_error_entry(self):
        start, end, got = self.run_monitor("no-such-host", "1", "StoragePool01", "x", "y",
                                           requests=1)
        self.assertIn("failed: 1;", self.reply_info(got[0])["info"])
        errors = self.kestrin.error_entries()
        self.assertEqual(len(errors), 1, self.kestrin.log_text())
        self.assertIn("failed: 1", errors[0])


class FramingTest(E2ECase):
    """kestrin frames its requests as Zabbix's own zabbix_sender does: the
    same header, flags and length fields, the same JSON members in the same
    order; ours carries the clocks and their nanoseconds, as zabbix_sender's
    does when it is given them (-T -N). Both talk to a recording listener that answers like the
    server: the same values at the same clocks, sent twice to the real server,
    would be dropped there as duplicates."""

    @classmethod
    def setUpClass(cls):
        cls.listener = relay.Relay()

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()

    def setUp(self):
        self.kestrin = Kestrin(self.listener.port)
        self.addCleanup(self.kestrin.close)

    def capture_sender(self, lines, with_clocks):
        """zabbix_sender's request for `lines` of (host, key, clock, ns, value)."""
        path = os.path.join(self.kestrin.dir, "sender-input.txt")
        with open(path, "w") as f:
            for host, key, clock, ns, value in lines:
                f.write(f"{host} {key} {clock} {ns} {value}\n" if with_clocks
                        else f"{host} {key} {value}\n")
        mark = self.listener.mark()
        argv = ["zabbix_sender", "-z", "127.0.0.1", "-p", str(self.listener.port), "-i", path]
        if with_clocks:
            argv[1:1] = ["-T", "-N"]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        got = self.listener.since(mark, 1)
        self.assertEqual(len(got), 1)
        return got[0]

    def check_header(self, data, who):
        frame = relay.split_frame(data)
        self.assertIsNotNone(frame, f"{who}: no ZBXD header in {data[:20]!r}")
        flags, length, reserved, body = frame
        self.assertEqual(flags, 0x01, who)
        self.assertEqual(reserved, b"\0\0\0\0", who)
        self.assertEqual(length, len(body), f"{who}: length field against body")
        return body

    def compare(self, args, requests, which):
        mark = self.listener.mark()
        self.kestrin.run("monitor", *args)
        ours_ex = self.listener.since(mark, requests)[which]
        ours_body = self.check_header(ours_ex.request, "kestrin")
        ours = ordered(ours_body)
        lines = [(dict(i)["host"], dict(i)["key"], dict(i)["clock"], dict(i)["ns"],
                  dict(i)["value"]) for i in dict(ours)["data"]]

        for with_clocks in (False, True):
            theirs_ex = self.capture_sender(lines, with_clocks)
            theirs_body = self.check_header(theirs_ex.request, "zabbix_sender")
            self.assertEqual(ours_ex.request[:5], theirs_ex.request[:5])
            theirs = ordered(theirs_body)
            if with_clocks:
                # Identical items; at the top, zabbix_sender adds "ns".
                self.assertEqual(dict(ours)["data"], dict(theirs)["data"])
                self.assertEqual(members(ours), [m for m in members(theirs) if m != "ns"])
            else:
                self.assertEqual(members(theirs), ["request", "data"])
                self.assertEqual(members(ours), ["request", "data", "clock"])
                self.assertEqual(dict(ours)["request"], dict(theirs)["request"])
                self.assertEqual([[p for p in item if p[0] not in ("clock", "ns")]
                                  for item in dict(ours)["data"]],
                                 dict(theirs)["data"])
        # Compact, as zabbix_sender writes it: no blanks between tokens.
        self.assertEqual(ours_body.decode(),
                         json.dumps(json.loads(ours_body), separators=(",", ":"), ensure_ascii=False))
        self.assertNoErrorEntries()

    def test_one_value(self):
        self.compare(["kestrin-node", f"v{token()}", "StoragePool01", "x", "y"], 1, 0)

    def test_seven_values(self):
        t = token()
        self.compare(["kestrin-node", f"m{t}", f"i{t}", "pool0", f"c{t}",
                      f"do{t}", f"no{t}", f"di{t}", "-", f"p{t}"], 1, 0)


if __name__ == "__main__":
    unittest.main()
