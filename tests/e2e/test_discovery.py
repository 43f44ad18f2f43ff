"""End-to-end tests of discovery: templates/kestrin-discovery.yaml imported
through the frontend's API and linked to hosts, kestrin with Discovery = 1
and a spool, on a server of its own that syncs its configuration cache as
often as a Debian-packaged 6.0 does, every 60 seconds (with
KESTRIN_E2E_OWN_SYNC=1, as its version's own does: every 10 on 7.0).

The server takes values for a discovered item only after its next
configuration sync, so the first values of every name are refused and must
be kept and sent again. kestrin's traffic goes through a recording relay,
so the tests count the discovery values it sent: the server keeps no
history for discovery rules.

The hosts are made before the first test and the server is told to load
them at once; only the items that discovery makes wait for the 60 s sync.
Hosts that the server does not know yet (UnknownHosts) are made last, a
moment before their first event, and their scenario runs beside the other
tests. run.py runs the module once, for the first binary: it takes some
three minutes, most of them waiting for that sync and kestrin's waits.
"""

import json
import os
import re
import subprocess
import threading
import time
import unittest

import relay
import test_e2e
import zabbix_harness as zh
from test_e2e import Kestrin, token
from test_operations import Frontend

SERVER = None
FRONTEND = None
RELAY = None
HOSTS = {}  # role: (host name, host id)
STARTED = 0.0

TEMPLATE = zh.template_file("kestrin-discovery.yaml")  # in the server's version's format
TEMPLATE_NAME = "Kestrin FusionCube discovery"
STATIC_TEMPLATE = zh.template_file("kestrin.yaml")
STATIC_TEMPLATE_NAME = "Kestrin FusionCube"
# CacheUpdateFrequency: each version's default and Debian's. By default
# both servers here sync every 60 s: on a loaded machine a 10 s sync may
# load a host saved for UnknownHosts before its first event, which that
# scenario needs the server not to know. KESTRIN_E2E_OWN_SYNC=1 runs each
# at its own default, as the guide's figures of DiscoveryRetry were made.
SYNCS = {"6.0": 60, "7.0": 10}
SYNC = SYNCS[zh.default_version()] if os.environ.get("KESTRIN_E2E_OWN_SYNC") == "1" else 60
WAIT = 120  # kestrin's default DiscoveryWait
RULES = {"fusioncube.pool.discovery": "{#POOL}", "fusioncube.cluster.discovery": "{#CLUSTER}",
         "fusioncube.node.discovery": "{#NODE}"}
# The names of a site; some must be quoted in a key parameter (leading
# blank, leading '[' or '"', a ',' or ']'), some look as if they had to be
# and need not (a blank inside or at the end, a trailing backslash).
POOLS = ["StoragePool01", "StoragePool02,east", " StoragePool03"]
CLUSTERS = ["ManagementCluster1", "ManagementCluster [2]"]
NODES = ["node01", "CNA02", "blade 04", "node05 ", "[node06]", '"node07', "node08\\", "n0,9"]
NODE_METRICS = ["cpu", "memory", "net.in", "net.out", "disk.in", "disk.out", "disk.perct"]
NODE_ITEM_NAMES = {"cpu": "CPU", "memory": "memory", "net.in": "network in",
                   "net.out": "network out", "disk.in": "disk in", "disk.out": "disk out",
                   "disk.perct": "disk used"}


def setUpModule():
    global SERVER, FRONTEND, RELAY
    if not os.access(test_e2e.BINARY, os.X_OK):
        raise RuntimeError(f"no kestrin binary at {test_e2e.BINARY}; build it or set KESTRIN_BINARY")
    global STARTED
    STARTED = time.monotonic()
    SERVER = zh.ZabbixServer(cache_update_frequency=SYNC).start()
    try:
        # Kestrin's app.ini names the server's trap file.
        test_e2e.SERVER = SERVER
        RELAY = relay.Relay(("127.0.0.1", SERVER.port))
        FRONTEND = Frontend(SERVER)
        template = import_template()
        group = FRONTEND.call("hostgroup.create", {"name": f"kestrin-discovery-{token()}"})
        for n, role in enumerate(("site", "forget", "crowd", "retry", "fixed")):
            name = f"kestrin-{role}-{token()}"
            HOSTS[role] = (name, make_host(name, f"127.0.1.{n + 1}", group["groupids"][0], template))
        SERVER.reload_configuration()
        for name, _ in HOSTS.values():
            wait_until_known(name)
        global UNKNOWN
        UNKNOWN = UnknownHosts()
        UNKNOWN.start()
        global SOON
        SOON = SoonAfterSync()
        SOON.start()
    except BaseException:
        tearDownModule()
        raise
    print(f"\ndiscovery server, frontend and hosts up in {time.monotonic() - STARTED:.1f} s",
          flush=True)


