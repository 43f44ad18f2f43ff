"""End-to-end tests of what an operator does around kestrin: asks
`kestrin check` about the settings and the server, rotates the trap file
with logrotate while alarms keep coming, and imports the template
templates/kestrin.yaml through the Zabbix frontend's API.

They share the server of test_e2e (run.py brings it up once) and run the
binary the same way, in a folder of its own with its own app.ini.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import test_e2e
import test_tls
import zabbix_harness as zh
from test_e2e import E2ECase, hexed, token

SERVER = None
# The static template in the format of the server's version.
TEMPLATE = zh.template_file("kestrin.yaml")
# The frontend of the server's version, for the modules that import it from here.
Frontend = zh.Frontend


def setUpModule():
    global SERVER
    if not os.access(test_e2e.BINARY, os.X_OK):
        raise RuntimeError(f"no kestrin binary at {test_e2e.BINARY}; build it or set KESTRIN_BINARY")
    SERVER = test_e2e.SHARED_SERVER or test_e2e.start_server()
    # The helpers of test_e2e and test_tls read their module globals.
    test_e2e.SERVER = test_tls.SERVER = SERVER
    test_e2e.RELAY = test_e2e.relay.Relay(("127.0.0.1", SERVER.port))


def tearDownModule():
    global SERVER
    if test_e2e.RELAY:
        test_e2e.RELAY.close()
    if SERVER and SERVER is not test_e2e.SHARED_SERVER:
        SERVER.stop()
    test_e2e.SERVER = test_e2e.RELAY = test_tls.SERVER = SERVER = None
# The static template in the format of the server's version.
TEMPLATE = zh.template_file("kestrin.yaml")
# The frontend of the server's version, for the modules that import it from here.
Frontend = zh.Frontend


def point_at(kestrin, port):
    """Points the run's app.ini at `port` in place of the relay's."""
    path = os.path.join(kestrin.dir, "bin", "app.ini")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace(f"Port={test_e2e.RELAY.port}", f"Port={port}"))


def run_check(kestrin):
    r = subprocess.run([kestrin.binary, "check"], cwd=kestrin.dir, capture_output=True,
                       text=True, timeout=60, env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
    return r.returncode, r.stdout


class LoopbackPeer:
    """A listener on 127.0.0.1 that is no Zabbix trapper: for each
    connection it reads what comes first, then sends `answer` (nothing:
    it only closes) and closes."""

    def __init__(self, answer):
        self.answer = answer
        self.got = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    self.got.append(conn.recv(65536))
                    conn.sendall(self.answer)
                except OSError:
                    pass

    def close(self):
        self.sock.close()
        self.thread.join(5)


def start_agent(folder):
    """A real Zabbix agent listening on a free port of 127.0.0.1, in the
    foreground; gives the process and its port once it listens."""
    port = zh.free_port()
    conf = os.path.join(folder, "zabbix_agentd.conf")
    with open(conf, "w") as f:
        f.write(f"LogType=console\nPidFile={folder}/agentd.pid\nListenIP=127.0.0.1\n"
                f"ListenPort={port}\nServer=127.0.0.1\nStartAgents=1\nAllowRoot=1\n")
    agent = subprocess.Popen([zh._find_tool("zabbix_agentd"), "-f", "-c", conf],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return agent, port
        except OSError:
            time.sleep(0.05)
    agent.kill()
    agent.wait()
    raise zh.HarnessError("zabbix_agentd did not listen")


class CheckTest(E2ECase):
    """`kestrin check` against the real server: every check passes, the
    server is asked with a request of no values, which it answers as a
    trapper and stores nothing of, and a port that is no trapper is a
    problem."""

    def test_all_is_well_against_the_server(self):
        size = os.path.getsize(SERVER.trap_file)
        mark = test_e2e.RELAY.mark()
        status, out = run_check(self.kestrin)  # through the relay, to see what passed
        self.assertEqual(status, 0, out)
        self.assertTrue(out.endswith("\nall is well\n"), out)
        port = test_e2e.RELAY.port
        self.assertIn(f"ok        server 127.0.0.1:{port} (127.0.0.1:{port}) answered as a Zabbix "
                      "trapper within 10 seconds; no value was sent\n", out)
        self.assertIn(f"ok        trap file {SERVER.trap_file} exists", out)
        self.assertEqual(os.path.getsize(SERVER.trap_file), size, "check appended to the trap file")
        [exchange] = test_e2e.RELAY.since(mark, 1)
        request = json.loads(exchange.request[13:])
        self.assertEqual((request["request"], request["data"]), ("sender data", []))
        reply = json.loads(exchange.reply[13:])
        self.assertEqual(reply["response"], "success")
        self.assertTrue(reply["info"].startswith("processed: 0; failed: 0; total: 0;"), reply)
        self.assertNoErrorEntries()
        self.assertIn("[check: all is well]", self.kestrin.log_text())
        self.assertServerLogClean()

    def test_a_run_that_fires_no_rule_is_told_and_counted(self):
        mark = test_e2e.RELAY.mark()
        self.kestrin.run("monitor", "kestrin-node", "17003.5", "pool-ssd-02", "abc", "cluster-b")
        self.assertIn('[monitor: no rule fired, nothing sent: host "kestrin-node"; position 4 '
                      '"pool-ssd-02" holds no "StoragePool0" (rule 1), position 6 "cluster-b" '
                      'holds no "ManagementCluster" (rule 2), position 5 "abc" holds no "0" '
                      '(rule 3)]', self.kestrin.log_text())
        status, out = run_check(self.kestrin)
        self.assertEqual(status, 0, out)
        self.assertIn("note      today's log so far: 1 monitor run fired no rule, so their values "
                      'were sent nowhere; they had host "kestrin-node"; position 4 ', out)
        self.assertEqual(len(test_e2e.RELAY.since(mark, 1)), 1, "only check's empty request")

    def test_a_port_without_server_is_a_problem(self):
        port = zh.free_port()
        point_at(self.kestrin, port)
        status, out = run_check(self.kestrin)
        self.assertEqual(status, 1, out)
        self.assertIn(f"problem   server 127.0.0.1:{port}: dial tcp 127.0.0.1:{port}: connect: "
                      "connection refused\n", out)
        self.assertTrue(out.endswith("\n1 problem found\n"), out)

    def test_the_agents_port_is_named(self):
        folder = tempfile.mkdtemp(prefix="kestrin-agent-")
        self.addCleanup(shutil.rmtree, folder, True)
        agent, port = start_agent(folder)
        try:
            self.kestrin.configure(port)
            status, out = run_check(self.kestrin)
        finally:
            agent.terminate()
            agent.wait(10)
        self.assertEqual(status, 1, out)
        self.assertIn(f"problem   server 127.0.0.1:{port} (127.0.0.1:{port}) accepted a connection "
                      "but did not answer as a Zabbix trapper: it answered as a Zabbix agent does "
                      '("ZBX_NOTSUPPORTED\\x00', out)
        self.assertIn("10050 is the Zabbix agent's port\n", out)
        self.assertTrue(out.endswith("\n1 problem found\n"), out)

    def test_a_peer_that_is_no_trapper_is_a_problem(self):
        answers = {
            "garbage": (b"HTTP/1.0 400 Bad Request\r\n\r\n",
                        "its answer is no Zabbix reply (no ZBXD header): "
                        '"HTTP/1.0 400 Bad Request\\r\\n\\r\\n"\n'),
            "close": (b"", "it closed the connection without answering\n"),
        }
        for name, (answer, says) in answers.items():
            with self.subTest(name):
                peer = LoopbackPeer(answer)
                self.addCleanup(peer.close)
                self.kestrin.configure(peer.port)
                status, out = run_check(self.kestrin)
                self.assertEqual(status, 1, out)
                self.assertIn(f"problem   server 127.0.0.1:{peer.port} (127.0.0.1:{peer.port}) "
                              "accepted a connection but did not answer as a Zabbix trapper: "
                              + says, out)
                self.assertIn("fix       point Port (or the node's own :port in Host) at the "
                              "trapper", out)
                self.assertIn("10051 by default", out)
                self.assertTrue(out.endswith("\n1 problem found\n"), out)
                self.assertEqual(len(peer.got), 1)
                self.assertEqual(json.loads(peer.got[0][13:])["data"], [])


class CheckTlsTest(test_tls.TlsCase):
    """With TLSConnect set, `kestrin check` does the handshake too: the right
    pre-shared key passes, a wrong one is a problem that names the cause."""

    def test_handshake_with_the_right_and_a_wrong_key(self):
        point_at(self.kestrin, SERVER.port)
        self.configure(**self.psk_keys())
        status, out = run_check(self.kestrin)
        self.assertEqual(status, 0, out)
        self.assertIn(f"ok        server 127.0.0.1:{SERVER.port} (127.0.0.1:{SERVER.port}) "
                      "answered as a Zabbix trapper over TLS within 10 seconds; no value was "
                      "sent\n", out)

        wrong = os.path.join(self.kestrin.dir, "wrong.psk")
        with open(wrong, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.chmod(wrong, 0o600)
        self.configure(TLSPSKFile=wrong)  # the later key wins
        status, out = run_check(self.kestrin)
        self.assertEqual(status, 1, out)
        self.assertIn("the server refused the pre-shared key", out)
        with open(wrong) as f:
            self.assertNotIn(f.read().strip(), out, "the key was shown")


class RotationTest(E2ECase):
    """logrotate moves the trap file away and creates it anew, again and
    again, while alarms keep running: the server stores every alarm once.

    The server's trap reader looks at the file about once a second; when it
    finds another file under the name it reads the old one to its end and
    then follows the new one. Rotations are spaced wider than that, since a
    file rotated in and out between two looks would never be read."""

    # Each rotation waits, too, until its share of the 150 alarms that
    # prove anything has run since the last, however slow the runs (the
    # sanitizer build on a loaded machine).
    SPACING = 3.0  # seconds between rotations at least
    ALARMS = 150
    WORKERS = 4

    def setUp(self):
        super().setUp()
        self.logrotate = shutil.which("logrotate") or "/usr/sbin/logrotate"
        if not os.access(self.logrotate, os.X_OK):
            self.fail("logrotate missing; run scripts/install-deps")
        self.work = tempfile.mkdtemp(prefix="kestrin-rotate-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.owner = "zabbix zabbix" if os.geteuid() == 0 else ""

    def write_conf(self, directives):
        conf = os.path.join(self.work, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(f"{SERVER.trap_file} {{\n    rotate 1000\n    nocompress\n    missingok\n"
                    + "".join(f"    {d}\n" for d in directives) + "}\n")
        os.chmod(conf, 0o644)
        return conf

    def rotate(self, conf):
        r = subprocess.run([self.logrotate, "-f", "-s", os.path.join(self.work, "state"), conf],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def check_rotations(self, conf, rotations):
        t = token()
        sent = []
        lock = threading.Lock()
        stop = threading.Event()
        failures = []

        def worker(n):
            i = 0
            while not stop.is_set():
                mark = f"rot-{t}-{n}-{i}"
                try:
                    self.kestrin.run("alarm", zh.NODE_ADDRESS, hexed("array-7"),
                                     hexed("rotation"), hexed(mark))
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append(repr(e))
                    return
                with lock:
                    sent.append(mark)
                i += 1
                time.sleep(0.05)

        before = set(os.listdir(SERVER.dir))
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(self.WORKERS)]
        for th in threads:
            th.start()
        try:
            for n in range(rotations):
                due = time.monotonic() + self.SPACING
                share = (n + 1) * self.ALARMS // rotations
                while (time.monotonic() < due or len(sent) < share) and not failures:
                    self.assertLess(time.monotonic() - due, 300, f"{len(sent)} alarms ran")
                    time.sleep(0.05)
                self.rotate(conf)
        finally:
            stop.set()
            for th in threads:
                th.join(60)
        self.assertEqual(failures, [])
        made = [n for n in set(os.listdir(SERVER.dir)) - before if n.startswith("snmptraps.log.")]
        self.assertEqual(len(made), rotations, "rotated files")
        self.assertGreaterEqual(len(sent), self.ALARMS, "too few alarms ran to prove anything")

        rows = SERVER.wait_rows(
            f"select value from history_log where itemid={zh.NODE_TRAP_ITEMID} "
            f"and value like '%rot-{t}-%'",
            lambda r: len(r) >= len(sent), timeout=60)
        stored = [row[0].rsplit("[", 1)[1].rstrip("]") for row in rows]
        missing = sorted(set(sent) - set(stored))
        self.assertEqual(missing, [], f"{len(missing)} of {len(sent)} alarms not stored")
        self.assertEqual(len(stored), len(sent), "some alarms stored twice")
        self.assertNoErrorEntries()
        self.assertServerLogClean()
        print(f"\n  {len(sent)} alarms over {rotations} rotations, all stored", flush=True)

    def test_create(self):
        # The setting an operator should use: rename, then create at once.
        self.check_rotations(self.write_conf([f"create 0644 {self.owner}".strip()]), 4)

    def test_file_created_late(self):
        # A rotation that leaves the name empty for 0.3 s, as a slow script
        # would: alarms in that gap wait for the file instead of failing.
        path = SERVER.trap_file
        chown = f" && chown {self.owner.replace(' ', ':')} {path}" if self.owner else ""
        self.check_rotations(self.write_conf([
            "nocreate", "postrotate",
            f"    sleep 0.3 && touch {path} && chmod 0644 {path}{chown}", "endscript"]), 4)


class TemplateTest(E2ECase):
    """templates/kestrin.yaml, in the format of the server's version,
    imported through the frontend's API and linked to a host: kestrin's
    values and alarms are stored under that host, and an alarm opens a
    problem."""

    ADDRESS = "127.0.0.3"  # the host's SNMP interface; only a text in the record

    @classmethod
    def setUpClass(cls):
        cls.frontend = Frontend(SERVER)

    @classmethod
    def tearDownClass(cls):
        cls.frontend.close()

    def link_host(self, name):
        api = self.frontend
        template = zh.import_template(api, TEMPLATE)
        host = zh.create_snmp_host(api, name, self.ADDRESS, template)
        items = api.call("item.get", {"hostids": [host], "output": ["itemid", "key_"]})
        return host, {i["key_"]: int(i["itemid"]) for i in items}

    def wait_until_known(self, host):
        known, said = zh.wait_until_known(SERVER.port, host, "fusioncube.node01.net.in")
        self.assertTrue(known, f"server does not take values for {host}: {said}")

    def test_values_and_alarms_are_stored_under_the_linked_host(self):
        t = token()
        name = f"kestrin-template-{t}"
        hostid, items = self.link_host(name)
        self.assertIn("snmptrap.fallback", items)
        self.assertIn("fusioncube.node01.disk.perct", items)
        self.assertEqual(len(items), 10)
        self.wait_until_known(name)

        # Rules 1 and 2 in one event, rule 3 in another: rule 3 sends V6,
        # which rule 2 tests, as the CPU value.
        self.kestrin.run("monitor", name, "41.5", "StoragePool01", "x", "ManagementCluster1")
        self.kestrin.run("monitor", name, "12.5", "100.25", "node01", "37.5",
                         "7", "8", "9", "0", "55.5")
        self.kestrin.run("alarm", self.ADDRESS, hexed("array-7"), hexed("Disk failure"),
                         hexed(f"slot 3 {t}"))
        want = {
            "fusioncube.StoragePool01": 41.5,
            "fusioncube.ManagementCluster1.memory": 41.5,
            "fusioncube.node01.cpu": 37.5,
            "fusioncube.node01.memory": 12.5,
            "fusioncube.node01.net.in": 100.25,
            "fusioncube.node01.net.out": 8.0,
            "fusioncube.node01.disk.in": 9.0,
            "fusioncube.node01.disk.out": 7.0,
            "fusioncube.node01.disk.perct": 55.5,
        }
        for key, value in want.items():
            rows = SERVER.wait_rows(
                f"select value from history where itemid={items[key]} and value={value}",
                lambda r: len(r) > 0)
            self.assertEqual([float(v) for (v,) in rows], [value], key)
        traps = SERVER.wait_rows(
            f"select value from history_log where itemid={items['snmptrap.fallback']} "
            f"and value like '%slot 3 {t}%'", lambda r: len(r) > 0)
        self.assertEqual(len(traps), 1)
        self.assertTrue(traps[0][0].endswith(f" [array-7][Disk failure][slot 3 {t}]"), traps)
        self.assertNoErrorEntries()

        trigger = self.frontend.call("trigger.get", {
            "hostids": [hostid], "search": {"description": "FusionCube alarm"},
            "output": ["triggerid"]})
        self.assertEqual(len(trigger), 1)
        problems = SERVER.wait_rows(
            f"select name from problem where source=0 and object=0 "
            f"and objectid={int(trigger[0]['triggerid'])}", lambda r: len(r) > 0)
        self.assertEqual(len(problems), 1)
        self.assertIn(f"slot 3 {t}", problems[0][0])


if __name__ == "__main__":
    unittest.main()
