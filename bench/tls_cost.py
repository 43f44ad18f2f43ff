#!/usr/bin/env python3
"""Counts the instructions of one-rule monitor runs with TLS against the
end-to-end tests' throwaway Zabbix server (Debian's build, GnuTLS), with
valgrind's callgrind, side by side in one bench run: with the pre-shared
key, with the RSA-2048 client certificate of the harness, and with an ECDSA
P-256 client certificate from the same CA and of the same subject, made
here; beside Zabbix's own zabbix_sender with the same key and certificates,
its forked child counted in (zabbix_sender sends from a child process).

    python3 bench/tls_cost.py [KESTRIN] [--baseline KESTRIN]... [--runs N] [--keep DIR]

KESTRIN is the program to count (build/release/src/kestrin by default);
each --baseline adds another build of it, an older one say. Every figure is
the median of N runs (3 by default). --keep DIR keeps the callgrind file of
each kind's last run of KESTRIN there, for callgrind_annotate. Each run must be taken by the server: a
run whose log has an ERROR entry, or a zabbix_sender that does not say
"failed: 0", is made again (the server drops a handshake that takes longer
than its 4 s Timeout, which a run under valgrind on a loaded machine may),
and stops the bench after five tries.

Needs what the end-to-end tests need (scripts/install-deps) and valgrind.
"""

import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True

import zabbix_harness as zh  # noqa: E402

KEY = "fusioncube.StoragePool01"


def instructions(command, out_dir, children=False):
    """The instructions callgrind counts for `command`, its children's
    included when `children`."""
    for old in glob.glob(os.path.join(out_dir, "callgrind.out.*")):
        os.remove(old)
    r = subprocess.run(["valgrind", "--tool=callgrind", f"--trace-children={'yes' if children else 'no'}",
                        f"--callgrind-out-file={out_dir}/callgrind.out.%p", *command],
                       capture_output=True, text=True)
    total = 0
    for path in glob.glob(os.path.join(out_dir, "callgrind.out.*")):
        with open(path) as f:
            for line in f:
                if line.startswith("totals:") or line.startswith("summary:"):
                    total += int(line.split()[1])
                    break
    return total, r


def ecdsa_client(tls_dir, out_dir):
    """An ECDSA P-256 key and a certificate for it of the harness's client
    subject, signed by the harness's CA, so that the server's certificate
    host takes it as it takes the RSA one."""
    key = os.path.join(out_dir, "ecdsa.key")
    csr = os.path.join(out_dir, "ecdsa.csr")
    crt = os.path.join(out_dir, "ecdsa.crt")
    subject = "".join("/" + part for part in reversed(zh.CLIENT_SUBJECT.split(",")))
    for args in (["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-out", key],
                 ["req", "-new", "-key", key, "-out", csr, "-subj", subject],
                 ["x509", "-req", "-in", csr, "-CA", os.path.join(tls_dir, "ca.crt"),
                  "-CAkey", os.path.join(tls_dir, "ca.key"), "-CAcreateserial",
                  "-CAserial", os.path.join(out_dir, "ca.srl"), "-days", "2", "-out", crt]):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return crt, key


def prepare(root, name, binary, port, extra):
    """A copy of `binary` with an app.ini of its own, and its log directory."""
    d = os.path.join(root, name)
    os.makedirs(os.path.join(d, "log"))
    shutil.copy(binary, os.path.join(d, "kestrin"))
    with open(os.path.join(d, "traps"), "w"):
        pass
    with open(os.path.join(d, "app.ini"), "w") as f:
        f.write(f"[app]\nTrapFile = {d}/traps\nHost = 127.0.0.1\nPort = {port}\n"
                f"LogSavePath = {d}/log\n{extra}")
    return d


def day_logs(d):
    return "".join(open(p, encoding="utf-8", errors="replace").read()
                   for p in sorted(glob.glob(os.path.join(d, "log", "*.log"))))


# The server drops a connection whose handshake takes longer than its
# Timeout (4 s), which a run under valgrind on a loaded machine may: such a
# run is made again, at most this many times in all.
ATTEMPTS = 5


def kestrin_run(d, host, out_dir):
    for _ in range(ATTEMPTS):
        before = len(day_logs(d))
        n, r = instructions([os.path.join(d, "kestrin"), "monitor", host, "1", "StoragePool01",
                             "x", "y"], out_dir)
        new = day_logs(d)[before:]
        if r.returncode == 0 and "[ERROR]" not in new:
            return n
    sys.exit(f"kestrin in {d} did not deliver:\n{r.stderr[-2000:]}\n{new[-2000:]}")


