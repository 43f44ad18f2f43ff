"""End-to-end tests of what an operator does around kestrin: asks
`kestrin check` about the settings and the server, and rotates the trap file
with logrotate while alarms keep coming.

They share the server of test_e2e (run.py brings it up once) and run the
binary the same way, in a folder of its own with its own app.ini.
"""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import test_e2e
import zabbix_harness as zh
from test_e2e import E2ECase, hexed, token

SERVER = None


def setUpModule():
    global SERVER
    if not os.access(test_e2e.BINARY, os.X_OK):
        raise RuntimeError(f"no kestrin binary at {test_e2e.BINARY}; build it or set KESTRIN_BINARY")
    SERVER = test_e2e.SHARED_SERVER or test_e2e.start_server()
    # test_e2e's helpers read its module globals.
    test_e2e.SERVER = SERVER
    test_e2e.RELAY = test_e2e.relay.Relay(("127.0.0.1", SERVER.port))


def tearDownModule():
    global SERVER
    if test_e2e.RELAY:
        test_e2e.RELAY.close()
    if SERVER and SERVER is not test_e2e.SHARED_SERVER:
        SERVER.stop()
    test_e2e.SERVER = test_e2e.RELAY = SERVER = None


class CheckTest(E2ECase):
    """`kestrin check` against the real server: every check passes, nothing
    reaches the server but a connection, and a wrong port is a problem."""

    def run_check(self):
        r = subprocess.run([self.kestrin.binary, "check"], cwd=self.kestrin.dir,
                           capture_output=True, text=True, timeout=60,
                           env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
        return r.returncode, r.stdout

    def point_at(self, port):
        path = os.path.join(self.kestrin.dir, "bin", "app.ini")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(f"Port={test_e2e.RELAY.port}", f"Port={port}"))

    def test_all_is_well_against_the_server(self):
        self.point_at(SERVER.port)
        size = os.path.getsize(SERVER.trap_file)
        status, out = self.run_check()
        self.assertEqual(status, 0, out)
        self.assertTrue(out.endswith("\nall is well\n"), out)
        self.assertIn(f"ok        server 127.0.0.1:{SERVER.port} (127.0.0.1:{SERVER.port}) "
                      "accepted a connection", out)
        self.assertIn(f"ok        trap file {SERVER.trap_file} exists", out)
        self.assertEqual(os.path.getsize(SERVER.trap_file), size, "check appended to the trap file")
        self.assertNoErrorEntries()
        self.assertIn("[check: all is well]", self.kestrin.log_text())
        self.assertServerLogClean()

    def test_a_port_without_server_is_a_problem(self):
        port = zh.free_port()
        self.point_at(port)
        status, out = self.run_check()
        self.assertEqual(status, 1, out)
        self.assertIn(f"problem   server 127.0.0.1:{port}: dial tcp 127.0.0.1:{port}: connect: "
                      "connection refused\n", out)
        self.assertTrue(out.endswith("\n1 problem found\n"), out)


class RotationTest(E2ECase):
    """logrotate moves the trap file away and creates it anew, again and
    again, while alarms keep running: the server stores every alarm once.

    The server's trap reader looks at the file about once a second; when it
    finds another file under the name it reads the old one to its end and
    then follows the new one. Rotations are spaced wider than that, since a
    file rotated in and out between two looks would never be read."""

    SPACING = 2.0  # seconds between rotations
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
            for _ in range(rotations):
                time.sleep(self.SPACING)
                self.rotate(conf)
        finally:
            stop.set()
            for th in threads:
                th.join(60)
        self.assertEqual(failures, [])
        made = [n for n in set(os.listdir(SERVER.dir)) - before if n.startswith("snmptraps.log.")]
        self.assertEqual(len(made), rotations, "rotated files")
        self.assertGreaterEqual(len(sent), 200, "too few alarms ran to prove anything")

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
            f"    sleep 0.3 && touch {path} && chmod 0644 {path}{chown}", "endscript"]), 3)


if __name__ == "__main__":
    unittest.main()
