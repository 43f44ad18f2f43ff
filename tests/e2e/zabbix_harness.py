"""A throwaway Zabbix server for the end-to-end tests and the demo.

Everything lives in one temporary folder: a private PostgreSQL cluster that
listens on a Unix socket only, the server's configuration, log and SNMP trap
file. The server listens on 127.0.0.1 alone. Both daemons run as an
unprivileged user (the package's `zabbix` user when we are root), are started
in sessions of their own and are stopped by the PIDs started here; the folder
is removed afterwards, on failure too.

A server is Zabbix 6.0 (this machine's packages) or 7.0 (the Debian 13 root
of scripts/install-deps), as zabbix_versions says; its proxies, HA nodes and
frontend are of the same version. Tests see one interface for both: the
folder's paths are the same inside the root and out, and what differs
between the versions (the proxies' tables, the frontend's login) is
hidden here and in zabbix_frontend.

Standard library only; the database is reached through `psql`.
"""

import atexit
import contextlib
import fcntl
import gzip
import hashlib
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import zabbix_versions as zv
from zabbix_frontend import Frontend, create_snmp_host, import_template, template_file  # noqa: F401
from zabbix_versions import HarnessError, VERSIONS, default_version, free_port  # noqa: F401

# Zabbix 6.0's dumps and PostgreSQL's programs on this machine (a server's
# own are its install's), and where scripts/install-deps unpacks 6.0's
# zabbix_proxy: its package conflicts with the server's.
SHARE_DIR = "/usr/share/zabbix-server-pgsql"
PG_BIN_DIRS = ["/usr/lib/postgresql/15/bin"]
PROXY_BINARY = zv.PROXY6 + "/usr/sbin/zabbix_proxy"
# Where a database cluster with the stock data imported is kept, one per
# version and dumps, for servers to start from a copy of (run as root).
SEED_DIR = "/var/cache/kestrin-e2e"
SEED_RECIPE = "1"  # raise when the way a seed is made changes

# The provisioned objects. Ids start well above those of the stock data.
NODE_HOST = "kestrin-node"  # SNMP interface on 127.0.0.1, trapper items
PEER_HOST = "kestrin-peer"  # SNMP interface on 127.0.0.2, trap item only
THIRD_HOST = "kestrin-third"  # SNMP interface on 127.0.0.3, trap item only
NODE_ADDRESS = "127.0.0.1"
PEER_ADDRESS = "127.0.0.2"
THIRD_ADDRESS = "127.0.0.3"
NODE_HOSTID = 20001
PEER_HOSTID = 20002
THIRD_HOSTID = 20003
NODE_TRAP_ITEMID = 20101
PEER_TRAP_ITEMID = 20102
THIRD_TRAP_ITEMID = 20103
# Trapper keys the monitor mode sends for the arguments the tests use.
TRAPPER_KEYS = [
    "fusioncube.StoragePool01",
    "fusioncube.ManagementCluster1.memory",
    "fusioncube.pool0.cpu",
    "fusioncube.pool0.memory",
    "fusioncube.pool0.net.in",
    "fusioncube.pool0.net.out",
    "fusioncube.pool0.disk.in",
    "fusioncube.pool0.disk.out",
    "fusioncube.pool0.disk.perct",
]
FIRST_TRAPPER_ITEMID = 20201

# Hosts that accept only encrypted connections (hosts.tls_accept is a bit
# mask: 1 unencrypted, 2 PSK, 4 certificate), each with the nine trapper
# items above, numbered from their own first item id.
PSK_HOST = "kestrin-psk"
CERT_HOST = "kestrin-cert"
PSK_HOSTID = 20011
CERT_HOSTID = 20012
FIRST_PSK_ITEMID = 20301
FIRST_CERT_ITEMID = 20401
PSK_IDENTITY = "kestrin-e2e"  # its key is made anew for every server
CLIENT_SUBJECT = "CN=kestrin-client,O=Kestrin tests"
SERVER_SUBJECT = "CN=zabbix-server,O=Kestrin tests"
CA_SUBJECT = "CN=Kestrin test CA"

# Log lines that mark the processes we need as running.
READY_PATTERNS = [re.compile(r"started \[trapper #1\]"),
                  re.compile(r"started \[snmp trapper #1\]")]


