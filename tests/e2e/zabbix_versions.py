"""The Zabbix versions the end-to-end tests run against, and how to run each.

6.0 LTS is this machine's own (Debian 12's packages); 7.0 LTS is Debian 13's,
in the root that scripts/install-deps makes with mmdebstrap. A program of
the root runs in a mount namespace of its own, chrooted there, with /proc,
/dev (and so /dev/shm) and the harness's folder mounted in: the folder at
the same path as outside, so that the trap file, the keys, the logs and the
database's socket have one name on both sides, and kestrin, which runs
outside, reaches them as the server does. The namespace's mounts go with
its last process, so whatever way a test run ends, a stopped daemon leaves
nothing mounted, and the root on disk stays as it was made.

The version of a server that names none is $KESTRIN_E2E_ZABBIX ("6.0" when
unset); run.py sets it for each of its workers.
"""

import os
import pwd
import random
import shutil
import socket

VERSIONS = ("6.0", "7.0")
VERSION_ENV = "KESTRIN_E2E_ZABBIX"
# Where scripts/install-deps keeps the Debian 13 root (a link to the one of
# the current package list).
ROOT7 = os.environ.get("KESTRIN_E2E_ROOT7", "/var/cache/kestrin-e2e/debian13")
# Where scripts/install-deps unpacks zabbix_proxy: its package conflicts with
# the server's. Outside for 6.0, inside the root for 7.0.
PROXY6 = "/var/cache/kestrin-e2e/zabbix-proxy-sqlite3"
PROXY7 = "/opt/zabbix-proxy-sqlite3"
# The frontend's tree, where its package puts it (inside the root for 7.0).
FRONTEND = "/usr/share/zabbix"

# Runs "$@" chrooted in $1 as $3 (uid:gid, or empty for root), with $2 (an
# absolute path outside the root) mounted at the same path inside. Run by
# `unshare --mount`, whose mounts are private and go with the namespace.
_ENTER = r"""
root=$1 dir=$2 user=$3
shift 3
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
if [ -n "$dir" ]; then
  mkdir -p "$root$dir"
  mount --bind "$dir" "$root$dir"
fi
if [ -n "$user" ]; then
  exec chroot --userspec="$user" --groups="${user#*:}" "$root" "$@"
fi
exec chroot "$root" "$@"
"""


class HarnessError(RuntimeError):
    pass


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


def default_version():
    version = os.environ.get(VERSION_ENV, "6.0")
    if version not in VERSIONS:
        raise HarnessError(f"{VERSION_ENV}={version}: the versions are {', '.join(VERSIONS)}")
    return version


class Install:
    """One version's programs and files. Paths given to run() and written
    into configurations are those the programs see (inside the root for
    7.0); outside() gives the path this process reads them at."""

    def __init__(self, version):
        if version not in VERSIONS:
            raise HarnessError(f"Zabbix {version}: the versions are {', '.join(VERSIONS)}")
        self.version = version
        self.root = None if version == "6.0" else os.path.realpath(ROOT7)
        if self.root is not None:
            if not os.path.isfile(self.outside("/usr/sbin/zabbix_server")):
                raise HarnessError(f"no Zabbix {version} root at {ROOT7}; run scripts/install-deps")
            if os.geteuid() != 0:
                raise HarnessError(f"Zabbix {version} runs in a chroot: run as root")

    @property
    def major(self):
        return int(self.version.split(".")[0])

    def outside(self, path):
        return path if self.root is None else self.root + path

    # -- programs ----------------------------------------------------------
    def tool(self, name):
        """A program of this version, by the path it runs at."""
        if self.root is None:
            found = shutil.which(name)
            if found:
                return found
        for d in ("/usr/sbin", "/usr/bin"):
            if os.access(self.outside(os.path.join(d, name)), os.X_OK):
                return os.path.join(d, name)
        # PostgreSQL's programs: any installed major version will do.
        base = "/usr/lib/postgresql"
        if os.path.isdir(self.outside(base)):
            for version in sorted(os.listdir(self.outside(base)), key=numeric, reverse=True):
                candidate = os.path.join(base, version, "bin", name)
                if os.access(self.outside(candidate), os.X_OK):
                    return candidate
        raise HarnessError(f"{name} of Zabbix {self.version} not found; run scripts/install-deps")

    @property
    def proxy_binary(self):
        if self.root is None:
            found = shutil.which("zabbix_proxy") or PROXY6 + "/usr/sbin/zabbix_proxy"
        else:
            found = PROXY7 + "/usr/sbin/zabbix_proxy"
        if not os.access(self.outside(found), os.X_OK):
            raise HarnessError("zabbix_proxy not found; run scripts/install-deps")
        return found

    @property
    def proxy_schema(self):
        """The proxy's SQLite schema, as this process reads it."""
        binary = self.outside(self.proxy_binary)
        return os.path.join(os.path.dirname(os.path.dirname(binary)), "share",
                            "zabbix-proxy-sqlite3", "schema.sql.gz")

    @property
    def share_dir(self):
        """The server's database dumps, as this process reads them."""
        return self.outside("/usr/share/zabbix-server-pgsql")

    @property
    def frontend_dir(self):
        """The frontend's tree, as this process reads it."""
        return self.outside(FRONTEND)

    def user(self, name="zabbix"):
        """The account `name` of this version's system, as a pwd entry."""
        if self.root is None:
            return pwd.getpwnam(name)
        with open(self.outside("/etc/passwd")) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if fields[0] == name:
                    return Account(fields[0], int(fields[2]), int(fields[3]))
        raise HarnessError(f"user {name} missing from {self.root}; run scripts/install-deps")

    def command(self, argv, folder=None, user=None):
        """(argv, Popen keywords) that run `argv` of this version as `user`
        (a pwd entry; None: as this process), seeing `folder` where it is."""
        if self.root is None:
            kw = {}
            if user is not None and os.geteuid() == 0:
                kw = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])
            return list(argv), kw
        ids = f"{user.pw_uid}:{user.pw_gid}" if user is not None else ""
        return (["unshare", "--mount", "--", "/bin/sh", "-ec", _ENTER, "enter", self.root,
                 folder or "", ids, *argv], {})


class Account:
    """The fields of a pwd entry that the harness uses, for an account of the root."""

    def __init__(self, name, uid, gid):
        self.pw_name = name
        self.pw_uid = uid
        self.pw_gid = gid


def numeric(name):
    try:
        return int(name)
    except ValueError:
        return -1


_INSTALLS = {}


def install(version=None):
    """The Install of `version` (the default version when None), made once."""
    version = version or default_version()
    if version not in _INSTALLS:
        _INSTALLS[version] = Install(version)
    return _INSTALLS[version]
