"""What Zabbix 7.0's server and proxies answer to sender data for hosts
behind a proxy group, asserted on the real 7.0 server so that a later Zabbix
that answers otherwise is noticed: the harness's proxy groups, the answers
a sender that follows redirects has to meet, and kestrin in front of them,
in the clear and with a pre-shared key; and a server whose data collection
is paused.

Each group class makes a proxy group of two active proxies (failover delay
10 s), a host monitored by the group and, beside it, the suite's
server-monitored host kestrin-node; requests are raw frames from a small
client here, and zabbix_sender 7.0 from the root for the reference. Zabbix
7.0 only: run.py runs it on the 7.0 worker.
"""

import json
import os
import socket
import subprocess
import time
import unittest

import relay
import test_e2e
import zabbix_harness as zh
from test_e2e import token

SERVER = None
KEY = "fusioncube.StoragePool01"
FAILOVER = 10  # seconds: the groups' failover delay


def setUpModule():
    global SERVER
    test_e2e.setUpModule()
    SERVER = test_e2e.SERVER
    if SERVER.version == "6.0":
        test_e2e.tearDownModule()
        raise unittest.SkipTest("proxy groups are Zabbix 7.0's")


def tearDownModule():
    test_e2e.tearDownModule()


def exchange(port, items):
    """Sends one sender-data request of `items` ((host, key, value)) to
    127.0.0.1:`port`; gives the reply's body as text."""
    body = json.dumps({"request": "sender data",
                       "data": [{"host": h, "key": k, "value": v} for h, k, v in items]},
                      separators=(",", ":")).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"ZBXD\x01" + len(body).to_bytes(4, "little") + b"\0\0\0\0" + body)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    if reply[:4] != b"ZBXD" or len(reply) < 13:
        raise AssertionError(f"no Zabbix reply: {reply!r}")
    return reply[13:].decode()


def counts(text):
    """(response, processed, failed) of a reply that is no redirect."""
    reply = json.loads(text)
    info = reply.get("info", "")
    fields = dict(part.split(": ") for part in info.split("; ") if ": " in part)
    return reply["response"], int(fields.get("processed", -1)), int(fields.get("failed", -1))


