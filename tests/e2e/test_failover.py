"""End-to-end tests of HA node lists: two zabbix_server nodes on the suite's
database, kestrin's Host listing both. The active node is killed; values of
events before, during and after the failover are all stored, once. And a
node that takes each request and resets before the real server in the list:
the server gets them all.

It takes about a minute, most of it the cluster's own failover delay, so
run.py runs it for the first binary only. It stops the suite's standalone
server for its time and starts it again after.
"""

import re
import socket
import struct
import threading
import time
import unittest

import test_e2e
import zabbix_harness as zh
from test_spool import SpoolCase, event, setUpModule, tearDownModule  # noqa: F401
from test_e2e import token

ACTIVE = re.compile(r'node (started in|switched to) "active" mode')
TRAPPER = re.compile(r"started \[trapper #1\]")


class FailoverTest(SpoolCase):
    def wait_log(self, node, patterns, since, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = node.log()[since:]
            if all(p.search(text) for p in patterns):
                return True
            time.sleep(0.2)
        return False

    def test_no_value_is_lost_to_a_failover(self):
        server = test_e2e.SERVER
        t = token()
        runs = {}
        nodes = []
        server.stop_server()
        try:
            # The standalone server's row would keep HA nodes from starting.
            server.psql("delete from ha_node")
            a = server.start_ha_node("kestrin-a", zh.free_port())
            nodes.append(a)
            self.assertTrue(ACTIVE.search(a.log()), "the first node is the active one")
            a.runtime_control("ha_set_failover_delay=10s")
            b = server.start_ha_node("kestrin-b", zh.free_port())
            nodes.append(b)
            self.assertFalse(ACTIVE.search(b.log()), "the second node is a standby")
            # In app.ini a ";" starts a comment unless the value is in backticks.
            self.configure(1, host=f"`127.0.0.1:{a.port};127.0.0.1:{b.port}`")

            # Before: the active node takes them. The killed node's cache
            # could lose a value the server took: wait until it is stored.
            for n in range(2):
                runs[f"{t}-{n}"] = self.kestrin.run(*event(f"{t}-{n}"))
            self.stored(t, 2 * 2)
            self.assertEqual(self.kestrin.error_entries(), [], self.kestrin.log_text())

            since = len(b.log())
            a.kill()
            killed = time.monotonic()
            # During: neither node listens; the values are kept.
            n = 2
            while not ACTIVE.search(b.log()[since:]):
                self.assertLess(time.monotonic() - killed, 90, "the standby never took over")
                runs[f"{t}-{n}"] = self.kestrin.run(*event(f"{t}-{n}"))
                n += 1
                time.sleep(2)
            self.assertTrue(self.wait_log(b, [TRAPPER], since, 60), b.log()[since:][-3000:])
            took_over = time.monotonic() - killed
            during = n - 2
            self.assertGreater(during, 0)
            # Each event of the outage kept both its values, but the last
            # one may have met the standby as it took over, before its log
            # said so: that run's requests can have been taken at once.
            errors = [e for e in self.kestrin.error_entries() if "[发送失败: " in e]
            self.assertGreater(len(errors), 0, self.kestrin.log_text())
            self.assertGreaterEqual(len(errors), 2 * (during - 1), self.kestrin.log_text())
            self.assertLessEqual(len(errors), 2 * during, self.kestrin.log_text())
            self.assertTrue(all(" kept: " in e for e in errors), errors)
            # Both nodes named where both refused; right after the kill the
            # dying node's socket may still take a connection and reset it.
            self.assertTrue(any(f"127.0.0.1:{a.port}: connect: connection refused; " in e
                                and f"127.0.0.1:{b.port}: connect: connection refused" in e
                                for e in errors), errors)

            # After: the new active node takes the kept values and the new ones.
            for _ in range(2):
                runs[f"{t}-{n}"] = self.kestrin.run(*event(f"{t}-{n}"))
                n += 1
            self.assertEqual(self.kept(), [])
            # Every kept value re-sent, whichever runs re-sent them.
            resent = [int(m) for m in re.findall(r"\[spool re-sent values: (\d+)\]",
                                                 self.kestrin.log_text())]
            self.assertEqual(sum(resent), len(errors), self.kestrin.log_text())
            self.assertStoredOnce(t, runs)
            print(f"\n  standby active {took_over:.0f} s after the kill, "
                  f"{during} events kept meanwhile", end="")
        finally:
            for node in reversed(nodes):
                node.stop()
            server.psql("delete from ha_node")
            server.start_server()


class ResettingNode:
    """A node on 127.0.0.1 that takes each connection, reads the whole
    request and resets the connection without a byte of reply, as a node
    that stops under it does."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while len(data) < 13 or len(data) < 13 + int.from_bytes(data[5:13], "little"):
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                if data.startswith(b"ZBXD"):
                    self.requests += 1
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def close(self):
        self.done.set()
        self.thread.join()
        self.listener.close()


class ResettingNodeTest(SpoolCase):
    """About 1 s."""

    def test_a_node_that_accepts_and_resets_passes_each_request_on(self):
        node = ResettingNode()
        try:
            self.configure(1, host=f"`127.0.0.1:{node.port};127.0.0.1:{test_e2e.SERVER.port}`")
            t = token()
            runs = {f"{t}-{n}": self.kestrin.run(*event(f"{t}-{n}")) for n in range(5)}
        finally:
            node.close()
        self.assertEqual(node.requests, 2 * 5, "each request went to the resetting node first")
        self.assertEqual(self.kestrin.error_entries(), [], self.kestrin.log_text())
        self.assertEqual(self.kept(), [])
        self.assertStoredOnce(t, runs)


if __name__ == "__main__":
    unittest.main()
