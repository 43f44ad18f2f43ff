#!/usr/bin/env python3
"""The installed package against a real Zabbix server, set up the way the
operator's guide sets it up: the server reads its SNMP trap reader settings
from the drop-in directory /etc/zabbix/zabbix_server.conf.d, the trap file
is the default TrapFile, and the caller runs /usr/bin/kestrin as its own
user with /etc/kestrin/app.ini.

    installed.py CALLER

Run by packaging/package_test.sh, as root, with the package installed and
the guide's trap file and drop-in in place. Points Port in
/etc/kestrin/app.ini at the throwaway server, as the operator would, then
checks that `kestrin check` finds nothing wrong, that the server stores one
alarm and one monitor value, and that the day's log holds no ERROR entry. Ends with status 0 when all holds.
"""

import os
import re
import subprocess
import sys
import time
import uuid

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zabbix_harness as zh  # noqa: E402

APP_INI = "/etc/kestrin/app.ini"
LOG_DIR = "/var/log/kestrin"


def kestrin(caller, *args):
    r = subprocess.run(["runuser", "-u", caller, "--", "kestrin", *args],
                       capture_output=True, text=True, timeout=60, cwd="/")
    if r.returncode != 0:
        raise SystemExit(f"kestrin {args[0]} as {caller} exited {r.returncode}: {r.stderr}")


def main(caller):
    with zh.ZabbixServer(include="/etc/zabbix/zabbix_server.conf.d/*.conf") as server:
        with open(APP_INI) as f:
            settings = f.read()
        settings, n = re.subn(r"(?m)^Port = .*$", f"Port = {server.port}", settings)
        if n != 1:
            raise SystemExit(f"no Port line in {APP_INI}")
        with open(APP_INI, "w") as f:
            f.write(settings)

        # The operator's own check, as the caller's user, passes on a machine
        # set up this way.
        r = subprocess.run(["runuser", "-u", caller, "--", "kestrin", "check"],
                           capture_output=True, text=True, timeout=60, cwd="/")
        if r.returncode != 0:
            raise SystemExit(f"kestrin check as {caller} exited {r.returncode}:\n{r.stdout}{r.stderr}")

        mark = uuid.uuid4().hex[:10]
        kestrin(caller, "alarm", zh.NODE_ADDRESS, b"node".hex(), b"Link down".hex(),
                f"port {mark}".encode().hex())
        kestrin(caller, "monitor", zh.NODE_HOST, f"v-{mark}", "StoragePool01", "x", "y")

        traps = server.wait_rows(
            f"select value from history_log where itemid={zh.NODE_TRAP_ITEMID} "
            f"and value like '%{mark}%'", lambda r: len(r) > 0)
        values = server.wait_rows(
            f"select value from history_text where itemid={zh.FIRST_TRAPPER_ITEMID} "
            f"and value = 'v-{mark}'", lambda r: len(r) > 0)
        if len(traps) != 1 or not traps[0][0].endswith(f"[node][Link down][port {mark}]"):
            raise SystemExit(f"alarm not stored once: {traps}\n{server.read_server_log()[-3000:]}")
        if values != [[f"v-{mark}"]]:
            raise SystemExit(f"monitor value not stored: {values}")

    day = time.strftime("kestrin_%Y%m%d.log")
    with open(os.path.join(LOG_DIR, day), encoding="utf-8", errors="replace") as f:
        errors = [line for line in f if line.startswith("[ERROR][")]
    if errors:
        raise SystemExit("ERROR entries in the log:\n" + "".join(errors))
    print("installed package: alarm and monitor value stored by the server")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
