#!/usr/bin/env python3
"""The quick start's demonstration: a throwaway local Zabbix server, one
alarm and one monitor event forwarded through a copy of kestrin, and what
the server made of them. Everything is removed at the end.

Usage: demo.py [path of the kestrin binary]  (default build/release/src/kestrin)
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import zabbix_harness as zh  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))


def hexed(text):
    return text.encode("utf-8").hex()


def section(title):
    print(f"\n--- {title}", flush=True)


def main():
    t0 = time.monotonic()
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                             else os.path.join(ROOT, "build", "release", "src", "kestrin"))
    if not os.access(binary, os.X_OK):
        print(f"no kestrin binary at {binary}; build it first", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="kestrin-demo-")
    try:
        with zh.ZabbixServer() as server:
            section(f"Zabbix server on 127.0.0.1:{server.port}, up in "
                    f"{server.timings['bring-up']:.1f} s; host {zh.NODE_HOST} has an SNMP "
                    f"interface on {zh.NODE_ADDRESS} and trapper items fusioncube.*")
            os.mkdir(os.path.join(work, "bin"))
            program = os.path.join(work, "bin", "kestrin")
            shutil.copy2(binary, program)
            ini = ("[app]\n"
                   f"TrapFile={server.trap_file}\n"
                   "Host=127.0.0.1\n"
                   f"Port={server.port}\n"
                   f"LogSavePath={os.path.join(work, 'log')}\n")
            with open(os.path.join(work, "bin", "app.ini"), "w") as f:
                f.write(ini)
            section(f"{program} beside its app.ini:")
            print(ini, end="")

            alarm = ["alarm", zh.NODE_ADDRESS, hexed("storage-node-01"), hexed("磁盘故障"),
                     hexed("disk 3 reports media errors")]
            monitor = ["monitor", zh.NODE_HOST, "42", "StoragePool01", "pool0",
                       "ManagementCluster1", "1200", "800", "640", "-", "73"]
            start = int(time.time())
            for args in (alarm, monitor):
                section("kestrin " + " ".join(shlex.quote(a) for a in args))
                r = subprocess.run([program, *args], cwd=work, capture_output=True, text=True)
                print(f"exit status {r.returncode}" + (f", stderr: {r.stderr}" if r.stderr else ""))

            keys = len(zh.TRAPPER_KEYS)
            values = server.wait_rows(
                "select i.key_, h.clock, h.value from history_text h join items i using (itemid) "
                f"where i.hostid={zh.NODE_HOSTID} and h.clock >= {start} order by i.itemid",
                lambda rows: len(rows) >= keys)
            traps = server.wait_rows(
                f"select clock, value from history_log where itemid={zh.NODE_TRAP_ITEMID}",
                lambda rows: len(rows) >= 1)

            section(f"stored by the server for {zh.NODE_HOST} (history_text: key, clock, value)")
            for key, clock, value in values:
                print(f"{key:38} {clock}  {value}")
            section("stored by the server's SNMP trap reader (history_log: clock, value)")
            for clock, value in traps:
                print(f"{clock}  {value}")
            section(f"the record kestrin appended to {server.trap_file}")
            with open(server.trap_file, encoding="utf-8", errors="replace") as f:
                print(f.read(), end="")
            section("kestrin's log")
            log_dir = os.path.join(work, "log")
            for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
                with open(os.path.join(log_dir, name), encoding="utf-8", errors="replace") as f:
                    print(f.read(), end="")
            ok = len(values) == keys and len(traps) == 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    section(f"{'done' if ok else 'INCOMPLETE'}: server stopped, temporary folders removed; "
            f"{time.monotonic() - t0:.1f} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