class Group:
    """A proxy group of two active proxies (failover delay FAILOVER) on
    `server` and a host monitored by it, with ids from `base` on, far above
    those of the stock data; the host accepts what `tls_accept` says
    (hosts.tls_accept). With `fronted`, a relay stands in front of each
    proxy and the group's redirects name the relay (fronts: by proxy id),
    so that the bytes a sender sends there can be read. With `watched`,
    each proxy reaches the server through a relay of its own (uplinks: by
    proxy id), which tells when the server last answered it."""

    def __init__(self, server, base, tls_accept=1, fronted=False, watched=False):
        self.server = server
        self.base = base
        self.host = f"kestrin-grouped-{base}"
        self.hostid = base + 20
        self.itemid = base + 100
        self.tls_accept = tls_accept
        self.proxies = {}
        self.fronts = {}
        self.uplinks = {}
        ids = [base + 10, base + 11]
        names = [f"kestrin-pg{base}-a", f"kestrin-pg{base}-b"]
        ports = [zh.free_port(), zh.free_port()]
        server.add_proxy_group(base, f"kestrin-group-{base}", failover_delay=f"{FAILOVER}s")
        try:
            for proxyid, name, port in zip(ids, names, ports):
                address = port
                if fronted:
                    self.fronts[proxyid] = relay.Relay(("127.0.0.1", port))
                    address = self.fronts[proxyid].port
                server.add_proxy(proxyid, name, group=base, port=address)
            for proxyid, name, port in zip(ids, names, ports):
                upstream = None
                if watched:
                    self.uplinks[proxyid] = relay.Relay(("127.0.0.1", server.port))
                    upstream = self.uplinks[proxyid].port
                self.proxies[proxyid] = server.start_proxy(name, port, server_port=upstream)
            # The host is made once both proxies are online, so that the
            # group spreads it over a running group, as on a site.
            server.wait_rows(f"select state from proxy_rtdata where proxyid in "
                             f"({ids[0]},{ids[1]}) and state=2", lambda r: len(r) == 2)
            server.add_trapper_host(self.hostid, self.host, [(self.itemid, KEY)],
                                    proxy_group=base, tls_accept=tls_accept)
            self.wait_assigned()
        except BaseException:
            self.close()
            raise

    def close(self):
        for proxy in self.proxies.values():
            proxy.stop()
        for front in [*self.fronts.values(), *self.uplinks.values()]:
            front.close()

    def address(self, proxy):
        """The port the group's redirects give for `proxy`."""
        proxyid = next(i for i, p in self.proxies.items() if p is proxy)
        return self.fronts[proxyid].port if proxyid in self.fronts else proxy.port

    def assignment(self):
        """(proxy id, revision) of the host in the server's host map, or None."""
        rows = self.server.psql(f"select proxyid, revision from host_proxy "
                                f"where hostid={self.hostid}")
        return (int(rows[0][0]), int(rows[0][1])) if rows else None

    def takes(self, proxy):
        """Whether `proxy` takes a value of the host now, and what it answered:
        zabbix_sender with the harness's key for a host that wants PSK."""
        if self.tls_accept & 2:
            r = subprocess.run(["zabbix_sender", "-z", "127.0.0.1", "-p", str(proxy.port),
                                "-s", self.host, "-k", KEY, "-o", "probe", "--tls-connect", "psk",
                                "--tls-psk-identity", zh.PSK_IDENTITY,
                                "--tls-psk-file", self.server.tls_file("host.psk")],
                               capture_output=True, text=True, timeout=30)
            return "processed: 1;" in r.stdout, r.stdout + r.stderr
        answer = exchange(proxy.port, [(self.host, KEY, "probe")])
        return counts(answer)[:2] == ("success", 1), answer

    def wait_assigned(self, other_than=None, timeout=60):
        """Until the host is on a proxy (other than `other_than`) and that
        proxy takes its values; gives the proxy."""
        deadline = time.monotonic() + timeout
        answer = None
        while True:
            got = self.assignment()
            if got is not None and got[0] != other_than:
                proxy = self.proxies[got[0]]
                try:
                    taken, answer = self.takes(proxy)
                    if taken:
                        return proxy
                except (OSError, AssertionError, KeyError, ValueError) as e:
                    answer = repr(e)
            if time.monotonic() > deadline:
                raise AssertionError(f"the group host was not taken by its proxy: {got}, "
                                     f"which answered {answer}")
            time.sleep(0.5)


class GroupCase(unittest.TestCase):
    """A Group made per class with ids of its own (BASE)."""

    BASE = 0
    TLS_ACCEPT = 1
    FRONTED = False
    WATCHED = False

    @classmethod
    def setUpClass(cls):
        cls.g = Group(SERVER, cls.BASE, cls.TLS_ACCEPT, cls.FRONTED, cls.WATCHED)
        cls.host = cls.g.host
        cls.itemid = cls.g.itemid
        cls.proxies = cls.g.proxies

    @classmethod
    def tearDownClass(cls):
        cls.g.close()

    @classmethod
    def assignment(cls):
        return cls.g.assignment()

    @classmethod
    def wait_assigned(cls, other_than=None, timeout=60):
        return cls.g.wait_assigned(other_than, timeout)

    def redirect_of(self, proxy, revision=None):
        """The redirect naming `proxy` under `revision` (the host map's now)."""
        if revision is None:
            revision = self.assignment()[1]
        return ('{"redirect":{"revision":%d,"address":"127.0.0.1:%d"},"response":"failed"}'
                % (revision, proxy.port))

    def stored(self, itemid, value, wait=True):
        query = f"select value from history_text where itemid={itemid} and value='{value}'"
        if wait:
            return SERVER.wait_rows(query, lambda r: len(r) > 0)
        return SERVER.psql(query)

    def sentinel(self):
        """A value of the server's host stored, so that anything sent before
        it would be stored by then."""
        value = f"sentinel-{token()}"
        self.assertEqual(counts(exchange(SERVER.port, [(zh.NODE_HOST, KEY, value)]))[:3],
                         ("success", 1, 0))
        self.assertEqual(self.stored(zh.FIRST_TRAPPER_ITEMID, value), [[value]])