class Daemon:
    """A process the harness started in a session of its own."""

    def __init__(self, server, proc):
        self.server = server
        self.proc = proc

    def stop(self):
        self.server._terminate(self.proc, signal.SIGTERM, 30)

    def kill(self):
        """Kills the whole process group at once, as a crash would: children
        left alive would keep the port."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


class HANode(Daemon):
    def __init__(self, server, name, port, conf, proc):
        super().__init__(server, proc)
        self.name = name
        self.port = port
        self.conf = conf

    def log(self):
        return self.server._read(self.name + ".log")

    def runtime_control(self, option):
        return self.server._runtime_control(self.conf, option)


class Proxy(Daemon):
    """An active zabbix_proxy of the harness: `hostname` is its name on the
    server, `name` that of its configuration, log and database files."""

    def __init__(self, server, hostname, name, port, argv, ready):
        super().__init__(server, None)
        self.hostname = hostname
        self.name = name
        self.port = port
        self._argv = argv
        self._ready = ready

    def start(self):
        """Starts it (again, after stop() or kill()); waits until it has its
        configuration."""
        self.proc = self.server._spawn(self._argv, self.name, self._ready)
        return self

    def log(self):
        return self.server._read(self.name + ".log")

    def wait_taking(self, host, key, sender_args=(), timeout=30):
        """Until the proxy takes a value of `key` for `host` from
        zabbix_sender (with `sender_args`, its TLS options, say): it applies
        a configuration a moment after it receives it. When `timeout` has
        passed, stops the proxy and raises HarnessError with its last answer."""
        deadline = time.monotonic() + timeout
        while True:
            r = subprocess.run(["zabbix_sender", "-z", "127.0.0.1", "-p", str(self.port),
                                "-s", host, "-k", key, "-o", "probe", *sender_args],
                               capture_output=True, text=True, timeout=30)
            if "processed: 1;" in r.stdout:
                return
            if time.monotonic() > deadline:
                self.stop()
                raise HarnessError(f"proxy {self.hostname} never took a value for {host}: "
                                   + r.stdout + r.stderr)
            time.sleep(0.5)


# The servers started and not yet stopped: a signal stops them all.
_LIVE = set()
# Set by a caller whose signal must end the process at once, such as a
# worker of run.py, where the test runner would take the SystemExit that the
# harness raises otherwise for a failed test and go on.
EXIT_ON_SIGNAL = False


def _on_signal(signum, frame):
    for server in list(_LIVE):
        server.stop()
    if EXIT_ON_SIGNAL:
        sys.stdout.flush()
        os._exit(128 + signum)
    raise SystemExit(128 + signum)


def _psql():
    """psql itself: Debian's /usr/bin/psql is a Perl wrapper that costs each
    of the harness's many queries some 50 ms of a core."""
    global _PSQL
    if _PSQL is None:
        base = "/usr/lib/postgresql"
        found = [os.path.join(base, v, "bin", "psql") for v in
                 (sorted(os.listdir(base), key=zv.numeric, reverse=True)
                  if os.path.isdir(base) else [])]
        _PSQL = next((p for p in found if os.access(p, os.X_OK)), "psql")
    return _PSQL


_PSQL = None


def _find_tool(name):
    """A program of this machine's Zabbix 6.0 stack (PostgreSQL's included)."""
    return zv.install("6.0").tool(name)


# Cleans up after a harness that died without stopping (killed by SIGKILL,
# say): it reads the daemons' PIDs from a pipe held by the harness, and at
# the pipe's end without "done" it stops them the way stop() does and removes
# the folder.
_WATCHDOG = r"""
import os, shutil, signal, sys, time
pids, folder = [], sys.argv[1]
for line in sys.stdin:
    if line.strip() == "done":
        sys.exit(0)
    sig, pid = line.split()
    pids.append((int(sig), int(pid)))
def gone(pid):
    # An orphan that has exited may stay a zombie where nothing reaps it.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True
for sig, pid in reversed(pids):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 15
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
shutil.rmtree(folder, ignore_errors=True)
"""


def merge_inserts(sql, rows_per_statement=1000):
    """Rewrites a dump of one-row INSERT statements so that consecutive
    INSERTs into the same table with the same column list become one
    multi-row INSERT. Order is kept, so foreign keys still hold; every other
    statement passes through unchanged. Strings are single-quoted with ''
    for a quote, as in the Zabbix dumps, so a statement ends at a line that
    ends in ";" once the quotes seen are balanced."""
    out = []
    prefix = None
    rows = []

    def flush():
        nonlocal prefix, rows
        if rows:
            out.append(prefix + " values " + ",\n".join(rows) + ";\n")
        prefix, rows = None, []

    insert = re.compile(r"INSERT INTO \w+ \([^)]*\) values ", re.IGNORECASE)
    pending = []
    quotes = 0
    for line in sql.split("\n"):
        pending.append(line)
        quotes += line.count("'")
        if quotes % 2 or not line.rstrip().endswith(";"):
            continue
        statement = "\n".join(pending).strip()
        pending, quotes = [], 0
        m = insert.match(statement)
        if m is None:
            flush()
            if statement:
                out.append(statement + "\n")
            continue
        key = statement[:m.end() - len(" values ")]
        if key != prefix or len(rows) >= rows_per_statement:
            flush()
            prefix = key
        rows.append(statement[m.end():].rstrip()[:-1])
    flush()
    rest = "\n".join(pending).strip()
    if rest:
        out.append(rest + "\n")
    return "".join(out)


def _quiet_pollers(major):
    """Settings that keep the pollers of 7.0 that the tests never use from
    starting (6.0 has none of them)."""
    if major < 7:
        return []
    return ["StartAgentPollers=0", "StartHTTPAgentPollers=0", "StartSNMPPollers=0",
            "StartBrowserPollers=0"]


def _slashed(subject):
    """An RFC 4514 name ("CN=a,O=b") in the form of openssl's -subj, most
    general part first ("/O=b/CN=a")."""
    return "".join("/" + part for part in reversed(subject.split(",")))


def _read_dump(share_dir, name):
    with open(os.path.join(share_dir, name), "rb") as f:
        return gzip.decompress(f.read()).decode("utf-8")