def tearDownModule():
    global SERVER, FRONTEND, RELAY, UNKNOWN, SOON
    print(f"\ndiscovery module took {time.monotonic() - STARTED:.1f} s", flush=True)
    if UNKNOWN:
        UNKNOWN.close()
        UNKNOWN = None
    if SOON:
        SOON.close()
        SOON = None
    if FRONTEND:
        FRONTEND.close()
    if RELAY:
        RELAY.close()
    if SERVER:
        SERVER.stop()
    test_e2e.SERVER = SERVER = FRONTEND = RELAY = None
    HOSTS.clear()


def import_template(path=TEMPLATE, name=TEMPLATE_NAME):
    return zh.import_template(FRONTEND, path, name)


def make_host(name, address, group, template):
    """A host linked to the template, with the SNMP interface that its
    alarm item needs."""
    return FRONTEND.call("host.create", {
        "host": name, "groups": [{"groupid": group}],
        "interfaces": [{"type": 2, "main": 1, "useip": 1, "ip": address, "dns": "", "port": "161",
                        "details": {"version": 2, "bulk": 1, "community": "public"}}],
        "templates": [{"templateid": template}]})["hostids"][0]


def wait_until_known(host):
    """Until the cache holds the host's discovery rules; an empty list
    discovers nothing."""
    known, said = zh.wait_until_known(SERVER.port, host, "fusioncube.cluster.discovery",
                                      value="[]")
    if not known:
        raise AssertionError(f"server does not know {host}: {said}")


def sent(exchanges):
    """The item values of the requests, as dicts, in the order sent."""
    values = []
    for e in exchanges:
        frame = relay.split_frame(e.request)
        if frame is None:
            raise AssertionError(f"not a ZBXD frame: {e.request[:40]!r}")
        values += json.loads(frame[3])["data"]
    return values


def replies(exchanges):
    return [json.loads(relay.split_frame(e.reply)[3]).get("info", "") if e.reply else ""
            for e in exchanges]


def discovery_values(exchanges):
    """[(rule key, [names])] of the discovery values sent, in order."""
    out = []
    for v in sent(exchanges):
        if v["key"] in RULES:
            rows = json.loads(v["value"])
            macro = RULES[v["key"]]
            if not all(list(row) == [macro] for row in rows):
                raise AssertionError(f"{v['key']}: {v['value']}")
            out.append((v["key"], [row[macro] for row in rows]))
    return out


def pool_event(host, value, pool):
    return ["monitor", host, value, pool, "-", "-"]


def cluster_event(host, value, cluster):
    return ["monitor", host, value, "-", "-", cluster]


def node_event(host, node, values):
    """values: the seven node metrics, in NODE_METRICS order."""
    v = dict(zip(NODE_METRICS, values))
    return ["monitor", host, v["memory"], v["net.in"], node, v["cpu"], v["disk.out"],
            v["net.out"], v["disk.in"], "-", v["disk.perct"]]


def discovered_items(hostid):
    """{item name: (itemid, key)} of the items discovery made on the host."""
    rows = SERVER.psql(f"select itemid, name, key_ from items where hostid={int(hostid)} "
                       "and flags=4")
    return {name: (int(itemid), key) for itemid, name, key in rows}


def lost(hostid):
    """{item name: whether the server marked it lost} of the discovered items."""
    rows = SERVER.psql("select i.name, d.ts_delete from items i join item_discovery d "
                       f"on d.itemid=i.itemid where i.hostid={int(hostid)} and i.flags=4")
    return {name: int(ts) != 0 for name, ts in rows}


def stored_by_name(hostid):
    """{item name: [values]} of the host's history, floats sorted."""
    rows = SERVER.psql("select i.name, h.value from history h join items i using (itemid) "
                       f"where i.hostid={int(hostid)}")
    out = {}
    for name, value in rows:
        out.setdefault(name, []).append(float(value))
    return {name: sorted(v) for name, v in out.items()}


