"""A throwaway Zabbix server for the end-to-end tests and the demo.

Everything lives in one temporary folder: a private PostgreSQL cluster that
listens on a Unix socket only, the server's configuration, log and SNMP trap
file. The server listens on 127.0.0.1 alone. Both daemons run as an
unprivileged user (the package's `zabbix` user when we are root), are started
in sessions of their own and are stopped by the PIDs started here; the folder
is removed afterwards, on failure too.

Standard library only; the database is reached through `psql`.
"""

import atexit
import contextlib
import gzip
import os
import pwd
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

SHARE_DIR = "/usr/share/zabbix-server-pgsql"
PG_BIN_DIRS = ["/usr/lib/postgresql/15/bin"]
# Where scripts/install-deps unpacks zabbix_proxy: its package conflicts with
# the server's.
PROXY_BINARY = "/var/cache/kestrin-e2e/zabbix-proxy-sqlite3/usr/sbin/zabbix_proxy"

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


class HarnessError(RuntimeError):
    pass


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
        r = subprocess.run(["zabbix_server", "-c", self.conf, "-R", option],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise HarnessError(f"zabbix_server -R {option}: {r.stdout}{r.stderr}")
        return r.stdout


def _find_tool(name):
    found = shutil.which(name)
    if found:
        return found
    for d in PG_BIN_DIRS:
        candidate = os.path.join(d, name)
        if os.access(candidate, os.X_OK):
            return candidate
    # Any installed major version will do.
    base = "/usr/lib/postgresql"
    if os.path.isdir(base):
        for version in sorted(os.listdir(base), reverse=True):
            candidate = os.path.join(base, version, "bin", name)
            if os.access(candidate, os.X_OK):
                return candidate
    raise HarnessError(f"{name} not found; run scripts/install-deps")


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


def free_port(low=20000, high=32767):
    """A TCP port on 127.0.0.1 that nobody listens on now. The server
    refuses ports above 32767, so the kernel's ephemeral range is no help."""
    for _ in range(200):
        port = random.randint(low, high)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise HarnessError("no free port found")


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


def _slashed(subject):
    """An RFC 4514 name ("CN=a,O=b") in the form of openssl's -subj, most
    general part first ("/O=b/CN=a")."""
    return "".join("/" + part for part in reversed(subject.split(",")))


def _read_dump(name):
    with open(os.path.join(SHARE_DIR, name), "rb") as f:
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
    what a site sees while its configuration cache lags behind."""

    def __init__(self, log=None, include=None, cache_update_frequency=1):
        self._log = log or (lambda msg: None)
        self._include = include
        self._cache_update_frequency = int(cache_update_frequency)
        self.dir = None
        self.port = None
        self.pg_port = 5432
        self.timings = {}
        self._pg = None
        self._zbx = None
        self._daemons = []  # every daemon started, the server's included
        self._watchdog = None
        self._stopped = False
        self._as_root = os.geteuid() == 0
        self._user = None
        if self._as_root:
            try:
                self._user = pwd.getpwnam("zabbix")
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
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._on_signal)
        t0 = time.monotonic()
        try:
            self.dir = tempfile.mkdtemp(prefix="kestrin-zabbix-")
            os.chmod(self.dir, 0o755)
            for sub in ("pgdata", "pgsock"):
                os.mkdir(os.path.join(self.dir, sub), 0o700)
            self._chown(self.dir, "pgdata", "pgsock")
            self._make_pki()
            self._start_database()
            self.timings["database"] = time.monotonic() - t0
            t1 = time.monotonic()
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

    def _on_signal(self, signum, frame):
        self.stop()
        raise SystemExit(128 + signum)

    def stop(self):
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

    def _daemon_kwargs(self):
        kw = dict(cwd=self.dir, start_new_session=True, stdin=subprocess.DEVNULL)
        if self._as_root:
            kw.update(user=self._user.pw_uid, group=self._user.pw_gid,
                      extra_groups=[])
        return kw

    def _run_as_owner(self, argv, **kw):
        kw2 = dict(cwd=self.dir, stdin=subprocess.DEVNULL,
                   capture_output=True, text=True)
        if self._as_root:
            kw2.update(user=self._user.pw_uid, group=self._user.pw_gid,
                       extra_groups=[])
        kw2.update(kw)
        r = subprocess.run(argv, **kw2)
        if r.returncode != 0:
            raise HarnessError(f"{argv[0]} failed ({r.returncode}): {r.stderr or r.stdout}")
        return r

    def psql(self, sql=None, file=None, database="zabbix", input_text=None):
        """Runs SQL through psql; gives the rows as lists of fields."""
        argv = ["psql", "-X", "-q", "-At", "-F", "\x1f", "-R", "\x1e",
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
    def _start_database(self):
        pgdata = os.path.join(self.dir, "pgdata")
        self._run_as_owner([_find_tool("initdb"), "-D", pgdata, "-U", "zabbix",
                            "-A", "trust", "-E", "UTF8", "--locale=C",
                            "--no-sync", "--no-instructions"])
        log = open(os.path.join(self.dir, "postgres.log"), "wb")
        self._pg = subprocess.Popen(
            [_find_tool("postgres"), "-D", pgdata, "-k", self.sock_dir,
             "-p", str(self.pg_port), "-c", "listen_addresses=",
             "-c", "fsync=off", "-c", "synchronous_commit=off",
             "-c", "full_page_writes=off", "-c", "max_wal_size=1GB",
             "-c", "shared_buffers=256MB", "-c", "max_connections=50"],
            stdout=log, stderr=subprocess.STDOUT,
            **self._daemon_kwargs())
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
        self.psql("create database zabbix encoding 'UTF8' template template0",
                  database="postgres")

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _import_schema(self):
        for name in ("schema.sql.gz", "images.sql.gz"):
            self.psql(input_text=_read_dump(name))
        self.psql(input_text=merge_inserts(_read_dump("data.sql.gz")))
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
commit;
"""
        self.psql(input_text=sql)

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
        """Starts a daemon in a session of its own (so that its PID is its
        process group) and waits until its log NAME.log shows all of
        `ready`. Gives the process."""
        log_start = len(self._read(name + ".log"))
        out = open(os.path.join(self.dir, name + ".out"), "wb")
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                **self._daemon_kwargs())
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

    def _launch_server(self):
        conf = self._server_conf("zabbix_server", self.port)
        self._zbx = self._spawn(["zabbix_server", "-f", "-c", conf], "zabbix_server",
                                READY_PATTERNS)

    def reload_configuration(self):
        """Has the server read its configuration cache from the database now,
        as it does every CacheUpdateFrequency seconds."""
        r = subprocess.run(["zabbix_server", "-c", os.path.join(self.dir, "zabbix_server.conf"),
                            "-R", "config_cache_reload"],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise HarnessError(f"zabbix_server -R config_cache_reload: {r.stdout}{r.stderr}")

    def stop_server(self):
        """Stops the server process (the database stays up), as an outage would."""
        self._terminate(self._zbx, signal.SIGTERM, 30)
        self._zbx = None

    def start_server(self):
        """Starts the server again on its port after stop_server()."""
        self._launch_server()

    def start_ha_node(self, name, port):
        """Starts a node of an HA cluster on this database, listening on
        `port`; waits until it runs, as the active node or as a standby."""
        conf = self._server_conf(name, port, [f"HANodeName={name}",
                                              f"NodeAddress=127.0.0.1:{port}"])
        proc = self._spawn(["zabbix_server", "-f", "-c", conf], name,
                           [re.compile(r'"%s" node started in "(active|standby)" mode' % name)])
        return HANode(self, name, port, conf, proc)

    def start_proxy(self, hostname, port):
        """Starts an active zabbix_proxy named `hostname` with its own SQLite
        database, serving trapper requests on `port` and sending what it
        takes to this server; waits until it has its configuration."""
        binary = shutil.which("zabbix_proxy") or PROXY_BINARY
        if not os.access(binary, os.X_OK):
            raise HarnessError("zabbix_proxy not found; run scripts/install-deps")
        name = "zabbix_proxy"
        sock = os.path.join(self.dir, name + "-sock")
        os.makedirs(sock, 0o755, exist_ok=True)
        self._chown(sock)
        # The proxy makes a missing database itself, one synced statement at
        # a time (seconds); in one transaction without syncs it takes a moment.
        db = os.path.join(self.dir, "proxy.db")
        if not os.path.exists(db):
            schema = os.path.join(os.path.dirname(os.path.dirname(binary)),
                                  "share", "zabbix-proxy-sqlite3", "schema.sql.gz")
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
            f"Server=127.0.0.1:{self.port}",
            f"Hostname={hostname}",
            f"LogFile={os.path.join(self.dir, name + '.log')}",
            "LogFileSize=0",
            f"PidFile={os.path.join(self.dir, name + '.pid')}",
            f"SocketDir={sock}",
            f"DBName={db}",
            "ListenIP=127.0.0.1",
            f"ListenPort={port}",
            "ConfigFrequency=1",
            "DataSenderFrequency=1",
            "HeartbeatFrequency=1",
            "StartPollers=0",
            "StartPollersUnreachable=0",
            "StartPingers=0",
            "StartDiscoverers=0",
            "StartHTTPPollers=0",
            "StartTrappers=2",
            "StartPreprocessors=1",
            "StartODBCPollers=0",
            "StartHistoryPollers=0",
            "Timeout=4",
        ]
        if self._as_root:
            lines.append("User=zabbix")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._chown(conf)
        proc = self._spawn([binary, "-f", "-c", conf], name,
                           [re.compile(r"started \[trapper #1\]"),
                            re.compile(r"received configuration data from server")])
        return Daemon(self, proc)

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


