#!/usr/bin/env python3
"""Brings up the end-to-end tests' throwaway Zabbix server (PostgreSQL and
zabbix_server on 127.0.0.1, with its PSK-only and certificate-only hosts)
and runs the start-up bench against it, so that one-rule monitor runs with
a pre-shared key and with a certificate are timed beside Zabbix's own
zabbix_sender with the same key or certificate, to the same server, in the
same bench run.

    python3 bench/zabbix.py [--version 7.0] [runs] [--baseline KESTRIN]

--version picks the server's Zabbix version (6.0, this machine's, by
default; 7.0 runs in the end-to-end tests' Debian 13 root); the reference
zabbix_sender is this machine's either way.

Needs what the end-to-end tests need (scripts/install-deps) and a release
build of the bench (cmake --preset bench: build/bench/bench/startup; CI's release
build has it too).
"""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True

import zabbix_harness as zh  # noqa: E402


def main(args):
    version = None
    if args[:1] == ["--version"] and len(args) > 1:
        version, args = args[1], args[2:]
    bench = os.path.join(ROOT, "build", "bench", "bench", "startup")
    if not os.path.exists(bench):
        bench = os.path.join(ROOT, "build", "release", "bench", "startup")
    with zh.ZabbixServer(version=version) as server:
        r = subprocess.run([bench, *args, "--zabbix", str(server.port), zh.PSK_HOST,
                            zh.PSK_IDENTITY, server.tls_file("host.psk"), zh.NODE_HOST,
                            "--cert", zh.CERT_HOST, server.tls_file("ca.crt"),
                            server.tls_file("client.crt"), server.tls_file("client.key")])
        return r.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