class RedirectTest(GroupCase):
    BASE = 910000

    def setUp(self):
        self.own = self.wait_assigned()
        self.other = next(p for p in self.proxies.values() if p is not self.own)

    def test_a_request_whose_first_host_is_behind_the_group_is_redirected_whole(self):
        t = token()
        answer = exchange(SERVER.port, [(self.host, KEY, f"g-{t}"),
                                        (zh.NODE_HOST, KEY, f"s-{t}")])
        self.assertEqual(answer, self.redirect_of(self.own))
        self.sentinel()
        self.assertEqual(self.stored(zh.FIRST_TRAPPER_ITEMID, f"s-{t}", wait=False), [],
                         "the server's own host's value was taken too")
        self.assertEqual(self.stored(self.itemid, f"g-{t}", wait=False), [])

    def test_a_request_whose_first_host_is_the_servers_counts_the_group_hosts_failed(self):
        t = token()
        answer = exchange(SERVER.port, [(zh.NODE_HOST, KEY, f"s-{t}"),
                                        (self.host, KEY, f"g-{t}")])
        self.assertEqual(counts(answer), ("success", 1, 1), answer)
        self.assertEqual(self.stored(zh.FIRST_TRAPPER_ITEMID, f"s-{t}"), [[f"s-{t}"]])
        self.assertEqual(self.stored(self.itemid, f"g-{t}", wait=False), [])

    def test_the_named_proxy_takes_its_hosts_values_and_counts_others_failed(self):
        t = token()
        answer = exchange(self.own.port, [(self.host, KEY, f"g-{t}"),
                                          (zh.NODE_HOST, KEY, f"s-{t}")])
        self.assertEqual(counts(answer), ("success", 1, 1), answer)
        # A host the proxy does not monitor first: the same.
        answer = exchange(self.own.port, [(zh.NODE_HOST, KEY, f"s2-{t}"),
                                          (self.host, KEY, f"g2-{t}")])
        self.assertEqual(counts(answer), ("success", 1, 1), answer)
        for value in (f"g-{t}", f"g2-{t}"):
            rows = SERVER.wait_rows(f"select value from history_text where itemid={self.itemid} "
                                    f"and value='{value}'", lambda r: len(r) > 0, timeout=60)
            self.assertEqual(rows, [[value]])
        self.sentinel()
        for value in (f"s-{t}", f"s2-{t}"):
            self.assertEqual(self.stored(zh.FIRST_TRAPPER_ITEMID, value, wait=False), [])

    def test_the_groups_other_proxy_answers_with_the_same_redirect(self):
        answer = exchange(self.other.port, [(self.host, KEY, f"o-{token()}")])
        self.assertEqual(answer, self.redirect_of(self.own))

    def test_zabbix_sender_follows_the_redirect(self):
        value = f"zs-{token()}"
        argv, kw = SERVER.command([SERVER.install.tool("zabbix_sender"), "-z", "127.0.0.1",
                                   "-p", str(SERVER.port), "-s", self.host, "-k", KEY, "-o",
                                   value], as_owner=False)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)
        self.assertIn(f'Response from "127.0.0.1:{self.own.port}": "processed: 1; failed: 0;',
                      r.stdout, r.stdout + r.stderr)
        rows = SERVER.wait_rows(f"select value from history_text where itemid={self.itemid} "
                                f"and value='{value}'", lambda r: len(r) > 0, timeout=60)
        self.assertEqual(rows, [[value]])


