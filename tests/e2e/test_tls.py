"""End-to-end tests of encrypted delivery: monitor values sent inside TLS,
with a pre-shared key and with certificates, to hosts of the real server
that accept nothing else, and the refusals that must store nothing and say
why.

The server has its CA, certificate and key (TLSCAFile, TLSCertFile,
TLSKeyFile); the harness makes them, and kestrin's, with the openssl command
line. The tests share the server of test_e2e (run.py brings it up once) and
go through its recording relay, so they also see that the bytes on the wire
are not the request in the clear.
"""

import os
import socket
import subprocess
import threading
import time
import unittest

import relay
import test_e2e
import zabbix_harness as zh
from test_e2e import E2ECase, token

SERVER = None


def setUpModule():
    global SERVER
    if not os.access(test_e2e.BINARY, os.X_OK):
        raise RuntimeError(f"no kestrin binary at {test_e2e.BINARY}; build it or set KESTRIN_BINARY")
    SERVER = test_e2e.SHARED_SERVER or test_e2e.start_server()
    # test_e2e's helpers read its module globals.
    test_e2e.SERVER = SERVER
    test_e2e.RELAY = relay.Relay(("127.0.0.1", SERVER.port))


def tearDownModule():
    global SERVER
    if test_e2e.RELAY:
        test_e2e.RELAY.close()
    if SERVER and SERVER is not test_e2e.SHARED_SERVER:
        SERVER.stop()
    test_e2e.SERVER = test_e2e.RELAY = SERVER = None


def first_item(host):
    return {zh.PSK_HOST: zh.FIRST_PSK_ITEMID, zh.CERT_HOST: zh.FIRST_CERT_ITEMID}[host]


class TlsCase(E2ECase):
    def configure(self, **keys):
        """Appends TLS keys to the run's app.ini."""
        with open(os.path.join(self.kestrin.dir, "bin", "app.ini"), "a") as f:
            for name, value in keys.items():
                f.write(f"{name}={value}\n")

    def psk_keys(self, key_file=None):
        return dict(TLSConnect="psk", TLSPSKIdentity=zh.PSK_IDENTITY,
                    TLSPSKFile=key_file or SERVER.tls_file("host.psk"))

    def cert_keys(self, client="client", subject=zh.SERVER_SUBJECT):
        return dict(TLSConnect="cert", TLSCAFile=SERVER.tls_file("ca.crt"),
                    TLSCertFile=SERVER.tls_file(f"{client}.crt"),
                    TLSKeyFile=SERVER.tls_file(f"{client}.key"),
                    TLSServerCertIssuer=zh.CA_SUBJECT, TLSServerCertSubject=subject)

    def run_monitor(self, args, requests):
        mark = test_e2e.RELAY.mark()
        start, end = self.kestrin.run("monitor", *args)
        got = test_e2e.RELAY.since(mark, requests)
        self.assertEqual(len(got), requests, "connections made")
        return start, end, got

    def assertEncrypted(self, exchange, secret):
        # A TLS handshake record (content type 22) first, and never the
        # request or its values in the clear.
        self.assertEqual(exchange.request[:1], b"\x16", exchange.request[:20])
        self.assertNotIn(b"ZBXD", exchange.request)
        self.assertNotIn(secret.encode(), exchange.request)

    def stored(self, host, key, value, wait=True, since=0):
        """The values `value` of `key` stored for `host` with a clock of at
        least `since`: some values of a three-rule run are the same in every
        run, and each build's run stores its own."""
        itemid = first_item(host) + zh.TRAPPER_KEYS.index(key)
        query = (f"select value from history_text where itemid={itemid} and value = '{value}'"
                 f" and clock >= {int(since)}")
        if wait:
            return SERVER.wait_rows(query, lambda r: len(r) > 0)
        return SERVER.psql(query)

    def sentinel(self, host, tls_args):
        """Stores a value with zabbix_sender on `host` and waits for it, so
        that anything sent before it would have been stored by then."""
        value = f"sentinel-{token()}"
        r = subprocess.run(["zabbix_sender", "-z", "127.0.0.1", "-p", str(SERVER.port),
                            "-s", host, "-k", zh.TRAPPER_KEYS[0], "-o", value, *tls_args],
                           capture_output=True, text=True, timeout=30)
        self.assertIn("failed: 0;", r.stdout, r.stdout + r.stderr)
        self.assertEqual(self.stored(host, zh.TRAPPER_KEYS[0], value), [[value]])