class UnknownHosts:
    """Hosts saved in the frontend a moment before their first event, as a
    site adds them while its events flow, on a server that loads new hosts
    and items once a minute (every 10 s on 7.0): a discovery host with a fresh registry (its
    lists refused until the server knows the host), one whose registry says
    its names were told long ago (a server rebuilt, a package purged and
    reinstalled: the server refuses their values, and the list must go out
    again), and a host of the static template (its values refused until the
    sync). Events every 15 s, a flush every minute, as a timer would.

    It mostly waits for the server's sync and kestrin's waits, so it runs
    beside the module's other tests, from setUpModule, through a relay of
    its own; UnknownHostsTest, the module's last, checks what it met. Both
    kestrin waits are 75 s, the least that a 60 s sync leaves room for."""

    ROUNDS = 7
    ROUND_GAP = 15
    PATIENCE = 75
    UNDER = "node0" + "x" * 233  # 238 characters: "Node ... network out" holds 255
    OVER = UNDER + "y"

    def __init__(self):
        self.relay = relay.Relay(("127.0.0.1", SERVER.port))
        self.kestrin = Kestrin(self.relay.port)
        self.static = Kestrin(self.relay.port)
        self.spool = os.path.join(self.kestrin.dir, "spool")
        self.kestrin.configure(self.relay.port, SpoolPath=self.spool, Discovery=1,
                               DiscoveryWait=self.PATIENCE, SpoolRefusedWait=self.PATIENCE)
        self.static.configure(self.relay.port, SpoolPath=os.path.join(self.static.dir, "spool"),
                              SpoolRefusedWait=self.PATIENCE)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.failure = None
        self.ids = {}
        self.want = {}
        self.got = {}
        self.took = None
        self.checked = ""

    def start(self):
        static_template = import_template(STATIC_TEMPLATE, STATIC_TEMPLATE_NAME)
        template = import_template()
        group = FRONTEND.call("hostgroup.create", {"name": f"kestrin-new-{token()}"})["groupids"][0]
        self.new, self.rebuilt, self.static_host = (f"kestrin-{role}-{token()}"
                                                    for role in ("new", "rebuilt", "static"))
        self._told_long_ago(self.rebuilt, ["node01"], int(time.time()) - 3600)
        # Saved last, just before the first event, the new host last of all:
        # its first list must meet a server that does not know it yet, even
        # one that syncs every 10 s.
        self.ids = {self.rebuilt: make_host(self.rebuilt, "127.0.2.2", group, template),
                    self.static_host: make_host(self.static_host, "127.0.2.3", group,
                                                static_template),
                    self.new: make_host(self.new, "127.0.2.1", group, template)}
        self.want = {host: {} for host in self.ids}
        self.thread.start()

    def close(self):
        self.relay.close()
        self.kestrin.close()
        self.static.close()

    def _told_long_ago(self, host, names, told_at):
        """A registry file in which `names` of the node list were told to
        the server at `told_at`."""
        folder = os.path.join(self.spool, ".discovery")
        os.makedirs(folder, mode=0o700)
        os.chmod(self.spool, 0o700)
        lines = ["kestrin-discovery 1", "host " + host.encode().hex(), "list pool 0",
                 "list cluster 0", f"list node {told_at}"]
        lines += [f"name node {told_at} {told_at} 1 {n.encode().hex()}" for n in names]
        with open(os.path.join(folder, "h-" + host.encode().hex()), "w") as f:
            f.write("\n".join(lines + ["end"]) + "\n")

    def stored(self, hostid):
        return stored_by_name(hostid)

    def _send(self, instance, host, argv, values):
        instance.run(*argv)
        for name, value in values.items():
            self.want[host].setdefault(name, []).append(float(value))

    def _run(self):
        try:
            t0 = time.monotonic()
            flushed = t0
            for round_no in range(self.ROUNDS):
                while time.monotonic() < t0 + round_no * self.ROUND_GAP:
                    time.sleep(0.2)
                node_values = [f"{round_no}{m}.25" for m in range(len(NODE_METRICS))]
                for host, node in ((self.new, self.UNDER), (self.rebuilt, "node01")):
                    self._send(self.kestrin, host, node_event(host, node, node_values),
                               {f"Node {node} {NODE_ITEM_NAMES[m]}": v
                                for m, v in zip(NODE_METRICS, node_values)})
                self._send(self.kestrin, self.new,
                           pool_event(self.new, f"{round_no}1.5", "StoragePool01"),
                           {"Storage pool StoragePool01": f"{round_no}1.5"})
                self.kestrin.run(*node_event(self.new, self.OVER, node_values))
                self._send(self.static, self.static_host,
                           pool_event(self.static_host, f"{round_no}2.5", "StoragePool01"),
                           {"Storage pool StoragePool01": f"{round_no}2.5"})
                if round_no == 1:
                    self.checked = subprocess.run(
                        [self.kestrin.binary, "check"], cwd=self.kestrin.dir, env=Kestrin.ENV,
                        capture_output=True, text=True, timeout=60).stdout
                if time.monotonic() >= flushed + 60:
                    flushed = time.monotonic()
                    self.kestrin.run("flush")
                    self.static.run("flush")
            # A timer's flush until every value is in, or long past the waits.
            while time.monotonic() < t0 + 330:
                self.got = {host: self.stored(hostid) for host, hostid in self.ids.items()}
                if self.got == self.want:
                    self.took = time.monotonic() - t0
                    break
                time.sleep(15)
                self.kestrin.run("flush")
                self.static.run("flush")
        except BaseException as e:  # the test reports it
            self.failure = e


