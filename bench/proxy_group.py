#!/usr/bin/env python3
"""Counts the connections and times the wall time of one-value monitor
events for a host behind a Zabbix 7.0 proxy group, kestrin (with SpoolPath,
so that it remembers the redirect) beside Zabbix 7.0's own zabbix_sender
(Debian 13's, from the end-to-end tests' root), N events each, interleaved
in one bench run.

    python3 bench/proxy_group.py [KESTRIN] [--events N]     (default 50)

It brings up the end-to-end tests' throwaway 7.0 server with a proxy group
of two active proxies and a host the group monitors (tests/e2e's harness),
with a relay in front of the server and of each proxy (the group's
redirects name the relays), which count the connections each event makes.
zabbix_sender runs as the harness runs 7.0's programs (unshare and chroot
into the root), and beside it the same wrapper runs /bin/true, so that its
figure is also given without that; and the same zabbix_sender runs through
the root's own dynamic loader and libraries, without the chroot. Every
value must be stored once.

Needs what the end-to-end tests need (scripts/install-deps, the Debian 13
root) and a release build (build/release/src/kestrin).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True

import relay  # noqa: E402
import test_proxy_groups as tpg  # noqa: E402
import zabbix_harness as zh  # noqa: E402
from test_e2e import token  # noqa: E402
from tls_cost import day_logs, prepare  # noqa: E402

BASE = 960000


def timed(argv, **kw):
    began = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)
    return time.perf_counter() - began, r


def main(argv):
    binary = os.path.join(ROOT, "build", "release", "src", "kestrin")
    events = 50
    i = 0
    while i < len(argv):
        if argv[i] == "--events":
            events = int(argv[i + 1])
            i += 2
        else:
            binary = argv[i]
            i += 1
    work = tempfile.mkdtemp(prefix="kestrin-proxy-group-")
    try:
        with zh.ZabbixServer(version="7.0") as server:
            group = tpg.Group(server, BASE, fronted=True)
            front = relay.Relay(("127.0.0.1", server.port))
            try:
                return measure(server, group, front, binary, work, events)
            finally:
                front.close()
                group.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(server, group, front, binary, work, events):
    own = group.wait_assigned()
    proxies = list(group.fronts.values())
    d = prepare(work, "kestrin", binary, front.port,
                f"SpoolPath = {os.path.join(work, 'kestrin', 'spool')}\n")
    t = token()

    def kestrin(value):
        return timed([os.path.join(d, "kestrin"), "monitor", group.host, value,
                      "StoragePool01", "x", "y"], cwd=d)

    def sender(value):
        cmd, kw = server.command([server.install.tool("zabbix_sender"), "-z", "127.0.0.1", "-p",
                                  str(front.port), "-s", group.host, "-k", tpg.KEY, "-o", value],
                                 as_owner=False)
        return timed(cmd, **kw)

    def wrapper(_):
        cmd, kw = server.command(["/bin/true"], as_owner=False)
        return timed(cmd, **kw)

    # The same zabbix_sender through the root's own dynamic loader and
    # libraries, without the namespace and the chroot.
    loader = server.install.outside("/lib64/ld-linux-x86-64.so.2")
    libs = ":".join(server.install.outside(d)
                    for d in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu"))

    def direct(value):
        return timed([loader, "--library-path", libs,
                      server.install.outside(server.install.tool("zabbix_sender")), "-z",
                      "127.0.0.1", "-p", str(front.port), "-s", group.host, "-k", tpg.KEY, "-o",
                      value])

    def marks():
        return front.mark(), [p.mark() for p in proxies]

    def since(m):
        to_server = len(front.since(m[0], 0, timeout=1))
        to_proxy = sum(len(p.since(n, 0, timeout=1)) for p, n in zip(proxies, m[1]))
        return to_server, to_proxy

    # kestrin's first event learns the redirect.
    m = marks()
    _, r = kestrin(f"b{t}-k-first")
    first = since(m)
    if r.returncode != 0:
        sys.exit(f"kestrin's first run exited {r.returncode}: {r.stderr}")
    kinds = (("kestrin", kestrin), ("zabbix_sender", sender), ("zabbix_sender direct", direct),
             ("wrapper", wrapper))
    runs = {name: [] for name, _ in kinds}
    conns = {name: [0, 0] for name, _ in kinds}
    values = [f"b{t}-k-first"]
    for n in range(events):
        for k, (name, run) in enumerate(kinds):
            value = f"b{t}-{k}-{n}"
            m = marks()
            seconds, r = run(value)
            if name == "wrapper":
                runs[name].append(seconds)
                continue
            got = since(m)
            ok = r.returncode == 0 if name == "kestrin" else "processed: 1; failed: 0" in r.stdout
            if not ok:
                sys.exit(f"{name} did not deliver {value}: {r.stdout}{r.stderr}")
            runs[name].append(seconds)
            conns[name][0] += got[0]
            conns[name][1] += got[1]
            values.append(value)
    rows = server.wait_rows(f"select value from history_text where itemid={group.itemid} "
                            f"and value like 'b{t}-%'", lambda r: len(r) >= len(values), timeout=60)
    stored = sorted(r[0] for r in rows)
    if stored != sorted(values):
        sys.exit(f"stored {len(stored)} values of {len(values)}, or some twice")
    if "[ERROR]" in day_logs(d):
        sys.exit("kestrin logged an ERROR")

    k, s, w = (statistics.median(runs[n]) for n in ("kestrin", "zabbix_sender", "wrapper"))
    names = {"kestrin": "kestrin", "zabbix_sender": "zabbix_sender, chroot",
             "zabbix_sender direct": "zabbix_sender, root's ld.so"}
    print(f"\nA host behind a proxy group of Zabbix {server.version} (its proxy on "
          f"127.0.0.1:{group.address(own)}), {events} one-value events each, interleaved; "
          f"every value stored once")
    print(f"kestrin's first event (learns the redirect): {first[0]} connection(s) to the server, "
          f"{first[1]} to the proxy")
    print(f"{'per event':<28}{'to the server':>14}{'to the proxy':>14}{'wall, median':>16}"
          f"{'ratio':>8}")
    for name in ("kestrin", "zabbix_sender", "zabbix_sender direct"):
        median = statistics.median(runs[name])
        print(f"{names[name]:<28}{conns[name][0] / events:>14.2f}{conns[name][1] / events:>14.2f}"
              f"{median * 1000:>13.1f} ms{median / k:>8.2f}")
    print(f"{'the chroot wrapper alone':<28}{'':>14}{'':>14}{w * 1000:>13.1f} ms{w / k:>8.2f}")
    print(f"{'chroot less the wrapper':<28}{'':>14}{'':>14}{(s - w) * 1000:>13.1f} ms"
          f"{(s - w) / k:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
