"""End-to-end test of the lost-resource settings of the discovery template in
each version's format, imported through that version's frontend: a name
dropped from a discovery value is marked lost on both; on 7.0 its items and
their triggers are disabled at once, so the no-data triggers stop, while the
name kept in the list stays enabled, and the dropped name is enabled again
when it comes back. The discovery values are sent with zabbix_sender, as
kestrin sends them: what is tested is the template and the server.

Runs against the suite's shared server (test_e2e), on both versions.
"""

import json
import subprocess
import time
import unittest

import test_e2e
import zabbix_harness as zh
from test_e2e import token

RULE = "fusioncube.node.discovery"


def setUpModule():
    test_e2e.setUpModule()


def tearDownModule():
    test_e2e.tearDownModule()


class LostResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.frontend = zh.Frontend(test_e2e.SERVER)

    @classmethod
    def tearDownClass(cls):
        cls.frontend.close()

    def discover(self, host, names):
        value = json.dumps([{"{#NODE}": n} for n in names])
        r = subprocess.run(["zabbix_sender", "-z", "127.0.0.1", "-p", str(test_e2e.SERVER.port),
                            "-s", host, "-k", RULE, "-o", value],
                           capture_output=True, text=True, timeout=30)
        return "failed: 0;" in r.stdout

    def state(self, hostid):
        """{node: ({item status}, {trigger status}, lost)} of the discovered items."""
        rows = test_e2e.SERVER.psql(
            "select i.key_, i.status, d.ts_delete, coalesce(string_agg(distinct "
            "t.status::text, ','), '') from items i join item_discovery d using (itemid) "
            "left join functions f using (itemid) left join triggers t using (triggerid) "
            f"where i.hostid={int(hostid)} and i.flags=4 group by i.key_, i.status, d.ts_delete")
        out = {}
        for key, status, ts_delete, triggers in rows:
            node = key[key.index("[") + 1:-1]
            items, trigs, lost = out.get(node, (set(), set(), False))
            items.add(int(status))
            trigs.update(int(s) for s in triggers.split(",") if s)
            out[node] = (items, trigs, lost or int(ts_delete) != 0)
        return out

    def wait_state(self, hostid, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            got = self.state(hostid)
            if predicate(got) or time.monotonic() > deadline:
                return got
            time.sleep(0.5)

    def test_a_dropped_name_is_lost_and_on_7_disabled_at_once(self):
        api = self.frontend
        template = zh.import_template(api, zh.template_file("kestrin-discovery.yaml"),
                                      "Kestrin FusionCube discovery")
        name = f"kestrin-lost-{token()}"
        hostid = zh.create_snmp_host(api, name, "127.0.2.1", template,
                                     [("{$KESTRIN.SENDERS}", "127.0.0.1")])
        deadline = time.monotonic() + 30
        while not self.discover(name, []):
            self.assertLess(time.monotonic(), deadline, "the server never knew the host")
            time.sleep(0.5)
        keep, drop = "node-keep", "node-drop"
        self.assertTrue(self.discover(name, [keep, drop]))
        # The server makes a name's items first and its triggers after them.
        made = self.wait_state(hostid, lambda g: len(g) == 2 and all(
            len(items) == 1 and trigs for items, trigs, _ in g.values()))
        self.assertEqual(made, {keep: ({0}, {0}, False), drop: ({0}, {0}, False)})

        self.assertTrue(self.discover(name, [keep]))
        lost = self.wait_state(hostid, lambda g: g.get(drop, (0, 0, False))[2])
        if test_e2e.SERVER.version == "6.0":
            # 6.0 only marks it lost; its triggers go on until the delete.
            self.assertEqual(lost, {keep: ({0}, {0}, False), drop: ({0}, {0}, True)})
        else:
            # 7.0 disables its items and their triggers with them.
            lost = self.wait_state(hostid, lambda g: g[drop][:2] == ({1}, {1}))
            self.assertEqual(lost, {keep: ({0}, {0}, False), drop: ({1}, {1}, True)})
            # Back in the list: found again and enabled by the server.
            self.assertTrue(self.discover(name, [keep, drop]))
            back = self.wait_state(hostid, lambda g: g[drop] == ({0}, {0}, False))
            self.assertEqual(back, {keep: ({0}, {0}, False), drop: ({0}, {0}, False)})


if __name__ == "__main__":
    unittest.main()