class ZabbixServer:
    """Brings up PostgreSQL and zabbix_server in a temporary folder.

    Use as a context manager, or call start() and stop(); stop() is also
    registered with atexit and runs on SIGTERM/SIGINT/SIGHUP.

    include: when given, the server's configuration includes it (a file or a
    pattern such as /etc/zabbix/zabbix_server.conf.d/*.conf) in place of
    its own SNMP trap reader settings; the trap file named there is then
    made by the caller, not here, and trap_file is unused.

    cache_update_frequency: the server's CacheUpdateFrequency, in seconds.
    1 by default, so that objects made in the database are served at once;
    60 is the server's own default (and Debian's), for tests that must see
    what a site sees while its configuration cache lags behind.

    version: "6.0" or "7.0"; by default $KESTRIN_E2E_ZABBIX, else 6.0."""

    def __init__(self, log=None, include=None, cache_update_frequency=1, version=None):
        self._log = log or (lambda msg: None)
        self._include = include
        self._cache_update_frequency = int(cache_update_frequency)
        self.install = zv.install(version)
        self.version = self.install.version
        self.dir = None
        self.port = None
        self.pg_port = 5432
        self.timings = {}
        self._pg = None
        self._zbx = None
        self._daemons = []  # every daemon started, the server's included
        self._watchdog = None
        self._stopped = False
        self._proxies = {}  # hostname: Proxy
        self._as_root = os.geteuid() == 0
        self._user = None
        if self._as_root:
            try:
                self._user = self.install.user("zabbix")
            except KeyError:
                raise HarnessError("user zabbix missing; run scripts/install-deps")

    # -- paths -------------------------------------------------------------
    @property
    def trap_file(self):
        return os.path.join(self.dir, "snmptraps.log")

    @property
    def server_log(self):
        return os.path.join(self.dir, "zabbix_server.log")

    @property
    def sock_dir(self):
        return os.path.join(self.dir, "pgsock")

    @property
    def tls_dir(self):
        """The CA, the server's and the clients' keys and certificates."""
        return os.path.join(self.dir, "tls")

    def tls_file(self, name):
        return os.path.join(self.tls_dir, name)

    # -- lifecycle ---------------------------------------------------------
    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        atexit.register(self.stop)
        _LIVE.add(self)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, _on_signal)
        t0 = time.monotonic()
        try:
            # A folder under /tmp: in the root that is a fresh tmpfs, where
            # the folder is mounted at the same path.
            self.dir = tempfile.mkdtemp(prefix=f"kestrin-zabbix{self.install.major}-",
                                        dir=None if self.install.root is None else "/tmp")
            os.chmod(self.dir, 0o755)
            for sub in ("pgdata", "pgsock"):
                os.mkdir(os.path.join(self.dir, sub), 0o700)
            self._chown(self.dir, "pgdata", "pgsock")
            self._make_pki()
            t1 = time.monotonic()
            seed = self._seed()
            self.timings["seed"] = time.monotonic() - t1
            t1 = time.monotonic()
            self._start_database(seed)
            self.timings["database"] = time.monotonic() - t1
            t1 = time.monotonic()
            if seed is None:
                self._import_schema()
            self.timings["import"] = time.monotonic() - t1
            self._provision()
            t2 = time.monotonic()
            self._start_server()
            self.timings["server"] = time.monotonic() - t2
        except BaseException:
            self.stop()
            raise
        self.timings["bring-up"] = time.monotonic() - t0
        return self

    def stop(self):
        _LIVE.discard(self)
        if self._stopped:
            return
        self._stopped = True
        # The server and its kin first: they hold connections to the database.
        for proc in reversed(self._daemons):
            self._terminate(proc, signal.SIGTERM, 15)
        self._terminate(self._pg, signal.SIGINT, 15)
        if self.dir and os.path.isdir(self.dir):
            shutil.rmtree(self.dir, ignore_errors=True)
        if self._watchdog is not None:
            try:
                self._watchdog.stdin.write(b"done\n")
                self._watchdog.stdin.close()
            except OSError:
                pass
            self._watchdog.wait(5)

    def _watch(self, sig, pid):
        if self._watchdog is None:
            self._watchdog = subprocess.Popen(
                [sys.executable, "-c", _WATCHDOG, self.dir], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, start_new_session=True)
        self._watchdog.stdin.write(f"{int(sig)} {pid}\n".encode())
        self._watchdog.stdin.flush()

    def _terminate(self, proc, sig, timeout):
        if proc is None:
            return
        if proc.poll() is None:
            try:
                os.kill(proc.pid, sig)
                proc.wait(timeout)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                pass
        # Each daemon leads a session of its own, so its group id is the PID
        # we started: no worker process outlives it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()

    # -- helpers -----------------------------------------------------------
    def _chown(self, *paths):
        if not self._as_root:
            return
        for p in paths:
            full = p if os.path.isabs(p) else os.path.join(self.dir, p)
            os.chown(full, self._user.pw_uid, self._user.pw_gid)

    def command(self, argv, as_owner=True):
        """(argv, Popen keywords) that run a program of this server's
        version, as the daemons' user or (as_owner False) as this process,
        seeing this server's folder."""
        return self.install.command(argv, self.dir, self._user if as_owner else None)

    def _popen(self, argv, **kw):
        """Starts a daemon of this version as the daemons' user, in a session
        of its own."""
        argv, extra = self.command(argv)
        return subprocess.Popen(argv, cwd=self.dir, start_new_session=True,
                                stdin=subprocess.DEVNULL, **extra, **kw)

    def _run_as_owner(self, argv, **kw):
        argv, extra = self.command(argv)
        kw2 = dict(cwd=self.dir, stdin=subprocess.DEVNULL,
                   capture_output=True, text=True, **extra)
        kw2.update(kw)
        r = subprocess.run(argv, **kw2)
        if r.returncode != 0:
            raise HarnessError(f"{argv[0]} failed ({r.returncode}): {r.stderr or r.stdout}")
        return r

    def psql(self, sql=None, file=None, database="zabbix", input_text=None):
        """Runs SQL through psql; gives the rows as lists of fields."""
        argv = [_psql(), "-X", "-q", "-At", "-F", "\x1f", "-R", "\x1e",
                "-v", "ON_ERROR_STOP=1", "-h", self.sock_dir,
                "-p", str(self.pg_port), "-U", "zabbix", "-d", database]
        if sql is not None:
            argv += ["-c", sql]
        if file is not None:
            argv += ["-f", file]
        r = subprocess.run(argv, input=input_text, capture_output=True,
                           text=True, stdin=None if input_text is not None else subprocess.DEVNULL)
        if r.returncode != 0:
            raise HarnessError(f"psql failed: {r.stderr.strip()}")
        out = r.stdout
        if out.endswith("\n"):
            out = out[:-1]
        if not out:
            return []
        return [rec.split("\x1f") for rec in out.split("\x1e")]

    # -- keys and certificates ---------------------------------------------
    def _openssl(self, *args):
        r = subprocess.run(["openssl", *args], cwd=self.tls_dir, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise HarnessError(f"openssl {args[0]} failed: {r.stderr.strip()}")

    def _make_pki(self):
        """A CA that the server trusts, with a certificate for the server
        and one for kestrin; another CA, unknown to the server, with a
        client certificate of its own; and the PSK host's key. Made with the
        openssl command line; RSA keys, as Zabbix's certificate cipher
        suites want."""
        os.mkdir(self.tls_dir, 0o755)
        days = "2"

        def authority(name, subject):
            self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", days,
                          "-keyout", f"{name}.key", "-out", f"{name}.crt",
                          "-subj", _slashed(subject))

        def leaf(name, ca, subject):
            self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                          "-out", f"{name}.csr", "-subj", _slashed(subject))
            self._openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt",
                          "-CAkey", f"{ca}.key", "-CAcreateserial", "-days", days,
                          "-out", f"{name}.crt")

        authority("ca", CA_SUBJECT)
        leaf("server", "ca", SERVER_SUBJECT)
        leaf("client", "ca", CLIENT_SUBJECT)
        authority("other-ca", "CN=Unknown test CA")
        leaf("other-client", "other-ca", CLIENT_SUBJECT)
        self.psk_hex = os.urandom(32).hex()
        with open(self.tls_file("host.psk"), "w") as f:
            f.write(self.psk_hex + "\n")
        for name in os.listdir(self.tls_dir):
            os.chmod(self.tls_file(name), 0o600 if name.endswith((".key", ".psk")) else 0o644)
        # The server reads its own key as user zabbix.
        self._chown(self.tls_file("server.key"))

    # -- database ----------------------------------------------------------
    def _seed(self):
        """The path of a cluster whose database holds the stock data of this
        version's dumps, stopped cleanly: made once (the first server that
        needs it makes it, the others wait) and copied by every server,
        which saves each the import, most of a bring-up. None where it
        cannot be kept (not root)."""
        if not self._as_root:
            return None
        digest = hashlib.sha256(f"{SEED_RECIPE} {self.version} "
                                f"{self.install.tool('postgres')}".encode())
        for name in ("schema.sql.gz", "images.sql.gz", "data.sql.gz"):
            with open(os.path.join(self.install.share_dir, name), "rb") as f:
                digest.update(f.read())
        path = os.path.join(SEED_DIR, f"pgdata-{self.version}-{digest.hexdigest()[:16]}")
        if os.path.isdir(path):
            return path
        os.makedirs(SEED_DIR, exist_ok=True)
        with open(os.path.join(SEED_DIR, "pgdata.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.isdir(path):
                return path
            maker = ZabbixServer(version=self.version)
            try:
                maker.dir = tempfile.mkdtemp(prefix=f"kestrin-seed{self.install.major}-", dir="/tmp")
                os.chmod(maker.dir, 0o755)
                for sub in ("pgdata", "pgsock"):
                    os.mkdir(os.path.join(maker.dir, sub), 0o700)
                maker._chown(maker.dir, "pgdata", "pgsock")
                maker._start_database(None)
                maker._import_schema()
                # A fast shutdown leaves the cluster consistent on disk.
                maker._terminate(maker._pg, signal.SIGINT, 60)
                subprocess.run(["cp", "-a", os.path.join(maker.dir, "pgdata"), path + ".new"],
                               check=True)
                os.rename(path + ".new", path)
            finally:
                maker.stop()
                shutil.rmtree(path + ".new", ignore_errors=True)
        return path

    def _start_database(self, seed):
        pgdata = os.path.join(self.dir, "pgdata")
        if seed is not None:
            subprocess.run(["cp", "-a", seed + "/.", pgdata], check=True)
        else:
            self._run_as_owner([self.install.tool("initdb"), "-D", pgdata, "-U", "zabbix",
                                "-A", "trust", "-E", "UTF8", "--locale=C",
                                "--no-sync", "--no-instructions"])
        log = open(os.path.join(self.dir, "postgres.log"), "wb")
        self._pg = self._popen(
            [self.install.tool("postgres"), "-D", pgdata, "-k", self.sock_dir,
             "-p", str(self.pg_port), "-c", "listen_addresses=",
             "-c", "fsync=off", "-c", "synchronous_commit=off",
             "-c", "full_page_writes=off", "-c", "max_wal_size=1GB",
             "-c", "shared_buffers=256MB", "-c", "max_connections=50"],
            stdout=log, stderr=subprocess.STDOUT)
        self._watch(signal.SIGINT, self._pg.pid)
        log.close()
        deadline = time.monotonic() + 30
        while True:
            if self._pg.poll() is not None:
                raise HarnessError("postgres exited: " + self._read("postgres.log"))
            try:
                self.psql("select 1", database="postgres")
                break
            except HarnessError:
                if time.monotonic() > deadline:
                    raise HarnessError("postgres did not come up: " + self._read("postgres.log"))
                time.sleep(0.1)
        if seed is None:
            self.psql("create database zabbix encoding 'UTF8' template template0",
                      database="postgres")

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _import_schema(self):
        share = self.install.share_dir
        for name in ("schema.sql.gz", "images.sql.gz"):
            self.psql(input_text=_read_dump(share, name))
        self.psql(input_text=merge_inserts(_read_dump(share, "data.sql.gz")))
        self.psql("analyze")

    def _provision(self):
        items = [
            # itemid, hostid, type, key, value_type, interfaceid
            (NODE_TRAP_ITEMID, NODE_HOSTID, 17, "snmptrap.fallback", 2, NODE_HOSTID),
            (PEER_TRAP_ITEMID, PEER_HOSTID, 17, "snmptrap.fallback", 2, PEER_HOSTID),
            (THIRD_TRAP_ITEMID, THIRD_HOSTID, 17, "snmptrap.fallback", 2, THIRD_HOSTID),
        ]
        for first, hostid in ((FIRST_TRAPPER_ITEMID, NODE_HOSTID),
                              (FIRST_PSK_ITEMID, PSK_HOSTID), (FIRST_CERT_ITEMID, CERT_HOSTID)):
            for i, key in enumerate(TRAPPER_KEYS):
                items.append((first + i, hostid, 2, key, 4, None))
        item_rows = ",".join(
            f"({iid},{hid},{typ},'{key}','{key}',{vt},'3650d','0',{iface if iface else 'NULL'})"
            for iid, hid, typ, key, vt, iface in items)
        rtdata_rows = ",".join(f"({it[0]})" for it in items)
        sql = f"""
begin;
update hosts set status=1 where hostid=10084;
insert into hosts (hostid,host,name,name_upper,status) values
  ({NODE_HOSTID},'{NODE_HOST}','{NODE_HOST}',upper('{NODE_HOST}'),0),
  ({PEER_HOSTID},'{PEER_HOST}','{PEER_HOST}',upper('{PEER_HOST}'),0),
  ({THIRD_HOSTID},'{THIRD_HOST}','{THIRD_HOST}',upper('{THIRD_HOST}'),0);
insert into hosts (hostid,host,name,name_upper,status,tls_accept,tls_psk_identity,tls_psk) values
  ({PSK_HOSTID},'{PSK_HOST}','{PSK_HOST}',upper('{PSK_HOST}'),0,2,'{PSK_IDENTITY}','{self.psk_hex}');
insert into hosts (hostid,host,name,name_upper,status,tls_accept,tls_issuer,tls_subject) values
  ({CERT_HOSTID},'{CERT_HOST}','{CERT_HOST}',upper('{CERT_HOST}'),0,4,'{CA_SUBJECT}','{CLIENT_SUBJECT}');
insert into interface (interfaceid,hostid,main,type,useip,ip,dns,port) values
  ({NODE_HOSTID},{NODE_HOSTID},1,2,1,'{NODE_ADDRESS}','','161'),
  ({PEER_HOSTID},{PEER_HOSTID},1,2,1,'{PEER_ADDRESS}','','161'),
  ({THIRD_HOSTID},{THIRD_HOSTID},1,2,1,'{THIRD_ADDRESS}','','161');
insert into interface_snmp (interfaceid,version,bulk,community) values
  ({NODE_HOSTID},2,1,'public'),({PEER_HOSTID},2,1,'public'),({THIRD_HOSTID},2,1,'public');
insert into items (itemid,hostid,type,name,key_,value_type,history,trends,interfaceid)
  values {item_rows};
insert into item_rtdata (itemid) values {rtdata_rows};
{self._rtdata_sql([NODE_HOSTID, PEER_HOSTID, THIRD_HOSTID, PSK_HOSTID, CERT_HOSTID],
                  [(it[0], it[3]) for it in items])}
commit;
"""
        self.psql(input_text=sql)

    def _rtdata_sql(self, hostids, items):
        """The rows that 7.0's API makes beside each new host and item
        ((itemid, name) pairs), which 6.0 does not have."""
        if self.install.major < 7:
            return ""
        sql = ""
        if hostids:
            sql += ("insert into host_rtdata (hostid) values "
                    + ",".join(f"({int(h)})" for h in hostids) + " on conflict do nothing;\n")
        if items:
            sql += ("insert into item_rtname (itemid,name_resolved,name_resolved_upper) values "
                    + ",".join(f"({int(i)},'{n}',upper('{n}'))" for i, n in items)
                    + " on conflict do nothing;\n")
        return sql

    # -- proxies and hosts made after the start -----------------------------
    def add_proxy(self, proxyid, name, group=None, port=None):
        """An active proxy `name` known to the server (6.0: a host of status
        5; 7.0: a row of its own), in the proxy group `group` (an id, 7.0
        only) with `port` as the address its group's redirects name. Rows
        that are there already are kept, so a second run may reuse them; a
        different object with the id is an error."""
        if self.install.major < 7:
            if group is not None:
                raise HarnessError("proxy groups are Zabbix 7.0's")
            self.psql(input_text=f"""
insert into hosts (hostid,host,name,name_upper,status) values
  ({int(proxyid)},'{name}','{name}',upper('{name}'),5) on conflict do nothing;
""")
            rows = self.psql(f"select host from hosts where hostid={int(proxyid)}")
        else:
            local = f",local_address,local_port" if port is not None else ""
            values = f",'127.0.0.1','{int(port)}'" if port is not None else ""
            self.psql(input_text=f"""
begin;
insert into proxy (proxyid,name,operating_mode,proxy_groupid{local}) values
  ({int(proxyid)},'{name}',0,{'NULL' if group is None else int(group)}{values})
  on conflict do nothing;
insert into proxy_rtdata (proxyid) values ({int(proxyid)}) on conflict do nothing;
commit;
""")
            rows = self.psql(f"select name from proxy where proxyid={int(proxyid)}")
        if rows != [[name]]:
            raise HarnessError(f"proxy id {proxyid} already taken: {rows}")

    def add_proxy_group(self, groupid, name, failover_delay="10s", min_online=1):
        """A proxy group of Zabbix 7.0: its hosts move to another of its
        proxies once one has been gone for `failover_delay`."""
        if self.install.major < 7:
            raise HarnessError("proxy groups are Zabbix 7.0's")
        self.psql(input_text=f"""
begin;
insert into proxy_group (proxy_groupid,name,failover_delay,min_online) values
  ({int(groupid)},'{name}','{failover_delay}','{int(min_online)}') on conflict do nothing;
insert into proxy_group_rtdata (proxy_groupid) values ({int(groupid)}) on conflict do nothing;
commit;
""")
        rows = self.psql(f"select name from proxy_group where proxy_groupid={int(groupid)}")
        if rows != [[name]]:
            raise HarnessError(f"proxy group id {groupid} already taken: {rows}")

    def set_failover_delay(self, groupid, delay):
        self.psql(f"update proxy_group set failover_delay='{delay}' "
                  f"where proxy_groupid={int(groupid)}")

    def add_trapper_host(self, hostid, name, items, proxy=None, proxy_group=None,
                         tls_accept=1):
        """A host `name` with trapper items `items` ((itemid, key) pairs, of
        text values), monitored by the server, by the proxy with the id
        `proxy`, or by the proxy group `proxy_group` (7.0). tls_accept as
        hosts.tls_accept (1 clear, 2 PSK with the harness's key, 4 the
        client certificate). Rows already there are kept, as add_proxy()
        keeps them."""
        if proxy_group is not None and self.install.major < 7:
            raise HarnessError("proxy groups are Zabbix 7.0's")
        columns = "hostid,host,name,name_upper,status,tls_accept"
        values = f"{int(hostid)},'{name}','{name}',upper('{name}'),0,{int(tls_accept)}"
        if tls_accept & 2:
            columns += ",tls_psk_identity,tls_psk"
            values += f",'{PSK_IDENTITY}','{self.psk_hex}'"
        if tls_accept & 4:
            columns += ",tls_issuer,tls_subject"
            values += f",'{CA_SUBJECT}','{CLIENT_SUBJECT}'"
        if self.install.major < 7:
            if proxy is not None:
                columns += ",proxy_hostid"
                values += f",{int(proxy)}"
        elif proxy is not None:
            columns += ",monitored_by,proxyid"
            values += f",1,{int(proxy)}"
        elif proxy_group is not None:
            columns += ",monitored_by,proxy_groupid"
            values += f",2,{int(proxy_group)}"
        rows = ",".join(f"({int(i)},{int(hostid)},2,'{k}','{k}',4,'3650d','0')" for i, k in items)
        self.psql(input_text=f"""
begin;
insert into hosts ({columns}) values ({values}) on conflict do nothing;
insert into items (itemid,hostid,type,name,key_,value_type,history,trends) values {rows}
  on conflict do nothing;
insert into item_rtdata (itemid) values {",".join(f"({int(i)})" for i, _ in items)}
  on conflict do nothing;
{self._rtdata_sql([hostid], items)}
commit;
""")
        got = self.psql(f"select host from hosts where hostid={int(hostid)}")
        if got != [[name]]:
            raise HarnessError(f"host id {hostid} already taken: {got}")
        # The stock data's items go past 40000 on 7.0: an id it holds would
        # leave the host without that item.
        taken = self.psql(f"select itemid from items where hostid<>{int(hostid)} and itemid in ("
                          + ",".join(str(int(i)) for i, _ in items) + ")")
        if taken:
            raise HarnessError(f"item ids of another host: {taken}")

    # -- server ------------------------------------------------------------
    def _start_server(self):
        if self._include is None:
            with open(self.trap_file, "w"):
                pass
            os.chmod(self.trap_file, 0o644)
            self._chown(self.trap_file)
        # The port is free when chosen but may be taken before the server
        # binds it: then the server exits, and another port is tried.
        for attempt in range(3):
            self.port = free_port()
            try:
                return self._launch_server()
            except HarnessError:
                if attempt == 2:
                    raise

    def _server_conf(self, name, port, extra=()):
        """Writes NAME.conf for a server process of its own: log, PID file
        and socket folder of that name, on `port`. Gives the path."""
        sock = self.dir if name == "zabbix_server" else os.path.join(self.dir, name + "-sock")
        if not os.path.isdir(sock):
            os.mkdir(sock, 0o755)
            self._chown(sock)
        conf = os.path.join(self.dir, name + ".conf")
        lines = [
            f"LogFile={os.path.join(self.dir, name + '.log')}",
            "LogFileSize=0",
            f"PidFile={os.path.join(self.dir, name + '.pid')}",
            f"SocketDir={sock}",
            f"DBHost={self.sock_dir}",
            f"DBPort={self.pg_port}",
            "DBName=zabbix",
            "DBUser=zabbix",
            "ListenIP=127.0.0.1",
            f"ListenPort={port}",
            f"CacheUpdateFrequency={self._cache_update_frequency}",
            "StartPollers=0",
            "StartPollersUnreachable=0",
            "StartPingers=0",
            "StartDiscoverers=0",
            "StartHTTPPollers=0",
            "StartTrappers=2",
            "StartPreprocessors=1",
            "StartHistoryPollers=0",
            "StartODBCPollers=0",
            "StartProxyPollers=0",
            "StartLLDProcessors=1",
            "StartEscalators=1",
            "StartAlerters=1",
            "StartDBSyncers=1",
            "HousekeepingFrequency=0",
            "Timeout=4",
            f"TLSCAFile={self.tls_file('ca.crt')}",
            f"TLSCertFile={self.tls_file('server.crt')}",
            f"TLSKeyFile={self.tls_file('server.key')}",
            *_quiet_pollers(self.install.major),
            *extra,
        ]
        if self._include is None:
            lines += ["StartSNMPTrapper=1", f"SNMPTrapperFile={self.trap_file}"]
        else:
            lines.append(f"Include={self._include}")
        if self._as_root:
            lines.append("User=zabbix")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._chown(conf)
        return conf

    def _spawn(self, argv, name, ready, timeout=60):
        """Starts a daemon of this version in a session of its own (so that
        its PID is its process group) and waits until its log NAME.log
        shows all of `ready`. Gives the process."""
        log_start = len(self._read(name + ".log"))
        out = open(os.path.join(self.dir, name + ".out"), "wb")
        proc = self._popen(argv, stdout=out, stderr=subprocess.STDOUT)
        self._watch(signal.SIGTERM, proc.pid)
        self._daemons.append(proc)
        out.close()
        deadline = time.monotonic() + timeout
        while True:
            text = self._read(name + ".log")[log_start:]
            if all(p.search(text) for p in ready):
                return proc
            problem = None
            if proc.poll() is not None:
                problem = f"{argv[0]} exited: " + text[-4000:] + self._read(name + ".out")
            elif time.monotonic() > deadline:
                problem = f"{argv[0]} did not get ready: " + text[-4000:]
            if problem:
                self._terminate(proc, signal.SIGTERM, 15)
                raise HarnessError(problem)
            time.sleep(0.1)

    def _launch_server(self, extra=()):
        conf = self._server_conf("zabbix_server", self.port, extra)
        self._zbx = self._spawn([self.install.tool("zabbix_server"), "-f", "-c", conf],
                                "zabbix_server", READY_PATTERNS)

    def _runtime_control(self, conf, option):
        argv, kw = self.command([self.install.tool("zabbix_server"), "-c", conf, "-R", option])
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30,
                           stdin=subprocess.DEVNULL, **kw)
        if r.returncode != 0:
            raise HarnessError(f"zabbix_server -R {option}: {r.stdout}{r.stderr}")
        return r.stdout

    def reload_configuration(self):
        """Has the server read its configuration cache from the database now,
        as it does every CacheUpdateFrequency seconds."""
        self._runtime_control(os.path.join(self.dir, "zabbix_server.conf"), "config_cache_reload")

    def stop_server(self):
        """Stops the server process (the database stays up), as an outage
        would; nothing when it is not running."""
        if self._zbx is not None:
            self._terminate(self._zbx, signal.SIGTERM, 30)
        self._zbx = None

    def start_server(self, extra=()):
        """Starts the server again on its port after stop_server(), with
        the lines `extra` added to its configuration ("VPSLimit=1", say)."""
        self._launch_server(extra)

    def start_ha_node(self, name, port):
        """Starts a node of an HA cluster on this database, listening on
        `port`; waits until it runs, as the active node or as a standby."""
        conf = self._server_conf(name, port, [f"HANodeName={name}",
                                              f"NodeAddress=127.0.0.1:{port}"])
        proc = self._spawn([self.install.tool("zabbix_server"), "-f", "-c", conf], name,
                           [re.compile(r'"%s" node started in "(active|standby)" mode' % name)])
        return HANode(self, name, port, conf, proc)

    def start_proxy(self, hostname, port, server_port=None):
        """Starts an active zabbix_proxy named `hostname` with its own SQLite
        database, serving trapper requests on `port` (in the clear, and with
        TLS: a PSK host's key or the harness's CA and server certificate)
        and sending what it takes to this server (at `server_port` when
        given: a relay in front of it, say); waits until it has its
        configuration. Gives the Proxy. The first proxy's files are named
        "zabbix_proxy" (its log is read_log("zabbix_proxy")), others'
        "zabbix_proxy-HOSTNAME"."""
        binary = self.install.proxy_binary
        running = self._proxies.get(hostname)
        if running is not None and running.proc is not None and running.proc.poll() is None:
            raise HarnessError(f"proxy {hostname} runs already")
        # A proxy started again keeps its files (its database too).
        name = running.name if running else (
            "zabbix_proxy" if not self._proxies else f"zabbix_proxy-{hostname}")
        sock = os.path.join(self.dir, name + "-sock")
        os.makedirs(sock, 0o755, exist_ok=True)
        self._chown(sock)
        # The proxy makes a missing database itself, one synced statement at
        # a time (seconds); in one transaction without syncs it takes a moment.
        db = os.path.join(self.dir, "proxy.db" if name == "zabbix_proxy" else name + ".db")
        if not os.path.exists(db):
            schema = self.install.proxy_schema
            if os.path.exists(schema):
                with open(schema, "rb") as f:
                    sql = gzip.decompress(f.read()).decode("utf-8")
                con = sqlite3.connect(db)
                con.executescript("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
                                  + sql + "COMMIT;")
                con.close()
                self._chown(db)
        conf = os.path.join(self.dir, name + ".conf")
        lines = [
            "ProxyMode=0",
            f"Server=127.0.0.1:{server_port or self.port}",
            f"Hostname={hostname}",
            f"LogFile={os.path.join(self.dir, name + '.log')}",
            "LogFileSize=0",
            f"PidFile={os.path.join(self.dir, name + '.pid')}",
            f"SocketDir={sock}",
            f"DBName={db}",
            "ListenIP=127.0.0.1",
            f"ListenPort={port}",
            "DataSenderFrequency=1",
            "StartPollers=0",
            "StartPollersUnreachable=0",
            "StartPingers=0",
            "StartDiscoverers=0",
            "StartHTTPPollers=0",
            "StartTrappers=2",
            "StartPreprocessors=1",
            "StartODBCPollers=0",
            "Timeout=4",
            # The server's own CA and certificate, for senders that come with
            # TLS; the proxy talks to the server in the clear.
            "TLSConnect=unencrypted",
            f"TLSCAFile={self.tls_file('ca.crt')}",
            f"TLSCertFile={self.tls_file('server.crt')}",
            f"TLSKeyFile={self.tls_file('server.key')}",
            *_quiet_pollers(self.install.major),
        ]
        # 7.0 asks for the configuration under another name, has no
        # heartbeat (its data sender's connections are the proxy's sign of
        # life) and no history pollers on a proxy.
        if self.install.major < 7:
            lines += ["ConfigFrequency=1", "HeartbeatFrequency=1", "StartHistoryPollers=0"]
        else:
            lines += ["ProxyConfigFrequency=1"]
        if self._as_root:
            lines.append("User=zabbix")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._chown(conf)
        proxy = Proxy(self, hostname, name, port, [binary, "-f", "-c", conf],
                      [re.compile(r"started \[trapper #1\]"),
                       re.compile(r"received configuration data from server")])
        self._proxies[hostname] = proxy
        return proxy.start()

    # -- what the server stored -------------------------------------------
    def read_server_log(self):
        return self._read("zabbix_server.log")

    def read_log(self, name):
        """The log of another daemon of the harness: "zabbix_proxy", an HA node's name."""
        return self._read(name + ".log")

    def history(self, table, itemid, columns="clock,value"):
        return self.psql(f"select {columns} from {table} where itemid={int(itemid)} "
                         f"order by clock, ns")

    def wait_rows(self, query, predicate, timeout=30.0, interval=0.2):
        """Polls `query` until `predicate(rows)` holds; gives the last rows
        either way, so the caller's assertion shows what was there."""
        deadline = time.monotonic() + timeout
        while True:
            rows = self.psql(query)
            if predicate(rows) or time.monotonic() > deadline:
                return rows
            time.sleep(interval)

    @contextlib.contextmanager
    def trap_reader_paused(self):
        """Holds the server's SNMP trap reader still, so that whatever is
        appended meanwhile is read in one pass, as the records of a burst
        are."""
        pid = self._trap_reader_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(pid, signal.SIGCONT)

    def _trap_reader_pid(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    title = f.read()
            except (OSError, ValueError, IndexError):
                continue
            if ppid == self._zbx.pid and b"snmp trapper" in title:
                return int(entry)
        raise HarnessError("no snmp trapper process under the server")

    def append_trap(self, text):
        """Appends to the trap file; the reader keeps its offset in the
        database, so the file must only ever grow."""
        with open(self.trap_file, "ab") as f:
            f.write(text.encode("utf-8") if isinstance(text, str) else text)


def wait_until_known(port, host, key, timeout=30.0, value="0"):
    """Until the server on `port` has the new host in its configuration
    cache, its trapper refuses values for it (and a trap record for its
    address matches no host): sends `value` for `key` of `host` with
    zabbix_sender until the server takes it ("[]", which discovers nothing,
    for a discovery rule). Gives True then, or False with the last answer
    once `timeout` has passed, as (ok, text)."""
    deadline = time.monotonic() + timeout
    while True:
        r = subprocess.run(["zabbix_sender", "-z", "127.0.0.1", "-p", str(port),
                            "-s", host, "-k", key, "-o", value],
                           capture_output=True, text=True, timeout=30)
        if "failed: 0;" in r.stdout:
            return True, r.stdout
        if time.monotonic() > deadline:
            return False, r.stdout
        time.sleep(0.5)