UNKNOWN = None


class SoonAfterSync:
    """With DiscoveryRetry = 10 a new name's first values, refused before
    the server's configuration sync, are stored within seconds of it, not
    DiscoveryWait after their list: re-tried 10, 30, 70 s after the list was
    taken. Beside it, on a host of its own, a new name of a run with
    DiscoveryRetry off waits DiscoveryWait, as ever. A flush of each every
    2 s (more often than a timer would, so that the times measured are
    kestrin's, not the timer's). It mostly waits for the sync, so it runs
    beside the module's tests, from setUpModule, through a relay of its
    own; SoonAfterSyncTest checks what it met."""

    RETRY = 10
    FLUSH_GAP = 2

    def __init__(self):
        self.relay = relay.Relay(("127.0.0.1", SERVER.port))
        self.runs = {}  # role: (Kestrin, node name)
        for role, retry in (("retry", self.RETRY), ("fixed", 0)):
            instance = Kestrin(self.relay.port)
            instance.configure(self.relay.port, SpoolPath=os.path.join(instance.dir, "spool"),
                               Discovery=1, DiscoveryRetry=retry)
            self.runs[role] = (instance, f"node0-{role}")
        self.values = [f"4{m}.5" for m in range(len(NODE_METRICS))]
        self.want = {role: {f"Node {node} {NODE_ITEM_NAMES[m]}": [float(v)]
                            for m, v in zip(NODE_METRICS, self.values)}
                     for role, (_, node) in self.runs.items()}
        self.got = {}
        self.took = {}  # role: seconds from its list taken to its values stored
        self.failure = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def close(self):
        self.relay.close()
        for instance, _ in self.runs.values():
            instance.close()

    def _run(self):
        try:
            listed = {}
            for role, (instance, node) in self.runs.items():
                listed[role] = time.monotonic()  # the run's first request is the list
                instance.run(*node_event(HOSTS[role][0], node, self.values))
            while time.monotonic() < listed["fixed"] + WAIT + 30:
                for role in self.runs:
                    if role not in self.took:
                        self.got[role] = stored_by_name(HOSTS[role][1])
                        if self.got[role] == self.want[role]:
                            self.took[role] = time.monotonic() - listed[role]
                if len(self.took) == len(self.runs):
                    return
                time.sleep(self.FLUSH_GAP)
                for role, (instance, _) in self.runs.items():
                    if role not in self.took:
                        instance.run("flush")
        except BaseException as e:  # the test reports it
            self.failure = e


SOON = None


class DiscoveryCase(unittest.TestCase):
    def setUp(self):
        self.kestrin = Kestrin(RELAY.port)
        self.addCleanup(self.kestrin.close)
        self.spool = os.path.join(self.kestrin.dir, "spool")

    def configure(self, **more):
        self.kestrin.configure(RELAY.port, SpoolPath=self.spool, Discovery=1, **more)

    def assertNoErrorEntries(self):
        self.assertEqual(self.kestrin.error_entries(), [],
                         "kestrin logged ERROR entries:\n" + self.kestrin.log_text())

    def wait_for(self, what, predicate, timeout):
        deadline = time.monotonic() + timeout
        while True:
            got = what()
            if predicate(got) or time.monotonic() > deadline:
                return got
            time.sleep(0.5)


class TemplateTest(unittest.TestCase):
    def test_template_holds_the_rules_prototypes_and_a_dashboard_of_them(self):
        template = FRONTEND.call("template.get", {"filter": {"host": [TEMPLATE_NAME]},
                                                  "output": ["templateid"]})[0]["templateid"]
        rules = FRONTEND.call("discoveryrule.get", {
            "templateids": [template], "output": ["key_", "type", "trapper_hosts", "lifetime"]})
        self.assertEqual(sorted((r["key_"], r["type"], r["trapper_hosts"], r["lifetime"])
                                for r in rules),
                         sorted((k, "2", "{$KESTRIN.SENDERS}", "7d") for k in RULES))
        keys = sorted(p["key_"] for p in FRONTEND.call("itemprototype.get", {
            "templateids": [template], "output": ["key_"]}))
        self.assertEqual(keys, sorted(["fusioncube.pool[{#POOL}]",
                                       "fusioncube.cluster.memory[{#CLUSTER}]"]
                                      + [f"fusioncube.node.{m}[{{#NODE}}]" for m in NODE_METRICS]))
        graphs = {g["graphid"]: g["name"] for g in FRONTEND.call("graphprototype.get", {
            "templateids": [template], "output": ["name"]})}
        self.assertEqual(len(graphs), 7)
        dashboards = FRONTEND.call("templatedashboard.get", {"templateids": [template],
                                                             "selectPages": "extend"})
        self.assertEqual(len(dashboards), 1)
        shown = [f["value"] for page in dashboards[0]["pages"] for w in page["widgets"]
                 for f in w["fields"] if f["name"] == "graphid"]
        self.assertEqual(sorted(graphs[g] for g in shown), sorted(graphs.values()))