class ProxyLossTest(GroupCase):
    """The host's proxy stopped: the server goes on naming it until the
    failover delay has passed, then moves the host to the other proxy with a
    newer revision."""

    BASE = 920000

    def test_a_stopped_proxy_is_named_until_the_group_moves_its_host(self):
        own = self.wait_assigned()
        other = next(p for p in self.proxies.values() if p is not own)
        before = self.assignment()
        own.stop()
        stopped = time.monotonic()
        self.assertEqual(exchange(SERVER.port, [(self.host, KEY, "x")]),
                         self.redirect_of(own, before[1]))
        with self.assertRaises(ConnectionRefusedError):
            exchange(own.port, [(self.host, KEY, "x")])
        # Until it moves, every answer names the stopped proxy.
        while self.assignment() == before:
            self.assertLess(time.monotonic() - stopped, 90, "the group never moved the host")
            answer = exchange(SERVER.port, [(self.host, KEY, "x")])
            if self.assignment() == before:
                self.assertEqual(answer, self.redirect_of(own, before[1]))
            time.sleep(0.5)
        moved = time.monotonic() - stopped
        self.assertGreaterEqual(moved, FAILOVER - 1, "moved before the failover delay")
        after = self.assignment()
        self.assertEqual(after[0], next(i for i, p in self.proxies.items() if p is other))
        self.assertGreater(after[1], before[1], "the revision grows with the move")
        # The trapper answers from the configuration cache, a sync after the
        # database.
        deadline = time.monotonic() + 15
        while True:
            answer = exchange(SERVER.port, [(self.host, KEY, "x")])
            if answer == self.redirect_of(other, after[1]) or time.monotonic() > deadline:
                break
            self.assertEqual(answer, self.redirect_of(own, before[1]))
            time.sleep(0.2)
        self.assertEqual(answer, self.redirect_of(other, after[1]))
        self.assertIs(self.wait_assigned(), other)
        value = f"moved-{token()}"
        self.assertEqual(counts(exchange(other.port, [(self.host, KEY, value)])),
                         ("success", 1, 0))
        rows = SERVER.wait_rows(f"select value from history_text where itemid={self.itemid} "
                                f"and value='{value}'", lambda r: len(r) > 0, timeout=60)
        self.assertEqual(rows, [[value]])
        print(f"\n  host moved {moved:.0f} s after its proxy stopped (failover delay "
              f"{FAILOVER} s), revision {before[1]} -> {after[1]}", end="")
        own.start()


class ServerLossTest(GroupCase):
    """A proxy that has not reached the server for the failover delay
    answers its own host's sender "reset" once per failover delay, so that
    the sender goes back to the server's address; between those it takes
    the values itself."""

    BASE = 930000
    WATCHED = True

    def test_a_proxy_cut_off_from_the_server_resets_its_senders(self):
        own = self.wait_assigned()
        uplink = self.g.uplinks[next(i for i, p in self.proxies.items() if p is own)]
        SERVER.stop_server()
        # Its connections refused from now on, as the server's would be: a
        # relay that takes them is a sign of life to the proxy.
        uplink.close()
        try:
            stopped = time.monotonic()
            answers = []
            while time.monotonic() - stopped < FAILOVER + 30:
                answer = exchange(own.port, [(self.host, KEY, f"r-{token()}")])
                answers.append((time.monotonic(), answer))
                if "reset" in answer:
                    break
                time.sleep(0.5)
            self.assertEqual(answers[-1][1], '{"redirect":{"reset":true},"response":"failed"}',
                             answers)
            # The proxy counts from the last time the server answered it,
            # which on a loaded machine may be seconds before the stop; its
            # clock counts whole seconds.
            heard = max(e.replied for e in uplink.exchanges if e.replied is not None)
            self.assertLess(heard, stopped + 1)
            waited = answers[-1][0] - heard
            self.assertGreaterEqual(waited, FAILOVER - 2, (heard, answers))
            self.assertTrue(all(counts(a)[:2] == ("success", 1) for _, a in answers[:-1]), answers)
            # Once reset, the next request within the failover delay is taken.
            self.assertEqual(counts(exchange(own.port, [(self.host, KEY, "after")]))[:2],
                             ("success", 1))
            print(f"\n  reset {waited:.1f} s after the server last answered the proxy "
                  f"({answers[-1][0] - stopped:.1f} s after the stop)", end="")
        finally:
            SERVER.start_server()


