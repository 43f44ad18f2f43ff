"""The dump rewriting of the harness: a mistake there would give the server a
database that differs from the one its packagers shipped; and the links of
a frontend's copy, which left as they are draw every graph without text."""

import os
import tempfile
import unittest

from zabbix_frontend import lead_out
from zabbix_harness import merge_inserts


class MergeInsertsTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("consecutive rows of one table become one statement",
             "INSERT INTO t (a,b) values ('1','x');\nINSERT INTO t (a,b) values ('2','y');\n",
             "INSERT INTO t (a,b) values ('1','x'),\n('2','y');\n"),
            ("another table or column list starts a new statement, order kept",
             "INSERT INTO t (a) values ('1');\nINSERT INTO u (a) values ('2');\n"
             "INSERT INTO t (a,b) values ('3','z');\nINSERT INTO t (a) values ('4');\n",
             "INSERT INTO t (a) values ('1');\nINSERT INTO u (a) values ('2');\n"
             "INSERT INTO t (a,b) values ('3','z');\nINSERT INTO t (a) values ('4');\n"),
            ("quoted semicolons, doubled quotes and line breaks stay inside their row",
             "INSERT INTO t (a) values ('x;\ny'' ;');\nINSERT INTO t (a) values ('it''s');\n",
             "INSERT INTO t (a) values ('x;\ny'' ;'),\n('it''s');\n"),
            ("a line ending in ; inside a string does not end the statement",
             "INSERT INTO t (a) values ('one;\ntwo');\n",
             "INSERT INTO t (a) values ('one;\ntwo');\n"),
            ("other statements pass through and split the runs",
             "START TRANSACTION;\nINSERT INTO t (a) values ('1');\nUPDATE t SET a='2';\n"
             "INSERT INTO t (a) values ('3');\nCOMMIT;\n",
             "START TRANSACTION;\nINSERT INTO t (a) values ('1');\nUPDATE t SET a='2';\n"
             "INSERT INTO t (a) values ('3');\nCOMMIT;\n"),
        ]
        for name, dump, want in cases:
            with self.subTest(name):
                self.assertEqual(merge_inserts(dump), want)

    def test_long_runs_are_cut(self):
        dump = "".join(f"INSERT INTO t (a) values ('{i}');\n" for i in range(5))
        self.assertEqual(merge_inserts(dump, rows_per_statement=2),
                         "INSERT INTO t (a) values ('0'),\n('1');\n"
                         "INSERT INTO t (a) values ('2'),\n('3');\n"
                         "INSERT INTO t (a) values ('4');\n")


class LeadOutTest(unittest.TestCase):
    def test_links_out_of_the_tree_reach_what_they_reached_from_it(self):
        with tempfile.TemporaryDirectory() as copy:
            links = {
                # Debian's two links to the graph font, from two depths.
                "assets/fonts/DejaVuSans.ttf": "../../../fonts/truetype/dejavu/DejaVuSans.ttf",
                "fonts/DejaVuSans.ttf": "../../fonts/truetype/dejavu/DejaVuSans.ttf",
                # Within the tree, or absolute: they lead where they did.
                "assets/img/logo.png": "../fonts/DejaVuSans.ttf",
                "local/app/views": "/var/lib/zabbix/app/views",
                "conf/up": "..",
            }
            for name, target in links.items():
                os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
                os.symlink(target, os.path.join(copy, name))
            lead_out(copy, "/usr/share/zabbix")
            got = {name: os.readlink(os.path.join(copy, name)) for name in links}
        self.assertEqual(got, {
            "assets/fonts/DejaVuSans.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
            "fonts/DejaVuSans.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
            "assets/img/logo.png": "../fonts/DejaVuSans.ttf",
            "local/app/views": "/var/lib/zabbix/app/views",
            "conf/up": "..",
        })


if __name__ == "__main__":
    unittest.main()
