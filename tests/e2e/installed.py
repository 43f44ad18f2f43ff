#!/usr/bin/env python3
"""The installed package against a real Zabbix server, set up the way the
operator's guide sets it up: the server reads its SNMP trap reader settings
from the drop-in directory /etc/zabbix/zabbix_server.conf.d, the trap file
is the default TrapFile, and the caller runs /usr/bin/kestrin as its own
user with /etc/kestrin/app.ini.

    installed.py CALLER

Run by packaging/package_test.sh, as root, with the package installed and
the guide's trap file and drop-in in place. The server is of the version
$KESTRIN_E2E_ZABBIX names, as in the end-to-end tests: 6.0 is this
machine's, and the package is installed here; 7.0 is that of the Debian 13
root $KESTRIN_E2E_ROOT7, where the package is installed, the server runs,
and kestrin runs. Points Port in /etc/kestrin/app.ini at the throwaway
server, as the operator would, then checks that `kestrin check` finds
nothing wrong, that the server stores one alarm, one monitor value and one
sent with a pre-shared key (GnuTLS as the system has it), and that the day
logs hold no ERROR entry. Ends with status 0 when all holds.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zabbix_harness as zh  # noqa: E402
import zabbix_versions as zv  # noqa: E402

APP_INI = "/etc/kestrin/app.ini"
LOG_DIR = "/var/log/kestrin"


def kestrin(system, caller, *args, folder=None):
    """Runs kestrin as `caller` on `system` (a zabbix_versions.Install),
    where `folder`, a path of this machine, is seen at the same path."""
    argv, kw = system.command(["runuser", "-u", caller, "--", "kestrin", *args], folder)
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, cwd="/",
                       stdin=subprocess.DEVNULL, **kw)
    if r.returncode != 0:
        raise SystemExit(f"kestrin {args[0]} as {caller} exited {r.returncode}:\n{r.stdout}{r.stderr}")


def main(caller):
    system = zv.install()
    app_ini = system.outside(APP_INI)
    with zh.ZabbixServer(include="/etc/zabbix/zabbix_server.conf.d/*.conf") as server:
        with open(app_ini) as f:
            settings = f.read()
        settings, n = re.subn(r"(?m)^Port = .*$", f"Port = {server.port}", settings)
        if n != 1:
            raise SystemExit(f"no Port line in {APP_INI}")
        with open(app_ini, "w") as f:
            f.write(settings)

        # The operator's own check, as the caller's user, passes on a machine
        # set up this way.
        kestrin(system, caller, "check")

        mark = uuid.uuid4().hex[:10]
        kestrin(system, caller, "alarm", zh.NODE_ADDRESS, b"node".hex(), b"Link down".hex(),
                f"port {mark}".encode().hex())
        kestrin(system, caller, "monitor", zh.NODE_HOST, f"v-{mark}", "StoragePool01", "x", "y")

        # The host that takes PSK only, with its key in a file of the
        # caller's, for this one run.
        keys = tempfile.mkdtemp(prefix="kestrin-pkgtest-")
        try:
            account = system.user(caller)
            key_file = os.path.join(keys, "host.psk")
            with open(key_file, "w") as f:
                f.write(server.psk_hex + "\n")
            os.chmod(key_file, 0o600)
            for path in (keys, key_file):
                os.chown(path, account.pw_uid, account.pw_gid)
            with open(app_ini, "w") as f:
                f.write(settings + f"\nTLSConnect = psk\nTLSPSKIdentity = {zh.PSK_IDENTITY}\n"
                        f"TLSPSKFile = {key_file}\n")
            kestrin(system, caller, "monitor", zh.PSK_HOST, f"p-{mark}", "StoragePool01", "x", "y",
                    folder=keys)
        finally:
            with open(app_ini, "w") as f:
                f.write(settings)
            shutil.rmtree(keys)

        traps = server.wait_rows(
            f"select value from history_log where itemid={zh.NODE_TRAP_ITEMID} "
            f"and value like '%{mark}%'", lambda r: len(r) > 0)
        values = server.wait_rows(
            f"select itemid,value from history_text where itemid in "
            f"({zh.FIRST_TRAPPER_ITEMID},{zh.FIRST_PSK_ITEMID}) and value like '%-{mark}' "
            f"order by itemid", lambda r: len(r) > 1)
        if len(traps) != 1 or not traps[0][0].endswith(f"[node][Link down][port {mark}]"):
            raise SystemExit(f"alarm not stored once: {traps}\n{server.read_server_log()[-3000:]}")
        if values != [[str(zh.FIRST_TRAPPER_ITEMID), f"v-{mark}"],
                      [str(zh.FIRST_PSK_ITEMID), f"p-{mark}"]]:
            raise SystemExit(f"monitor values not stored, in the clear and with PSK: {values}")

    # Every day file: a run may cross midnight.
    log_dir = system.outside(LOG_DIR)
    errors = []
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), encoding="utf-8", errors="replace") as f:
            errors += [line for line in f if line.startswith("[ERROR][")]
    if errors:
        raise SystemExit("ERROR entries in the log:\n" + "".join(errors))
    print(f"installed package: alarm and monitor values stored by Zabbix {system.version}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