class KestrinTest(GroupCase):
    """kestrin itself in front of the group: through a relay to the server,
    which counts the connections that reach it, with a spool (and so the
    redirects remembered beside it)."""

    BASE = 940000

    def setUp(self):
        self.own = self.wait_assigned()
        self.relay = relay.Relay(("127.0.0.1", SERVER.port))
        self.addCleanup(self.relay.close)
        self.kestrin = test_e2e.Kestrin(self.relay.port)
        self.addCleanup(self.kestrin.close)
        self.spool = os.path.join(self.kestrin.dir, "spool")
        self.kestrin.configure(self.relay.port, SpoolPath=self.spool)

    def event(self, value):
        # Rule 1 alone: one request of the group host's one item.
        return ["monitor", self.host, value, "StoragePool01", "x", "y"]

    def kept(self):
        return sorted(n for n in os.listdir(self.spool) if n.endswith(".req")) \
            if os.path.isdir(self.spool) else []

    def assertEachStoredOnce(self, values):
        rows = SERVER.wait_rows(
            f"select value from history_text where itemid={self.itemid} and value like "
            f"'{values[0].rsplit('-', 1)[0]}-%'", lambda r: len(r) >= len(values), timeout=60)
        self.assertEqual(sorted(r[0] for r in rows), sorted(values))

    def test_callers_store_every_value_once_and_later_runs_go_straight_to_the_proxy(self):
        t = token()
        mark = self.relay.mark()
        self.kestrin.run(*self.event(f"k{t}-first"))
        self.assertEqual(len(self.relay.since(mark, 1)), 1)
        self.assertIn(f"redirect remembered: host \"{self.host}\" to 127.0.0.1:{self.own.port}",
                      self.kestrin.log_text())
        mark = self.relay.mark()
        values = [f"k{t}-{n}" for n in range(8)]
        procs = [self.kestrin.start(*self.event(v)) for v in values]
        for proc in procs:
            self.assertEqual(proc.wait(60), 0)
        self.assertEachStoredOnce([f"k{t}-first"] + values)
        self.assertEqual(self.relay.since(mark, 0, timeout=0), [],
                         "a later run connected to the server")
        self.assertEqual(self.kept(), [])
        self.assertEqual(self.kestrin.error_entries(), [])
        r = subprocess.run([self.kestrin.binary, "check"], cwd=self.kestrin.dir,
                           capture_output=True, text=True, env=self.kestrin.ENV, timeout=60)
        self.assertIn(f"host \"{self.host}\" goes to its proxy 127.0.0.1:{self.own.port}", r.stdout)
        self.assertIn("it answered as a Zabbix trapper", r.stdout)

    def test_values_sent_while_the_hosts_proxy_is_stopped_are_stored_once_it_moved(self):
        # The proxy the host moves to may take its map a moment before the
        # host's items, and so refuse a request whole: such a request waits
        # SpoolRefusedWait, as for any server that has not loaded an item
        # yet. These proxies load their configuration every second.
        self.kestrin.configure(self.relay.port, SpoolPath=self.spool, SpoolRefusedWait=2)
        t = token()
        self.kestrin.run(*self.event(f"s{t}-first"))
        # Up at the server before the stop: what a proxy took and had not
        # passed on yet waits in its own database until it runs again.
        self.stored(self.itemid, f"s{t}-first")
        before = self.assignment()
        self.own.stop()
        self.addCleanup(self.own.start)
        values = []
        stopped = time.monotonic()
        while self.assignment() == before and time.monotonic() - stopped < 60:
            values.append(f"s{t}-{len(values)}")
            self.kestrin.run(*self.event(values[-1]))
            time.sleep(1)
        self.assertNotEqual(self.assignment(), before, "the group never moved the host")
        self.assertTrue(self.kept(), "nothing was kept while the proxy was stopped")
        # Once the server's cache has the move, a run sends its own and the kept.
        deadline = time.monotonic() + 30
        while True:
            values.append(f"s{t}-{len(values)}")
            self.kestrin.run(*self.event(values[-1]))
            if not self.kept() or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertEqual(self.kept(), [], self.kestrin.log_text()[-4000:])
        self.assertEachStoredOnce([f"s{t}-first"] + values)
        log = self.kestrin.log_text()
        self.assertNotIn("set aside", log)
        self.assertNotIn("tries:", log)