class MoveTest(unittest.TestCase):
    """A host moved from the static template to the discovery one, the way
    the operator's guide says: the server refuses the two templates on one
    host (both hold the alarm item); unlinked, the static template leaves
    its items, history and triggers to the host, and the discovery template
    takes the host's alarm item over as it is."""

    def test_unlink_the_static_template_then_link_the_discovery_one(self):
        static = import_template(STATIC_TEMPLATE, STATIC_TEMPLATE_NAME)
        discovery = import_template()
        group = FRONTEND.call("hostgroup.create", {"name": f"kestrin-move-{token()}"})
        host = make_host(f"kestrin-move-{token()}", "127.0.1.9", group["groupids"][0], static)

        def items():
            return {i["key_"]: (i["itemid"], i["templateid"] != "0") for i in FRONTEND.call(
                "item.get", {"hostids": [host], "output": ["key_", "templateid"]})}

        before = items()
        self.assertEqual(len(before), 10)
        with self.assertRaises(AssertionError) as refused:
            FRONTEND.call("host.update", {"hostid": host, "templates": [
                {"templateid": static}, {"templateid": discovery}]})
        self.assertIn({"6.0": 'Item "snmptrap.fallback" already exists on'}.get(
            SERVER.version, 'Cannot inherit item with key "snmptrap.fallback" of template'),
            str(refused.exception))

        FRONTEND.call("host.update", {"hostid": host, "templates": []})
        FRONTEND.call("host.update", {"hostid": host, "templates": [{"templateid": discovery}]})
        after = items()
        self.assertEqual(sorted(after), sorted(before))
        self.assertEqual(after["snmptrap.fallback"], (before["snmptrap.fallback"][0], True))
        for key, (itemid, templated) in after.items():
            if key != "snmptrap.fallback":
                self.assertEqual((itemid, templated), (before[key][0], False), key)
        triggers = FRONTEND.call("trigger.get", {"hostids": [host], "output": ["templateid"],
                                                 "selectItems": ["key_"]})
        old = [t for t in triggers if t["items"][0]["key_"] != "snmptrap.fallback"]
        self.assertEqual(len(old), 3, "the static template's triggers stay on the host")
        self.assertTrue(all(t["templateid"] == "0" for t in old))
        rules = FRONTEND.call("discoveryrule.get", {"hostids": [host], "output": ["key_"]})
        self.assertEqual(sorted(r["key_"] for r in rules), sorted(RULES))


