#!/usr/bin/env python3
"""Times the spool's backlog on the end-to-end tests' throwaway Zabbix
server: how long `kestrin flush` takes to drain a spool of kept requests, in
the clear and with a pre-shared key, and how long a monitor run takes to
deliver its own event with that backlog in the spool, side by side with the
same run with an empty spool (from the run's start to the server's reply,
seen at a relay in between).

    python3 bench/backlog.py [kept] [trials]     (defaults 50000 and 5)

Needs what the end-to-end tests need (scripts/install-deps) and a release
build (build/release/src/kestrin).
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True

import zabbix_harness as zh  # noqa: E402

KEY = "fusioncube.StoragePool01"


class TimingRelay:
    """Passes connections on to the server and notes, for each, when the
    server's first reply byte went back."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.replied = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        server = socket.create_connection(self.upstream)
        first = [True]

        def back():
            while data := server.recv(65536):
                if first[0]:
                    self.replied.append(time.monotonic())
                    first[0] = False
                client.sendall(data)
            client.close()

        threading.Thread(target=back, daemon=True).start()
        try:
            while data := client.recv(65536):
                server.sendall(data)
        except OSError:
            pass


def write_kept(spool, host, count, mark):
    os.makedirs(spool, mode=0o700, exist_ok=True)
    base = time.time_ns()
    now = int(time.time())
    for n in range(count):
        value = f"{mark}-{n}"
        text = (f"kestrin-spool 1 1\n{now} {n} {len(host)} {len(KEY)} {len(value)}\n"
                f"{host}{KEY}{value}\nend\n")
        with open(os.path.join(spool, f"{base + n:020d}-1-{n}.req"), "w") as f:
            f.write(text)


def kept(spool):
    return sum(1 for n in os.listdir(spool) if n.endswith(".req")) if os.path.isdir(spool) else 0


def configure(box, port, spool, **more):
    with open(os.path.join(box, "bin", "app.ini"), "w") as f:
        f.write(f"[app]\nHost=127.0.0.1\nPort={port}\nLogSavePath={box}/log\nSpoolPath={spool}\n")
        for k, v in more.items():
            f.write(f"{k}={v}\n")


def drain(box, spool):
    start = time.monotonic()
    runs = 0
    while kept(spool):
        subprocess.run([os.path.join(box, "bin", "kestrin"), "flush"], check=True)
        runs += 1
    return time.monotonic() - start, runs


def own_latency(box, relay, value):
    """Seconds from the run's start to the server's reply to its first request."""
    before = len(relay.replied)
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(box, "bin", "kestrin"), "monitor", zh.NODE_HOST, value,
                             "StoragePool01", "x", "y"])
    while len(relay.replied) == before:
        time.sleep(0.0005)
    latency = relay.replied[before] - start
    proc.kill()  # what it re-sends after is not timed; killed, it loses nothing
    proc.wait()
    return latency


def main(args):
    count = int(args[0]) if args else 50000
    trials = int(args[1]) if len(args) > 1 else 5
    binary = os.path.join(ROOT, "build", "release", "src", "kestrin")
    box = tempfile.mkdtemp(prefix="kestrin-backlog-")
    os.makedirs(os.path.join(box, "bin"))
    shutil.copy(binary, os.path.join(box, "bin", "kestrin"))
    spool = os.path.join(box, "spool")
    empty = os.path.join(box, "empty-spool")
    try:
        with zh.ZabbixServer() as server:
            relay = TimingRelay(("127.0.0.1", server.port))
            full, idle = [], []
            for t in range(trials):
                write_kept(spool, zh.NODE_HOST, count - kept(spool), f"lat{t}")
                configure(box, relay.port, spool)
                full.append(own_latency(box, relay, f"own-full-{t}"))
                configure(box, relay.port, empty)
                idle.append(own_latency(box, relay, f"own-empty-{t}"))
            shutil.rmtree(spool)
            print(f"own event delivered, median of {trials}: "
                  f"{statistics.median(idle) * 1000:.1f} ms with an empty spool, "
                  f"{statistics.median(full) * 1000:.1f} ms with {count} kept")
            write_kept(spool, zh.NODE_HOST, count, "clear")
            configure(box, server.port, spool)
            seconds, runs = drain(box, spool)
            print(f"flush drained {count} kept requests in {seconds:.2f} s ({runs} runs), in the clear")
            write_kept(spool, zh.PSK_HOST, count, "psk")
            configure(box, server.port, spool, TLSConnect="psk", TLSPSKIdentity=zh.PSK_IDENTITY,
                      TLSPSKFile=server.tls_file("host.psk"))
            seconds, runs = drain(box, spool)
            print(f"flush drained {count} kept requests in {seconds:.2f} s ({runs} runs), "
                  f"with a pre-shared key")
    finally:
        shutil.rmtree(box, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