class PskGroupTest(GroupCase):
    """A group whose host accepts only PSK: kestrin with the host's key is
    answered the redirect over TLS and follows it over TLS, through relays
    in front of the server and of each proxy (the group's redirects name
    the relays), which see no byte of the request in the clear; later runs
    go straight to the proxy, still over TLS."""

    BASE = 950000
    TLS_ACCEPT = 2
    FRONTED = True

    def test_the_redirect_is_followed_over_psk_and_remembered(self):
        own = self.wait_assigned()
        front = self.g.fronts[next(i for i, p in self.proxies.items() if p is own)]
        server = relay.Relay(("127.0.0.1", SERVER.port))
        self.addCleanup(server.close)
        kestrin = test_e2e.Kestrin(server.port)
        self.addCleanup(kestrin.close)
        kestrin.configure(server.port, SpoolPath=os.path.join(kestrin.dir, "spool"),
                          TLSConnect="psk", TLSPSKIdentity=zh.PSK_IDENTITY,
                          TLSPSKFile=SERVER.tls_file("host.psk"))
        t = token()
        values = [f"psk{t}-{n}" for n in range(2)]
        legs = []  # (connections to the server, to the proxy) of each run
        for value in values:
            marks = server.mark(), front.mark()
            kestrin.run("monitor", self.host, value, "StoragePool01", "x", "y")
            legs.append((server.since(marks[0], 0, timeout=1), front.since(marks[1], 1)))
        self.assertEqual([(len(s), len(p)) for s, p in legs], [(1, 1), (0, 1)],
                         kestrin.log_text())
        for sent in [e for s, p in legs for e in s + p]:
            # A TLS handshake record (content type 22) first, and neither
            # the frame nor the value in the clear.
            self.assertEqual(sent.request[:1], b"\x16", sent.request[:20])
            self.assertNotIn(b"ZBXD", sent.request)
            self.assertNotIn(t.encode(), sent.request)
        rows = SERVER.wait_rows(f"select value from history_text where itemid={self.itemid} "
                                f"and value like 'psk{t}-%'", lambda r: len(r) >= 2, timeout=60)
        self.assertEqual(sorted(r[0] for r in rows), values)
        self.assertEqual(kestrin.error_entries(), [], kestrin.log_text())
        self.assertIn(f"redirect remembered: host \"{self.host}\" to 127.0.0.1:{front.port}",
                      kestrin.log_text())


class PausedTest(unittest.TestCase):
    """A 7.0 server over its values-per-second limit (VPSLimit, counted per
    10 s) pauses its data collection: it answers sender data "failed" with
    "data collection has been paused" and takes nothing, until it has
    counted the values down. kestrin keeps the request as in an outage,
    never as a try, and delivers it once the server takes values again."""

    def test_a_paused_server_is_an_outage(self):
        kestrin = test_e2e.Kestrin(SERVER.port)
        self.addCleanup(kestrin.close)
        spool = os.path.join(kestrin.dir, "spool")
        # Two answers as tries would set the request aside.
        kestrin.configure(SERVER.port, SpoolPath=spool, SpoolMaxTries=2)
        t = token()
        SERVER.stop_server()
        try:
            SERVER.start_server(extra=["VPSLimit=1"])
            # Thirty values in one request: taken, and over the 10 of a period.
            self.assertEqual(counts(exchange(SERVER.port, [(zh.NODE_HOST, KEY, f"over-{n}")
                                                           for n in range(30)]))[:2],
                             ("success", 30))
            paused = '{"response":"failed","info":"data collection has been paused"}'
            deadline = time.monotonic() + 15
            while (answer := exchange(SERVER.port, [])) != paused:
                self.assertLess(time.monotonic(), deadline, answer)
                time.sleep(0.2)
            kestrin.run("monitor", zh.NODE_HOST, f"paused-{t}", "StoragePool01", "x", "y")
            kestrin.run("flush")
            self.assertEqual(exchange(SERVER.port, []), paused, "paused no longer")
        finally:
            SERVER.stop_server()
            SERVER.start_server()
        log = kestrin.log_text()
        self.assertIn("data collection has been paused", log)
        self.assertEqual(len([n for n in os.listdir(spool) if n.endswith(".req")]), 1, log)
        kestrin.run("monitor", zh.NODE_HOST, f"again-{t}", "StoragePool01", "x", "y")
        for value in (f"paused-{t}", f"again-{t}"):
            self.assertEqual(SERVER.wait_rows(
                f"select value from history_text where itemid={zh.FIRST_TRAPPER_ITEMID} "
                f"and value='{value}'", lambda r: len(r) > 0), [[value]])
        self.assertEqual([n for n in os.listdir(spool) if n.endswith(".req")], [])
        log = kestrin.log_text()
        self.assertNotIn("tries:", log)
        self.assertNotIn("set aside", log)


if __name__ == "__main__":
    unittest.main()
