#!/usr/bin/env python3
"""The CPU (user and system) of `kestrin flush` draining KEPT kept one-value
requests, for each build named, side by side with `zabbix_sender -T -N -i`
for the same values, all to one stand-in trapper on 127.0.0.1 that takes
every request; trials interleaved, medians given as ratios to
zabbix_sender's.

    python3 bench/flush_cpu.py KEPT TRIALS KESTRIN [KESTRIN ...]

Needs zabbix_sender (Debian's zabbix-sender).
"""

import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading

HOST = "node-a"
KEY = "fusioncube.StoragePool01"
CLOCK = 1700000001


def start_trapper():
    """Answers every request, once read whole, that its values were processed."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    reply = json.dumps({"response": "success",
                        "info": "processed: 1; failed: 0; total: 1; seconds spent: 0.000042"},
                       separators=(",", ":")).encode()
    frame = b"ZBXD\x01" + struct.pack("<II", len(reply), 0) + reply

    def serve():
        while True:
            conn, _ = listener.accept()
            got = b""
            while len(got) < 13 or len(got) < 13 + struct.unpack("<I", got[5:9])[0]:
                data = conn.recv(1 << 20)
                if not data:
                    break
                got += data
            conn.sendall(frame)
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def cpu(cmd):
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    return usage.ru_utime + usage.ru_stime


def flush(root, binary, port, kept):
    """A spool of `kept` requests, each value with its own ns, drained by `binary`."""
    shutil.rmtree(root, ignore_errors=True)
    spool = os.path.join(root, "spool")
    os.makedirs(spool, mode=0o700)
    os.chmod(spool, 0o700)
    os.makedirs(os.path.join(root, "log"))
    for i in range(kept):
        value = str(i)
        with open(f"{spool}/{1000000000000000000 + i:020d}-1-{i}.req", "w") as f:
            f.write(f"kestrin-spool 1 1\n{CLOCK} {i} {len(HOST)} {len(KEY)} {len(value)}\n"
                    f"{HOST}{KEY}{value}\nend\n")
    with open(os.path.join(root, "app.ini"), "w") as f:
        f.write(f"[app]\nTrapFile = {root}/traps\nHost = 127.0.0.1\nPort = {port}\n"
                f"LogSavePath = {root}/log\nSpoolPath = {spool}\n")
    open(os.path.join(root, "traps"), "w").close()
    exe = os.path.join(root, "kestrin")
    shutil.copy(binary, exe)
    spent = cpu([exe, "flush"])
    left = [n for n in os.listdir(spool) if n.endswith(".req")]
    if left:
        sys.exit(f"{binary}: the flush left {len(left)} kept requests")
    return spent


def main(args):
    if len(args) < 3:
        print(__doc__)
        return 2
    kept, trials, builds = int(args[0]), int(args[1]), args[2:]
    port = start_trapper()
    root = tempfile.mkdtemp(prefix="kestrin-flush-cpu-")
    try:
        values = os.path.join(root, "values")
        with open(values, "w") as f:
            for i in range(kept):
                f.write(f"{HOST} {KEY} {CLOCK} {i} {i}\n")
        spent = {b: [] for b in builds}
        spent["zabbix_sender"] = []
        for _ in range(trials):
            for n, binary in enumerate(builds):
                spent[binary].append(flush(os.path.join(root, str(n)), binary, port, kept))
            spent["zabbix_sender"].append(cpu(["zabbix_sender", "-z", "127.0.0.1", "-p",
                                               str(port), "-T", "-N", "-i", values]))
        base = statistics.median(spent["zabbix_sender"])
        for name, times in spent.items():
            median = statistics.median(times)
            print(f"{name}: median CPU {median:.3f} s of {trials} trials, "
                  f"{median / base:.2f}x zabbix_sender")
    finally:
        shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