class EncryptedDeliveryTest(TlsCase):
    """All nine values of a three-rule run stored for a host that accepts
    only PSK, and for one that accepts only certificates."""

    def check_nine_values(self, host):
        t = token()
        args = [host, f"42.{t}", "StoragePool01", "pool0", "ManagementCluster1",
                f"d-out-{t}", f"n-out-{t}", f"d-in-{t}", f"unused-{t}", f"perct-{t}"]

        def pos(n):
            return args[n - 2]

        start, _, got = self.run_monitor(args, requests=3)
        for exchange in got:
            self.assertEncrypted(exchange, t)
        values = {
            "fusioncube.StoragePool01": pos(3),
            "fusioncube.ManagementCluster1.memory": pos(3),
            "fusioncube.pool0.cpu": pos(6),
            "fusioncube.pool0.memory": pos(3),
            "fusioncube.pool0.net.in": pos(4),
            "fusioncube.pool0.net.out": pos(8),
            "fusioncube.pool0.disk.in": pos(9),
            "fusioncube.pool0.disk.out": pos(7),
            "fusioncube.pool0.disk.perct": pos(11),
        }
        self.assertEqual(sorted(values), sorted(zh.TRAPPER_KEYS))
        for key, value in values.items():
            self.assertEqual(self.stored(host, key, value, since=start), [[value]], key)
        self.assertNoErrorEntries()
        self.assertServerLogClean()

    def test_pre_shared_key(self):
        self.configure(**self.psk_keys())
        self.check_nine_values(zh.PSK_HOST)

    def test_certificates(self):
        self.configure(**self.cert_keys())
        self.check_nine_values(zh.CERT_HOST)