class SiteTest(DiscoveryCase):
    """A site's pools, clusters and nodes, names that need quoting among
    them: discovery makes their items, triggers and graphs, and every value
    sent ends up stored, those refused before the sync too."""

    ROUNDS = 6  # of every name, ROUND_GAP apart: about two minutes
    ROUND_GAP = 24

    def events(self, host, round_no):
        """(argv, {item name: value}) of one event per name."""
        out = []
        for i, pool in enumerate(POOLS):
            value = f"1{round_no}{i}1.5"
            out.append((pool_event(host, value, pool), {f"Storage pool {pool}": value}))
        for i, cluster in enumerate(CLUSTERS):
            value = f"1{round_no}{i}2.25"
            out.append((cluster_event(host, value, cluster),
                        {f"Management cluster {cluster} memory": value}))
        for i, node in enumerate(NODES):
            values = [f"1{round_no}{i}{m}.75" for m in range(len(NODE_METRICS))]
            out.append((node_event(host, node, values),
                        {f"Node {node} {NODE_ITEM_NAMES[m]}": v
                         for m, v in zip(NODE_METRICS, values)}))
        return out

    def stored(self, itemids):
        rows = SERVER.psql("select itemid, value from history where itemid in ("
                           + ",".join(str(i) for i in itemids) + ")")
        out = {}
        for itemid, value in rows:
            out.setdefault(int(itemid), []).append(float(value))
        return {i: sorted(v) for i, v in out.items()}

    def test_every_value_of_every_name_is_stored_under_discovered_items(self):
        host, hostid = HOSTS["site"]
        self.configure()
        mark = RELAY.mark()
        expected = {}  # item name: [values]
        t0 = time.monotonic()
        for round_no in range(self.ROUNDS):
            while time.monotonic() < t0 + round_no * self.ROUND_GAP:
                time.sleep(0.2)
            for argv, values in self.events(host, round_no):
                self.kestrin.run(*argv)
                for name, value in values.items():
                    expected.setdefault(name, []).append(float(value))
            if round_no == 0:
                told = time.monotonic()  # every name's discovery value has gone out
        while time.monotonic() < told + WAIT + 2:
            time.sleep(0.5)
        self.kestrin.run("flush")
        first = RELAY.since(mark, 0)
        spread = time.monotonic() - t0

        # Discovery made every item, under the key that kestrin sent.
        items = discovered_items(hostid)
        self.assertEqual(sorted(items), sorted(expected))
        keys = {key for _, key in items.values()}
        sent_values = [v for v in sent(first) if v["key"] not in RULES]
        self.assertEqual(sorted({v["key"] for v in sent_values}), sorted(keys))
        self.assertTrue(all(v["host"] == host for v in sent(first)))

        # One discovery value per new name, before its values, each with
        # every name of its rule known by then.
        told_values = discovery_values(first)
        introduced = {"fusioncube.pool.discovery": POOLS,
                      "fusioncube.cluster.discovery": CLUSTERS,
                      "fusioncube.node.discovery": NODES}
        for rule, names in introduced.items():
            lists = [sorted(n) for r, n in told_values if r == rule]
            self.assertEqual(lists, [sorted(names[:k]) for k in range(1, len(names) + 1)], rule)

        # Every value stored once: sent = stored, per item.
        want = {items[name][0]: sorted(v) for name, v in expected.items()}
        got = self.wait_for(lambda: self.stored(want), lambda g: g == want, 30)
        self.assertEqual(got, want)
        resent = len(sent_values) - sum(len(v) for v in expected.values())
        print(f"\n  {sum(len(v) for v in expected.values())} values sent over {spread:.0f} s, "
              f"{sum(len(v) for v in got.values())} stored, {resent} sent again, "
              f"{len(told_values)} discovery values", flush=True)
        self.assertGreater(resent, 0, "no value was refused before the sync: nothing proved")
        self.assertNoErrorEntries()

        # The prototypes' triggers and graphs, for every name.
        triggers = sorted(name for name, in SERVER.psql(
            "select distinct t.description from triggers t join functions f using (triggerid) "
            f"join items i using (itemid) where i.hostid={int(hostid)} and t.flags=4"))
        self.assertEqual(triggers, sorted(
            [f"Storage pool {p}: no values for {{$KESTRIN.NODATA}}" for p in POOLS]
            + [f"Management cluster {c}: no values for {{$KESTRIN.NODATA}}" for c in CLUSTERS]
            + [f"Node {n}: no performance values for {{$KESTRIN.NODATA}}" for n in NODES]
            + [f"Node {n} CPU above {{$KESTRIN.CPU.MAX}}% for {{$KESTRIN.CPU.TIME}}"
               for n in NODES]
            + [f"Node {n} disk used above {{$KESTRIN.DISK.MAX}}%" for n in NODES]))
        graphs = sorted(name for name, in SERVER.psql(
            "select distinct g.name from graphs g join graphs_items using (graphid) "
            f"join items i using (itemid) where i.hostid={int(hostid)} and g.flags=4"))
        self.assertEqual(graphs, sorted(
            [f"Storage pool {p}" for p in POOLS]
            + [f"Management cluster {c} memory" for c in CLUSTERS]
            + [f"Node {n} {g}" for n in NODES
               for g in ("CPU", "memory", "network", "disk", "disk used")]))

        # A second batch for the same names: no discovery value, every
        # value taken at once.
        mark = RELAY.mark()
        batch = self.events(host, self.ROUNDS)
        for argv, values in batch:
            self.kestrin.run(*argv)
            for name, value in values.items():
                want[items[name][0]].append(float(value))
        second = RELAY.since(mark, len(batch))
        self.assertEqual(discovery_values(second), [])
        self.assertEqual(len(second), len(batch))
        for info in replies(second):
            self.assertRegex(info, r"^processed: \d+; failed: 0;")
        want = {i: sorted(v) for i, v in want.items()}
        self.assertEqual(self.wait_for(lambda: self.stored(want), lambda g: g == want, 30), want)
        self.assertNoErrorEntries()

        # The rules made every item: none holds an error text.
        rules = FRONTEND.call("discoveryrule.get", {"hostids": [hostid],
                                                    "output": ["key_", "error"]})
        self.assertEqual(sorted((r["key_"], r["error"]) for r in rules),
                         sorted((k, "") for k in RULES))