def sender_run(args, out_dir):
    for _ in range(ATTEMPTS):
        n, r = instructions(["/usr/bin/zabbix_sender", *args], out_dir, children=True)
        if "failed: 0" in r.stdout:
            return n
    sys.exit(f"zabbix_sender did not deliver:\n{r.stdout}\n{r.stderr[-2000:]}")


def main(argv):
    runs = 3
    keep = None
    builds = []
    i = 0
    while i < len(argv):
        if argv[i] == "--runs":
            runs = int(argv[i + 1])
            i += 2
        elif argv[i] == "--keep":
            keep = argv[i + 1]
            os.makedirs(keep, exist_ok=True)
            i += 2
        elif argv[i] == "--baseline":
            builds.append((os.path.basename(argv[i + 1]), argv[i + 1]))
            i += 2
        else:
            builds.insert(0, ("this build", argv[i]))
            i += 1
    if not builds or builds[0][0] != "this build":
        builds.insert(0, ("this build", os.path.join(ROOT, "build", "release", "src", "kestrin")))
    root = tempfile.mkdtemp(prefix="kestrin-tls-cost-")
    out_dir = os.path.join(root, "callgrind")
    os.mkdir(out_dir)
    try:
        with zh.ZabbixServer() as server:
            port = server.port
            tls = server.tls_file
            ecdsa_crt, ecdsa_key = ecdsa_client(server.tls_dir, root)
            psk = (f"TLSConnect = psk\nTLSPSKIdentity = {zh.PSK_IDENTITY}\n"
                   f"TLSPSKFile = {tls('host.psk')}\n")

            def cert(crt, key):
                return (f"TLSConnect = cert\nTLSCAFile = {tls('ca.crt')}\nTLSCertFile = {crt}\n"
                        f"TLSKeyFile = {key}\n")

            kinds = [
                ("PSK", zh.PSK_HOST, psk,
                 ["--tls-connect", "psk", "--tls-psk-identity", zh.PSK_IDENTITY,
                  "--tls-psk-file", tls("host.psk")]),
                ("certificate, RSA-2048", zh.CERT_HOST, cert(tls("client.crt"), tls("client.key")),
                 ["--tls-connect", "cert", "--tls-ca-file", tls("ca.crt"),
                  "--tls-cert-file", tls("client.crt"), "--tls-key-file", tls("client.key")]),
                ("certificate, ECDSA P-256", zh.CERT_HOST, cert(ecdsa_crt, ecdsa_key),
                 ["--tls-connect", "cert", "--tls-ca-file", tls("ca.crt"),
                  "--tls-cert-file", ecdsa_crt, "--tls-key-file", ecdsa_key]),
            ]
            rows = []
            for kind, host, extra, sender_tls in kinds:
                dirs = [prepare(root, f"{kind}-{b}".replace(" ", "_").replace(",", ""), path, port,
                                extra) for b, (_, path) in enumerate(builds)]
                counts = [[] for _ in builds] + [[]]
                # Interleaved, so that the server's state falls on all alike.
                for _ in range(runs):
                    for b, d in enumerate(dirs):
                        counts[b].append(kestrin_run(d, host, out_dir))
                        if keep and b == 0:
                            for path in glob.glob(os.path.join(out_dir, "callgrind.out.*")):
                                shutil.copy(path, os.path.join(
                                    keep, "callgrind." + kind.replace(" ", "").replace(",", "-")))
                    counts[-1].append(sender_run(["-z", "127.0.0.1", "-p", str(port), "-s", host,
                                                  "-k", KEY, "-o", "1", *sender_tls], out_dir))
                rows.append((kind, [statistics.median(c) for c in counts]))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    names = [name for name, _ in builds] + ["zabbix_sender"]
    print(f"\nInstructions of a one-rule monitor run (callgrind, median of {runs}), with the "
          "ratio to zabbix_sender's (its parent and child process together)")
    print(f"{'run':<26}" + "".join(f"{n[:22]:>24}" for n in names))
    for kind, medians in rows:
        base = medians[-1]
        print(f"{kind:<26}" + "".join(f"{m / 1e6:>15.2f} M ({m / base:.2f})" for m in medians))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