class RefusalTest(TlsCase):
    """Each refusal stores nothing and gives one ERROR entry that names its
    cause."""

    def check_refused(self, host, keys, cause, sentinel_args):
        self.configure(**keys)
        t = token()
        self.run_monitor([host, f"refused-{t}", "StoragePool01", "x", "y"], requests=1)
        errors = self.kestrin.error_entries()
        self.assertEqual(len(errors), 1, self.kestrin.log_text())
        self.assertIn(cause, errors[0])
        self.sentinel(host, sentinel_args)
        self.assertEqual(self.stored(host, zh.TRAPPER_KEYS[0], f"refused-{t}", wait=False), [])
        return errors[0]

    def psk_sender_args(self):
        return ["--tls-connect", "psk", "--tls-psk-identity", zh.PSK_IDENTITY,
                "--tls-psk-file", SERVER.tls_file("host.psk")]

    def cert_sender_args(self):
        return ["--tls-connect", "cert", "--tls-ca-file", SERVER.tls_file("ca.crt"),
                "--tls-cert-file", SERVER.tls_file("client.crt"),
                "--tls-key-file", SERVER.tls_file("client.key")]

    def test_wrong_pre_shared_key(self):
        wrong = os.path.join(self.kestrin.dir, "wrong.psk")
        with open(wrong, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.chmod(wrong, 0o600)
        entry = self.check_refused(zh.PSK_HOST, self.psk_keys(wrong),
                                   "the server refused the pre-shared key", self.psk_sender_args())
        with open(wrong) as f:
            self.assertNotIn(f.read().strip(), entry)

    def test_client_certificate_from_another_ca(self):
        self.check_refused(zh.CERT_HOST, self.cert_keys(client="other-client"),
                           "did not accept our certificate (TLSCertFile)", self.cert_sender_args())

    def test_server_certificate_subject_that_does_not_match(self):
        entry = self.check_refused(zh.CERT_HOST, self.cert_keys(subject="CN=another-server"),
                                   "does not match TLSServerCertSubject", self.cert_sender_args())
        self.assertIn(f'subject "{zh.SERVER_SUBJECT}"', entry)

    def test_unencrypted_send_to_psk_only_host(self):
        self.check_refused(zh.PSK_HOST, dict(TLSConnect="unencrypted"),
                           "failed: 1; total: 1", self.psk_sender_args())
        self.assertIn("TLSConnect is unencrypted: a host that accepts only encrypted connections",
                      self.kestrin.error_entries()[0])


class CheckTest(TlsCase):
    """`kestrin check` does the handshake too: it passes with the host's key
    and names the refusal of a wrong one, sending nothing either way."""

    def run_check(self):
        path = os.path.join(self.kestrin.dir, "bin", "app.ini")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(f"Port={test_e2e.RELAY.port}", f"Port={SERVER.port}"))
        r = subprocess.run([self.kestrin.binary, "check"], cwd=self.kestrin.dir,
                           capture_output=True, text=True, timeout=60,
                           env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
        return r.returncode, r.stdout

    def test_handshake_with_the_key(self):
        self.configure(**self.psk_keys())
        status, out = self.run_check()
        self.assertEqual(status, 0, out)
        self.assertIn(f"ok        server 127.0.0.1:{SERVER.port} (127.0.0.1:{SERVER.port}) "
                      "answered as a Zabbix trapper over TLS", out)

    def test_wrong_key_is_a_problem(self):
        wrong = os.path.join(self.kestrin.dir, "wrong.psk")
        with open(wrong, "w") as f:
            f.write(os.urandom(16).hex() + "\n")
        os.chmod(wrong, 0o600)
        self.configure(**self.psk_keys(wrong))
        status, out = self.run_check()
        self.assertEqual(status, 1, out)
        self.assertIn("the server refused the pre-shared key", out)


class CertificateOutageTest(TlsCase):
    """Bursts of certificate-mode runs at once, with a spool, while the
    server is stopped with SIGTERM and started again: whatever the stop cuts
    (a connection refused, a handshake or a request closed or reset without a
    reply) is kept, and in the end every value is stored exactly once. About
    25 s, most of it the server's stop and start."""

    RUNS = 150  # two values each: 300 values
    AT_ONCE = 25

    def test_a_stop_during_bursts_loses_nothing_and_stores_nothing_twice(self):
        spool = os.path.join(self.kestrin.dir, "spool")
        self.kestrin.configure(SERVER.port, SpoolPath=spool)
        self.configure(**self.cert_keys())
        t = token()
        values = [f"{t}-{n}" for n in range(self.RUNS)]

        # The second wave meets the stop as it happens, the third the
        # stopped server whatever the stop's pace (it starts once the server
        # is down, and the server comes back once it is done), the rest the
        # start and the server up again.
        stopped = threading.Event()
        resume = threading.Event()

        def outage():
            SERVER.stop_server()
            stopped.set()
            resume.wait(300)
            SERVER.start_server()

        began = time.monotonic()
        stopper = threading.Thread(target=outage)
        waves = [values[i:i + self.AT_ONCE] for i in range(0, len(values), self.AT_ONCE)]
        try:
            for n, wave in enumerate(waves):
                if n == 1:
                    stopper.start()
                if n == 2:
                    self.assertTrue(stopped.wait(120), "the server did not stop")
                procs = [self.kestrin.start("monitor", zh.CERT_HOST, value, "StoragePool01", "x",
                                            "ManagementCluster1") for value in wave]
                for proc in procs:
                    self.assertEqual(proc.wait(60), 0, proc.stderr.read())
                    proc.stderr.close()
                if n == 2:
                    resume.set()
        finally:
            resume.set()
            if stopper.ident is not None:
                stopper.join()
        kept = [e for e in self.kestrin.error_entries() if "[发送失败: " in e and " kept: " in e]
        self.assertGreaterEqual(len(kept), 2 * self.AT_ONCE,
                                "the runs of the stopped server kept less than their values: "
                                + self.kestrin.log_text()[-3000:])
        for e in self.kestrin.error_entries():
            self.assertNotIn("did not accept our certificate", e)
        # The server just started may still be slow to take them all.
        deadline = time.monotonic() + 60
        while any(name.endswith(".req") for name in os.listdir(spool)):
            if time.monotonic() > deadline:
                break
            self.kestrin.run("flush")
            time.sleep(0.5)
        self.assertEqual([n for n in os.listdir(spool) if n.endswith(".req")], [],
                         self.kestrin.log_text()[-3000:])

        items = [first_item(zh.CERT_HOST) + zh.TRAPPER_KEYS.index(key)
                 for key in ("fusioncube.StoragePool01", "fusioncube.ManagementCluster1.memory")]
        query = (f"select itemid, value, count(*) from history_text where itemid in "
                 f"({items[0]},{items[1]}) and value like '{t}-%' group by itemid, value")
        SERVER.wait_rows(query, lambda r: len(r) >= 2 * self.RUNS, timeout=60)
        time.sleep(2)  # a second copy would come with the same sync
        rows = SERVER.psql(query)
        counts = {(int(itemid), value): int(count) for itemid, value, count in rows}
        missing = [(i, v) for i in items for v in values if (i, v) not in counts]
        twice = {k: c for k, c in counts.items() if c != 1}
        self.assertEqual(missing, [], f"{len(missing)} of {2 * self.RUNS} values never stored")
        self.assertEqual(twice, {}, "values stored more than once")
        self.assertEqual(len(counts), 2 * self.RUNS)
        cut = len([e for e in kept if "without a reply" in e])
        print(f"\n  {len(kept)} requests kept during the stop ({cut} cut after the handshake), "
              f"{2 * self.RUNS} values stored once in {time.monotonic() - began:.0f} s", end="")


# A trapper's reply to a request of no values, framed.
TRAPPER_BODY = '{"response":"success","info":"processed: 0; failed: 0; total: 0"}'
TRAPPER_REPLY = "ZBXD\x01" + chr(len(TRAPPER_BODY)) + "\x00" * 7 + TRAPPER_BODY


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KeyMistakeTest(TlsCase):
    """A backlog kept in an outage meets the server again with a wrong
    pre-shared key: the server's refusal keeps every request, the backlog and
    the run's own, and once the key is mended one flush stores every value
    once. About 20 s, most of it waiting for the stored values."""

    def test_a_refused_key_keeps_the_backlog_until_the_key_is_mended(self):
        spool = os.path.join(self.kestrin.dir, "spool")
        t = token()
        values = [f"{t}-{n}" for n in range(6)]

        def kept():
            return sorted(n for n in os.listdir(spool) if n.endswith(".req"))

        def event(value):
            self.kestrin.run("monitor", zh.PSK_HOST, value, "StoragePool01", "x", "y")

        self.kestrin.configure(free_port(), SpoolPath=spool)  # nobody listens there
        self.configure(**self.psk_keys())
        for value in values[:5]:
            event(value)
        self.assertEqual(len(kept()), 5, self.kestrin.log_text())

        wrong = os.path.join(self.kestrin.dir, "wrong.psk")
        with open(wrong, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.chmod(wrong, 0o600)
        self.kestrin.configure(SERVER.port, SpoolPath=spool)
        self.configure(**self.psk_keys(wrong))
        event(values[5])
        self.assertEqual(len(kept()), 6, self.kestrin.log_text())
        refused = [e for e in self.kestrin.error_entries()
                   if "the server refused the pre-shared key" in e]
        self.assertEqual(len(refused), 1, self.kestrin.log_text())
        self.assertIn(" kept: ", refused[0])
        self.assertNotIn("spool re-sent values", self.kestrin.log_text())

        self.kestrin.configure(SERVER.port, SpoolPath=spool)
        self.configure(**self.psk_keys())
        self.kestrin.run("flush")
        self.assertEqual(kept(), [], self.kestrin.log_text())
        self.assertIn("spool re-sent values: 6", self.kestrin.log_text())
        for value in values:
            self.assertEqual(self.stored(zh.PSK_HOST, zh.TRAPPER_KEYS[0], value), [[value]])
        time.sleep(2)  # a second copy would come with the same sync
        for value in values:
            self.assertEqual(self.stored(zh.PSK_HOST, zh.TRAPPER_KEYS[0], value, wait=False),
                             [[value]])


class LoopbackPeerTest(TlsCase):
    """Peers on loopback other than the Zabbix server (which offers TLS 1.2
    only): one that offers TLS 1.3, and a hostile one that drips its
    handshake."""

    def test_tls13_where_the_peer_offers_it(self):
        with open(SERVER.tls_file("host.psk")) as f:
            key = f.read().strip()
        peers = {
            "psk": (self.psk_keys(), ["-nocert", "-psk", key, "-psk_identity", zh.PSK_IDENTITY]),
            "cert": (self.cert_keys(), ["-cert", SERVER.tls_file("server.crt"),
                                        "-key", SERVER.tls_file("server.key"),
                                        "-CAfile", SERVER.tls_file("ca.crt"), "-Verify", "1"]),
        }
        for mode, (keys, server_args) in peers.items():
            with self.subTest(mode):
                port = free_port()
                peer = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}",
                                         "-tls1_3", "-naccept", "1", "-brief", *server_args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
                seen = []

                def answer():
                    # What openssl reads on its input it sends on the
                    # session: once the handshake is done, the trapper's
                    # answer to check's request of no values.
                    for line in peer.stdout:
                        seen.append(line)
                        if line.startswith("Protocol version:"):
                            peer.stdin.write(TRAPPER_REPLY)
                            peer.stdin.flush()

                reader = threading.Thread(target=answer, daemon=True)
                reader.start()
                try:
                    self.kestrin.configure(port)
                    self.configure(**keys)
                    # Until openssl listens, the check finds the port closed.
                    for _ in range(100):
                        r = subprocess.run([self.kestrin.binary, "check"], cwd=self.kestrin.dir,
                                           capture_output=True, text=True, timeout=60,
                                           env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
                        if "connection refused" not in r.stdout.lower():
                            break
                        time.sleep(0.1)
                    self.assertIn("answered as a Zabbix trapper over TLS", r.stdout)
                    peer.stdin.close()  # openssl quits at the end of its input
                    reader.join(10)
                    self.assertIn("Protocol version: TLSv1.3", "".join(seen))
                finally:
                    peer.kill()
                    peer.wait()
                    reader.join(5)
                    peer.stdin.close()
                    peer.stdout.close()

    def test_dripped_handshake_ends_within_the_bound(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]

        def drip():
            conn, _ = listener.accept()
            record = b"\x16\x03\x03\x40\x00\x02\x00\x3f\xfc\x03\x03"
            try:
                for i in range(150):  # 30 s at most
                    conn.sendall(record[i % len(record):][:1])
                    time.sleep(0.2)
            except OSError:
                pass
            conn.close()

        dripper = threading.Thread(target=drip, daemon=True)
        dripper.start()
        self.kestrin.configure(port)
        self.configure(**self.psk_keys())
        began = time.monotonic()
        self.kestrin.run("monitor", zh.PSK_HOST, f"drip-{token()}", "StoragePool01", "x", "y")
        took = time.monotonic() - began
        listener.close()
        self.assertGreater(took, 9.5)
        self.assertLess(took, 12.5)
        errors = self.kestrin.error_entries()
        self.assertEqual(len(errors), 1, errors)
        self.assertIn(f"tls handshake with 127.0.0.1:{port}", errors[0])
        self.assertIn("shaking hands", errors[0])


if __name__ == "__main__":
    unittest.main()