class ForgetTest(DiscoveryCase):
    """A name unseen for DiscoveryForget leaves the list: the next
    discovery value, at the latest after DiscoveryRefresh, omits it, and the
    server marks its items lost; when the name comes back, they are found
    again."""

    def test_a_forgotten_node_is_marked_lost_and_found_when_back(self):
        host, hostid = HOSTS["forget"]
        self.configure(DiscoveryForget=3, DiscoveryRefresh=2)
        gone, stays = "node0-gone", "node0-stays"
        values = [str(n) for n in range(len(NODE_METRICS))]
        mark = RELAY.mark()
        self.kestrin.run(*node_event(host, gone, values))
        self.kestrin.run(*node_event(host, stays, values))
        made = self.wait_for(lambda: lost(hostid), lambda g: len(g) == 14, 30)
        self.assertEqual(made, {f"Node {n} {NODE_ITEM_NAMES[m]}": False
                                for n in (gone, stays) for m in NODE_METRICS})
        rule, names = discovery_values(RELAY.since(mark, 0))[-1]
        self.assertEqual((rule, sorted(names)), ("fusioncube.node.discovery", sorted([gone, stays])))

        time.sleep(4)
        mark = RELAY.mark()
        self.kestrin.run(*node_event(host, stays, values))
        self.assertEqual(discovery_values(RELAY.since(mark, 1)),
                         [("fusioncube.node.discovery", [stays])])
        marked = self.wait_for(lambda: lost(hostid), lambda g: any(g.values()), 30)
        self.assertEqual(marked, {f"Node {n} {NODE_ITEM_NAMES[m]}": n == gone
                                  for n in (gone, stays) for m in NODE_METRICS})

        # Back before the server deleted them: its items are found again.
        mark = RELAY.mark()
        self.kestrin.run(*node_event(host, gone, values))
        rule, names = discovery_values(RELAY.since(mark, 1))[0]
        self.assertEqual((rule, sorted(names)), ("fusioncube.node.discovery", sorted([gone, stays])))
        found = self.wait_for(lambda: lost(hostid), lambda g: not any(g.values()), 30)
        self.assertEqual(found, {name: False for name in marked})


class CrowdTest(DiscoveryCase):
    """Two dozen runs at once, each with a name of its own: the registry
    keeps every name, and the server ends with the items of all."""

    RUNS = 24

    def test_concurrent_runs_with_new_names_lose_none(self):
        host, hostid = HOSTS["crowd"]
        self.configure()
        names = [f"node0-{n:02d}" for n in range(self.RUNS)]
        values = [str(n) for n in range(len(NODE_METRICS))]
        runs = [self.kestrin.start(*node_event(host, name, values)) for name in names]
        for run in runs:
            _, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 0, err)
        # On a loaded machine a run may wait out the registry's lock: it says
        # so and keeps its values for a later run, which the rest of this
        # test proves stored. Any other ERROR is a fault.
        busy = "another run held the lock for 2000 ms; this run's new names are not noted"
        self.assertEqual([e for e in self.kestrin.error_entries() if busy not in e], [],
                         "kestrin logged ERROR entries:\n" + self.kestrin.log_text())

        # The whole list goes out again once DiscoveryRefresh has passed:
        # it holds every name.
        self.configure(DiscoveryRefresh=1)
        time.sleep(1.5)
        mark = RELAY.mark()
        self.kestrin.run(*node_event(host, names[0], values))
        told = discovery_values(RELAY.since(mark, 1))
        self.assertEqual([(rule, sorted(n)) for rule, n in told],
                         [("fusioncube.node.discovery", names)])
        want = {f"Node {n} {NODE_ITEM_NAMES[m]}": False for n in names for m in NODE_METRICS}
        self.assertEqual(self.wait_for(lambda: lost(hostid), lambda g: g == want, 30), want)


