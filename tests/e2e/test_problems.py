"""End-to-end test of the problems that the template's alarm trigger opens:
one per alarm record, however long it stays open, and none from the
server's own re-evaluations; all of a host's alarm problems resolved once
no alarm has come for {$KESTRIN.ALARM.HOLD}; each one closable by hand.

The server re-evaluates a trigger with a time-based function every 30
seconds, so only a watch of some minutes shows a fault there. run.py runs it
once, for the first binary, and nothing else meanwhile.
"""

import time
import unittest

import test_e2e
import zabbix_harness as zh
from test_e2e import E2ECase, hexed, token
from test_operations import TEMPLATE, Frontend, setUpModule, tearDownModule  # noqa: F401

TRIGGER = "FusionCube alarm"


class AlarmProblemTest(E2ECase):
    WATCH = 200  # seconds after the last alarm: more than six re-evaluations
    HOLD = "2m"  # the second host's hold, so that its problems resolve within the watch
    POLL = 5

    @classmethod
    def setUpClass(cls):
        cls.frontend = Frontend(test_e2e.SERVER)

    @classmethod
    def tearDownClass(cls):
        cls.frontend.close()

    def make_host(self, name, address, macros=()):
        """A host with an SNMP interface at `address`, linked to the
        template; gives the id of its alarm trigger."""
        api = self.frontend
        template = zh.import_template(api, TEMPLATE)
        # A graph for each numeric item.
        graphs = api.call("graph.get", {"templateids": [template], "output": ["name"],
                                        "selectItems": ["key_"]})
        graphed = sorted(i["key_"] for g in graphs for i in g["items"])
        items = api.call("item.get", {"templateids": [template], "output": ["key_"],
                                      "filter": {"value_type": 0}})
        self.assertEqual(graphed, sorted(i["key_"] for i in items))
        self.assertEqual(len(graphed), 9)
        host = zh.create_snmp_host(api, name, address, template, macros)
        trigger = api.call("trigger.get", {"hostids": [host], "search": {"description": TRIGGER},
                                           "output": ["triggerid", "manual_close", "type"]})
        self.assertEqual(len(trigger), 1)
        self.assertEqual((trigger[0]["type"], trigger[0]["manual_close"]), ("1", "1"),
                         "multiple problems, closed by hand")
        return int(trigger[0]["triggerid"])

    def wait_until_known(self, host):
        """Until the server's configuration cache holds the host, a record
        for its address matches no host."""
        known, said = zh.wait_until_known(test_e2e.SERVER.port, host, "fusioncube.node01.net.in")
        self.assertTrue(known, f"server does not know {host}: {said}")

    def problems(self, triggerid):
        """(problem events, of them still open, OK events) of the trigger."""
        (opened, ok), = test_e2e.SERVER.psql(
            "select count(*) filter (where value=1), count(*) filter (where value=0) from events "
            f"where source=0 and object=0 and objectid={triggerid}")
        (still,), = test_e2e.SERVER.psql(
            "select count(*) from problem where source=0 and object=0 "
            f"and objectid={triggerid} and r_eventid is null")
        return int(opened), int(still), int(ok)

    def test_one_problem_per_alarm_for_minutes_then_resolved_after_the_hold(self):
        t = token()
        one = self.make_host(f"kestrin-one-{t}", "127.0.0.4")
        two = self.make_host(f"kestrin-two-{t}", "127.0.0.5", [("{$KESTRIN.ALARM.HOLD}", self.HOLD)])
        self.wait_until_known(f"kestrin-one-{t}")
        self.wait_until_known(f"kestrin-two-{t}")

        self.kestrin.run("alarm", "127.0.0.4", hexed("array-1"), hexed("Disk failure"),
                         hexed(f"slot 1 {t}"))
        self.kestrin.run("alarm", "127.0.0.5", hexed("array-2"), hexed("Fan failure"),
                         hexed(f"fan 1 {t}"))
        self.kestrin.run("alarm", "127.0.0.5", hexed("array-2"), hexed("Fan failure"),
                         hexed(f"fan 2 {t}"))
        last_alarm = time.monotonic()
        self.assertNoErrorEntries()

        # Every look over the watch: never more than one problem for the one
        # alarm, never more than two for the two, and the first host's still
        # open (its hold is the template's hour).
        seen = []
        resolved_at = None
        while True:
            elapsed = time.monotonic() - last_alarm
            a, b = self.problems(one), self.problems(two)
            seen.append((round(elapsed), a, b))
            self.assertLessEqual(a[0], 1, f"one alarm, problems over time: {seen}")
            self.assertLessEqual(b[0], 2, f"two alarms, problems over time: {seen}")
            self.assertEqual(a[2], 0, f"resolved before its hold: {seen}")
            if b[1] == 0 and b[0] == 2 and resolved_at is None:
                resolved_at = elapsed
            if elapsed >= self.WATCH:
                break
            time.sleep(self.POLL)

        self.assertEqual(self.problems(one), (1, 1, 0), seen)
        # Both problems of the second host resolved by one OK event, once
        # the hold had passed since the last alarm (the server looks every
        # 30 seconds).
        self.assertEqual(self.problems(two), (2, 0, 1), seen)
        self.assertIsNotNone(resolved_at, seen)
        self.assertGreaterEqual(resolved_at, 120 - self.POLL, seen)

        (name,), = test_e2e.SERVER.psql(
            f"select name from problem where source=0 and object=0 and objectid={one}")
        self.assertIn(f"slot 1 {t}", name)

        # Closed by hand: the problem is resolved at once, without a new
        # alarm or the hold.
        (eventid,), = test_e2e.SERVER.psql(
            f"select eventid from problem where source=0 and object=0 and objectid={one}")
        self.frontend.call("event.acknowledge", {"eventids": [eventid], "action": 1,
                                                 "message": "closed by the e2e test"})
        closed = test_e2e.SERVER.wait_rows(
            "select eventid from problem where source=0 and object=0 "
            f"and objectid={one} and r_eventid is not null", lambda r: len(r) == 1)
        self.assertEqual(closed, [[eventid]])
        self.assertEqual(self.problems(one), (1, 0, 1))


if __name__ == "__main__":
    unittest.main()
