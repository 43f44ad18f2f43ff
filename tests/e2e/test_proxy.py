"""End-to-end tests of encrypted delivery to an active proxy: monitor values
sent inside TLS, with a pre-shared key and with a certificate, to hosts
that a proxy monitors and that accept nothing else. The proxy checks the
host's key or certificate from the configuration it has from the server,
and passes the values on to the server, where they are stored.

Runs against the suite's shared server (test_e2e), on both versions.
"""

import unittest

import test_e2e
import test_tls
import zabbix_harness as zh
from test_e2e import token
from test_tls import TlsCase

PROXY_HOST = "kestrin-tls-proxy"
PROXY_ID = 900100
# Hosts behind the proxy, by what they accept: (host id, name, tls_accept,
# first item id). Far above the ids of the stock data.
PSK = (900101, "kestrin-proxied-psk", 2, 900201)
CERT = (900102, "kestrin-proxied-cert", 4, 900211)
KEYS = ["fusioncube.StoragePool01", "fusioncube.ManagementCluster1.memory"]


def setUpModule():
    test_tls.setUpModule()


def tearDownModule():
    test_tls.tearDownModule()


class ProxyTlsTest(TlsCase):
    @classmethod
    def setUpClass(cls):
        server = test_e2e.SERVER
        server.add_proxy(PROXY_ID, PROXY_HOST)
        for hostid, name, accept, first in (PSK, CERT):
            server.add_trapper_host(hostid, name, [(first + i, k) for i, k in enumerate(KEYS)],
                                    proxy=PROXY_ID, tls_accept=accept)
        cls.port = zh.free_port()
        cls.proxy = server.start_proxy(PROXY_HOST, cls.port)
        # Each host as it reaches the proxy, which may be in syncs apart.
        cls.proxy.wait_taking(PSK[1], KEYS[0], [
            "--tls-connect", "psk", "--tls-psk-identity", zh.PSK_IDENTITY,
            "--tls-psk-file", server.tls_file("host.psk")])
        cls.proxy.wait_taking(CERT[1], KEYS[0], [
            "--tls-connect", "cert", "--tls-ca-file", server.tls_file("ca.crt"),
            "--tls-cert-file", server.tls_file("client.crt"),
            "--tls-key-file", server.tls_file("client.key")])

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()

    def check_stored(self, host, keys):
        _, name, _, first = host
        self.kestrin.configure(self.port)
        self.configure(**keys)
        value = f"p-{token()}"
        start, end = self.kestrin.run("monitor", name, value, "StoragePool01", "x",
                                      "ManagementCluster1")
        self.assertEqual(self.kestrin.error_entries(), [],
                         self.kestrin.log_text() + test_e2e.SERVER.read_log(self.proxy.name)[-3000:])
        for i, key in enumerate(KEYS):
            rows = test_e2e.SERVER.wait_rows(
                f"select clock, value from history_text where itemid={first + i} "
                f"and value='{value}'", lambda r: len(r) > 0, timeout=60)
            self.assertEqual(len(rows), 1, f"{key}: {rows}")
            self.assertTrue(start <= int(rows[0][0]) <= end, rows)

    def test_pre_shared_key(self):
        self.check_stored(PSK, self.psk_keys())

    def test_certificate(self):
        self.check_stored(CERT, self.cert_keys())

    def test_the_clear_is_refused(self):
        self.kestrin.configure(self.port)
        self.kestrin.run("monitor", PSK[1], f"c-{token()}", "StoragePool01", "x", "y")
        errors = self.kestrin.error_entries()
        self.assertEqual(len(errors), 1, self.kestrin.log_text())
        self.assertIn("failed: 1", errors[0])


if __name__ == "__main__":
    unittest.main()