class SoonAfterSyncTest(unittest.TestCase):
    """What SoonAfterSync met, once it is done: the first values of each new
    name refused before the sync; with DiscoveryRetry stored at the first
    re-try after it, long before DiscoveryWait; without, at DiscoveryWait;
    no ERROR entry."""

    def test_a_new_names_values_are_stored_soon_after_the_sync(self):
        scenario = SOON
        scenario.thread.join(WAIT + 90)
        self.assertFalse(scenario.thread.is_alive(), "the scenario did not end")
        if scenario.failure:
            raise scenario.failure
        exchanges = scenario.relay.since(0, 4)
        infos = replies(exchanges)
        sends = {}
        for role, (instance, node) in scenario.runs.items():
            host = HOSTS[role][0]
            mine = [(e, i) for e, i in zip(exchanges, infos) if sent([e])[0]["host"] == host]
            self.assertEqual(discovery_values([mine[0][0]]), [("fusioncube.node.discovery", [node])])
            self.assertRegex(mine[0][1], r"^processed: 1; failed: 0;", role)
            self.assertRegex(mine[1][1], r"^processed: 0; failed: 7;",
                             f"{role}: the first values were not refused before the sync")
            self.assertEqual(scenario.got.get(role), scenario.want[role], role)
            self.assertIn(role, scenario.took)
            self.assertEqual(instance.error_entries(), [], instance.log_text())
            sends[role] = len(mine) - 1
        retry, fixed = scenario.took["retry"], scenario.took["fixed"]
        print(f"\n  a new name's first values stored, from their list taken, on Zabbix "
              f"{SERVER.version} (sync every {SYNC} s): {retry:.1f} s with DiscoveryRetry = "
              f"{scenario.RETRY} (sent {sends['retry']} times), {fixed:.1f} s without it "
              f"(DiscoveryWait {WAIT} s, sent {sends['fixed']} times): {retry / fixed:.2f} of it",
              flush=True)
        # With it, stored at the first re-try after the sync (and the items'
        # making) had passed: with a sync every SYNC s, the first at SYNC + 2
        # or later, a flush's gap and a loaded machine late at most. Without
        # it, not before DiscoveryWait.
        retries = [scenario.RETRY * (2 ** k - 1) for k in range(1, 5)]
        due = min(r for r in retries if r >= SYNC + 2)
        self.assertLess(retry, due + scenario.FLUSH_GAP + 10)
        self.assertGreaterEqual(fixed, WAIT)
        self.assertEqual(sends["fixed"], 2, "without DiscoveryRetry: sent, then after its wait")


class UnknownHostsTest(unittest.TestCase):
    """What UnknownHosts met, once it is done: every value stored exactly
    once; a node name just under the discovery template's item-name bound
    stored, one just over it refused by kestrin at once, with the reason;
    the server refused lists and values first, as a server that does not
    know the hosts yet does."""

    def test_values_sent_before_the_server_knows_the_host_are_stored_once(self):
        scenario = UNKNOWN
        scenario.thread.join(400)
        self.assertFalse(scenario.thread.is_alive(), "the scenario did not end")
        if scenario.failure:
            raise scenario.failure
        exchanges = scenario.relay.since(0, 0)
        infos = replies(exchanges)
        told = discovery_values(exchanges)
        print(f"\n  unknown hosts: every value stored {scenario.took or 0:.0f} s after the hosts "
              f"were saved; {sum(len(v) for h in scenario.want.values() for v in h.values())} "
              f"values, {len(exchanges)} requests, {len(told)} discovery values, "
              f"{sum(1 for i in infos if re.match(r'processed: 0; failed: [1-9]', i))} refused "
              "whole", flush=True)
        for host in scenario.ids:
            self.assertEqual(scenario.got.get(host), scenario.want[host], host)
        self.assertIsNotNone(scenario.took)
        # The server did not know the hosts at first: lists and values refused.
        values = sent(exchanges)
        refused_lists = [i for e, i in zip(exchanges, infos)
                         if i.startswith("processed: 0; failed: 1;")
                         and json.loads(relay.split_frame(e.request)[3])["data"][0]["key"] in RULES]
        self.assertTrue(refused_lists, "no list was refused: the server knew the hosts already")
        self.assertTrue(any(v["host"] == scenario.static_host for v in values))

        # The name over the bound went nowhere, refused at once with the reason.
        self.assertFalse(any(scenario.OVER in v["key"] for v in values if v["key"] not in RULES))
        errors = scenario.kestrin.error_entries()
        self.assertEqual(len(errors), scenario.ROUNDS, scenario.kestrin.log_text())
        for e in errors:
            self.assertIn(f'node name "{scenario.OVER}" refused, it has 239 characters, and the '
                          'item name "Node {#NODE} network out" of the discovery template holds at '
                          "most 238", e)
        self.assertEqual(scenario.static.error_entries(), [], scenario.static.log_text())
        # In the first minute, check says what kestrin does, not "wait a minute".
        self.assertIn("the server did not take", scenario.checked)
        self.assertIn("kestrin keeps the values, sends their list again", scenario.checked)
        self.assertNotIn("up to a minute after it is made", scenario.checked)
        rules = FRONTEND.call("discoveryrule.get", {"hostids": [scenario.ids[scenario.new]],
                                                    "output": ["error"]})
        failed = sorted(set(re.findall(r"Cannot create (\w+)", " ".join(r["error"] for r in rules))))
        print(f"  with a 238-character node name the server made every item, but no {failed}",
              flush=True)


if __name__ == "__main__":
    unittest.main()
