#!/usr/bin/env python3
"""The template generator's conversions, on small exports made for the
case: a mistake here gives a 7.0 file that imports as something else than
the 6.0 one, or reads a 6.0 file wrong."""

import os
import re
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_templates as gt  # noqa: E402

HEAD = "zabbix_export:\n  version: '6.0'\n  date: '2026-01-01T00:00:00Z'\n"


def template(body):
    """An export of one template "T" whose keys below its name are `body`
    (indented for a template's keys)."""
    return (HEAD + "  groups:\n    - uuid: a\n      name: Templates\n  templates:\n"
            "    - uuid: b\n      template: T\n      name: T\n" + body)


def convert(text):
    return gt.dump(gt.convert(gt.parse(text, "case"), "case"))


class ParseTest(unittest.TestCase):
    def test_written_again_the_same(self):
        for name in gt.SOURCES:
            with self.subTest(name):
                with open(os.path.join(gt.TEMPLATES, name), encoding="utf-8") as f:
                    text = f.read()
                self.assertEqual(gt.dump(gt.parse(text, name)), text)

    def test_forms_it_does_not_keep_are_refused(self):
        cases = {
            "a quoted scalar over two lines": "a:\n  b: 'one\n    two'\n",
            "a double-quoted scalar": 'a:\n  b: "x"\n',
            "a flow sequence": "a:\n  b: [1, 2]\n",
            "a key without a value": "a:\n  b:\n",
            "a stray line": "a:\n  b: 1\n c: 2\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                with self.assertRaises(gt.TemplateError):
                    gt.parse(text, name)


class ConvertTest(unittest.TestCase):
    def test_export_head(self):
        out = convert(template(""))
        self.assertTrue(out.startswith("zabbix_export:\n  version: '7.0'\n  template_groups:\n"),
                        out)
        self.assertNotIn("date:", out)

    def test_items(self):
        out = convert(template(
            "      items:\n"
            "        - uuid: c\n          name: I\n          type: TRAP\n          key: k\n"
            "          delay: '0'\n          timeout: 3s\n"
            "        - uuid: d\n          name: J\n          type: HTTP_AGENT\n          key: j\n"
            "          history: 7d\n          timeout: 3s\n"))
        # 6.0's default history written out; a timeout kept only where 7.0 has one.
        self.assertIn("          key: k\n          delay: '0'\n          history: 90d\n", out)
        self.assertIn("          key: j\n          history: 7d\n          timeout: 3s\n", out)
        self.assertEqual(out.count("timeout:"), 1)

    def test_discovery_rules(self):
        cases = [
            ("a delete period", "          lifetime: 7d\n",
             "          lifetime: 7d\n          enabled_lifetime_type: DISABLE_IMMEDIATELY\n"),
            ("none: 6.0's 30 days", "",
             "          lifetime: 30d\n          enabled_lifetime_type: DISABLE_IMMEDIATELY\n"),
            ("deleted at once", "          lifetime: '0'\n",
             "          lifetime: '0'\n          lifetime_type: DELETE_IMMEDIATELY\n"),
        ]
        for name, lifetime, want in cases:
            with self.subTest(name):
                out = convert(template(
                    "      description: |\n        About.\n      discovery_rules:\n"
                    "        - uuid: c\n          name: R\n          type: TRAP\n"
                    "          key: r\n" + lifetime))
                self.assertTrue(out.endswith("          key: r\n" + want), out)
                self.assertIn("        About.\n\n        " + gt.LOST_RESOURCES + "\n", out)

    def test_dashboard_widgets(self):
        widget = ("                - type: {kind}\n                  name: W{n}\n"
                  "                  x: '{x}'\n{width}                  fields:\n"
                  "                    - type: INTEGER\n                      name: rows\n"
                  "                      value: '1'\n"
                  "                    - type: INTEGER\n                      name: ds.hosts.0.1\n"
                  "                      value: '1'\n")
        widgets = "".join(widget.format(kind=k, n=n, x=x, width=w) for n, (k, x, w) in enumerate([
            ("GRAPH_PROTOTYPE", 12, "                  width: '12'\n"),
            ("ITEM", 4, ""),
            ("GRAPH_CLASSIC", 0, "                  width: '6'\n")]))
        out = convert(template("      dashboards:\n        - uuid: e\n          name: D\n"
                               "          pages:\n            - widgets:\n" + widgets))
        want = [("graphprototype", 36, "36", "AAAAA"), ("item", 12, "3", None),
                ("graph", 0, "18", "AAAAB")]
        tree = gt.get(gt.items_of(gt.get(gt.parse(out, "out"), "zabbix_export"), "templates")[0],
                      "dashboards")
        page = gt.items_of(gt.items_of(tree[1][0], "pages")[0], "widgets")
        self.assertEqual(len(page), len(want))
        for w, (kind, x, width, reference) in zip(page, want):
            self.assertEqual((gt.text_of(w, "type"), gt.text_of(w, "x"), gt.text_of(w, "width")),
                             (kind, str(x), width))
            fields = [(gt.text_of(f, "name"), gt.text_of(f, "value"))
                      for f in gt.items_of(w, "fields")]
            # Renamed as 7.0 names them, sorted as it sorts them.
            expected = [("ds.0.hosts.1", "1")] + ([("reference", reference)] if reference else [])
            self.assertEqual(fields, expected + [("rows", "1")])

    def test_references_count_as_php_does(self):
        self.assertEqual([gt._next_reference(r) for r in ("AAAAA", "AAAAZ", "AZZZZ", "ZZZZZ")],
                         ["AAAAB", "AAABA", "BAAAA", "AAAAAA"])

    def test_what_it_does_not_convert_is_refused(self):
        cases = {
            "an item without a type": "      items:\n        - uuid: c\n          key: k\n",
            "a calculated item": "      items:\n        - uuid: c\n          type: CALCULATED\n"
                                 "          key: k\n",
            "a plain-text widget": "      dashboards:\n        - uuid: e\n          name: D\n"
                                   "          pages:\n            - widgets:\n"
                                   "                - type: PLAIN_TEXT\n",
            "a backslash in an expression": "      items:\n        - uuid: c\n          type: TRAP\n"
                                            "          key: k\n          triggers:\n"
                                            "            - expression: 'find(/T/k,,\"like\",\"\\\\\")=1'\n"
                                            "              name: X\n",
        }
        for name, body in cases.items():
            with self.subTest(name):
                with self.assertRaises(gt.TemplateError):
                    convert(template(body))
        with self.assertRaises(gt.TemplateError):
            convert(HEAD.replace("'6.0'", "'6.4'"))


class RuleTableTest(unittest.TestCase):
    """The discovery template against the monitor's rule table, which the
    program reads: a rule's discovery key and macro as the program sends
    them are those the template's discovery rule and prototypes expect."""

    ROW = re.compile(r'\{Rule::k\w+, (\d), (\d+), "([^"]*)", "(\w+)", "(\{#\w+\})"\}')

    def rows(self):
        path = os.path.join(gt.ROOT, "src", "discovery", "rule_table.h")
        with open(path, encoding="utf-8") as f:
            rows = self.ROW.findall(f.read())
        self.assertEqual([int(r[0]) for r in rows], [1, 2, 3], "one row per rule, in order")
        return rows

    def test_each_rule_has_its_discovery_rule_and_prototypes(self):
        with open(os.path.join(gt.TEMPLATES, "kestrin-discovery.yaml"), encoding="utf-8") as f:
            tree = gt.parse(f.read(), "kestrin-discovery.yaml")
        (template,) = gt.items_of(gt.get(tree, "zabbix_export"), "templates")
        rules = {gt.text_of(r, "key"): r for r in gt.items_of(template, "discovery_rules")}
        self.assertEqual(len(rules), 3)
        for number, _position, _looks, word, macro in self.rows():
            with self.subTest(rule=number):
                rule = rules.get(f"fusioncube.{word}.discovery")
                self.assertIsNotNone(rule, sorted(rules))
                keys = [gt.text_of(p, "key") for p in gt.items_of(rule, "item_prototypes")]
                self.assertTrue(keys)
                for key in keys:
                    self.assertTrue(key.startswith(f"fusioncube.{word}"), key)
                    self.assertTrue(key.endswith(f"[{macro}]"), key)


if __name__ == "__main__":
    unittest.main()