# -- the template, through the frontend's API ---------------------------------
# `api` is anything with call(method, params) giving the JSON-RPC result, as
# the tests' frontend has.

def import_template(api, path, name="Kestrin FusionCube"):
    """Imports the template file at `path` (YAML), creating or updating its
    template, items, triggers, graphs, discovery rules and dashboards and
    creating missing groups; gives the id of the template whose technical
    name is `name`."""
    with open(path) as f:
        source = f.read()
    rules = {part: {"createMissing": True, "updateExisting": True}
             for part in ("templates", "items", "triggers", "graphs", "discoveryRules",
                          "templateDashboards")}
    rules["groups"] = {"createMissing": True}
    if not api.call("configuration.import", {"format": "yaml", "source": source, "rules": rules}):
        raise HarnessError(f"{path}: the import did nothing")
    found = api.call("template.get", {"filter": {"host": [name]}, "output": ["templateid"]})
    if len(found) != 1:
        raise HarnessError(f"{path}: {len(found)} templates named {name}")
    return found[0]["templateid"]


def create_snmp_host(api, name, address, templateid, macros=()):
    """A host `name` in a new group of that name, with an SNMP interface at
    `address` (what trap records are matched by), the template linked and
    the host macros `macros` ((macro, value) pairs); gives its id."""
    group = api.call("hostgroup.create", {"name": name})["groupids"][0]
    return api.call("host.create", {
        "host": name, "groups": [{"groupid": group}],
        "interfaces": [{"type": 2, "main": 1, "useip": 1, "ip": address, "dns": "",
                        "port": "161",
                        "details": {"version": 2, "bulk": 1, "community": "public"}}],
        "macros": [{"macro": m, "value": v} for m, v in macros],
        "templates": [{"templateid": templateid}]})["hostids"][0]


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
