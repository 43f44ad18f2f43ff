"""The Zabbix frontend of a harness server, and the template helpers that
go through its JSON-RPC API.

The frontend is the Debian package of the server's version, served by
`php -S` on 127.0.0.1 for the harness's database (7.0's inside the Debian 13
root). The package reads its settings from /etc/zabbix; a copy of its tree
in the server's folder reads them from its own conf/ instead, so nothing is
left in /etc or /usr/share. What differs between the versions' APIs (how a
call carries its session, the names of the import rules) is hidden here.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import zabbix_versions as zv
from zabbix_versions import HarnessError

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEMPLATES = os.path.join(ROOT, "templates")


def template_file(name, version=None):
    """The shipped template `name` ("kestrin.yaml") in the format of
    `version` (the default version when None): the file itself for 6.0,
    its generated 7.0 copy (kestrin-7.0.yaml) for 7.0."""
    version = version or zv.default_version()
    if version == "6.0":
        return os.path.join(TEMPLATES, name)
    stem, ext = os.path.splitext(name)
    return os.path.join(TEMPLATES, f"{stem}-{version}{ext}")


class Frontend:
    """The frontend of `server` (a ZabbixServer), logged in as Admin. With
    `pages`, its pages are fit to be shown in a browser: php gets a locale
    of the default language, en_US, which neither this machine nor the
    root has, and without which every page and widget shows only an error
    (6.0 spares en_GB from that, 7.0 no language). Making it costs a second
    or two, which the API alone does not need."""

    def __init__(self, server, pages=False):
        self.server = server
        self.version = server.version
        self.pages = pages
        self.proc = None
        self.log = None
        self.auth = None
        self.dir = tempfile.mkdtemp(prefix="frontend-", dir=server.dir)
        os.chmod(self.dir, 0o755)
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        server = self.server
        ui = os.path.join(self.dir, "ui")
        shutil.copytree(server.install.frontend_dir, ui, symlinks=True)
        lead_out(ui, zv.FRONTEND)
        font = os.path.join(ui, "assets", "fonts", "DejaVuSans.ttf")
        if os.path.islink(font) and os.path.isabs(os.readlink(font)):
            font = server.install.outside(os.readlink(font))
        if not os.path.isfile(font):
            raise HarnessError(f"{font}: the frontend's graph font is missing; "
                               "run scripts/install-deps")
        conf = os.path.join(ui, "conf", "zabbix.conf.php")
        core = os.path.join(ui, "include", "classes", "core", "CConfigFile.php")
        with open(core) as f:
            text = f.read()
        fixed = text.replace("'/etc/zabbix/zabbix.conf.php'", repr(conf))
        if fixed == text:
            raise HarnessError(f"{core}: the settings path to replace is not there")
        with open(core, "w") as f:
            f.write(fixed)
        with open(conf, "w") as f:
            f.write("<?php\n"
                    "$DB['TYPE'] = 'POSTGRESQL';\n"
                    f"$DB['SERVER'] = '{server.sock_dir}';\n"
                    "$DB['PORT'] = '0';\n"
                    "$DB['DATABASE'] = 'zabbix';\n"
                    "$DB['USER'] = 'zabbix';\n"
                    "$DB['PASSWORD'] = '';\n"
                    "$DB['SCHEMA'] = '';\n"
                    "$DB['ENCRYPTION'] = false;\n"
                    "$DB['DOUBLE_IEEE754'] = true;\n"
                    "$ZBX_SERVER = '127.0.0.1';\n"
                    f"$ZBX_SERVER_PORT = '{server.port}';\n"
                    "$ZBX_SERVER_NAME = 'kestrin e2e';\n"
                    "$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;\n")
        php = server.install.tool("php")
        self.port = zv.free_port()
        # As the daemons' user: the database's socket belongs to it.
        argv, kw = server.command([php, "-S", f"127.0.0.1:{self.port}", "-t", ui])
        if self.pages:
            kw["env"] = dict(os.environ, LOCPATH=self._make_locale())
        self.log = open(os.path.join(self.dir, "php.log"), "wb")
        self.proc = subprocess.Popen(argv, cwd=ui, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True, **kw)
        server._watch(signal.SIGTERM, self.proc.pid)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise HarnessError("php -S did not come up: " + self.php_log())
                time.sleep(0.1)
        self.auth = self.call("user.login", {"username": "Admin", "password": "zabbix"})

    def _make_locale(self):
        """A folder for LOCPATH holding en_US.utf8, made by the version's
        own localedef from its own sources; gives its path."""
        folder = os.path.join(self.dir, "locale")
        os.mkdir(folder)
        made = os.path.join(folder, "en_US.utf8")
        argv, kw = self.server.command([self.server.install.tool("localedef"), "-i", "en_US",
                                        "-f", "UTF-8", made], as_owner=False)
        # Warnings end it with 1, and the locale is made all the same.
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)
        if not os.path.isfile(os.path.join(made, "LC_CTYPE")):
            raise HarnessError(f"localedef failed ({r.returncode}): {r.stderr or r.stdout}")
        return folder

    def php_log(self):
        with open(os.path.join(self.dir, "php.log"), errors="replace") as f:
            return f.read()[-4000:]

    def call(self, method, params):
        """The result of one API call; an error answer raises AssertionError
        with the API's message."""
        body = {"jsonrpc": "2.0", "method": method, "params": params, "id": 1}
        headers = {"Content-Type": "application/json-rpc"}
        if self.auth is not None:
            # 7.0 takes the session in a header and no longer in the body.
            if self.version == "6.0":
                body["auth"] = self.auth
            else:
                headers["Authorization"] = f"Bearer {self.auth}"
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/api_jsonrpc.php", data=json.dumps(body).encode(),
            headers=headers)
        with urllib.request.urlopen(request, timeout=60) as reply:
            answer = json.loads(reply.read())
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.proc = None
        if self.log is not None:
            self.log.close()
            self.log = None
        shutil.rmtree(self.dir, ignore_errors=True)


def lead_out(copy, tree):
    """Points the links of `copy` (a copy of the frontend's `tree`, kept
    with its links) that lead out of the tree at what they reach from the
    tree, by the path the frontend's programs see. Left relative they lead
    out of the copy into nothing, and without the graph font they reach
    (DejaVuSans) every graph is drawn without a word of text."""
    for top, dirs, files in os.walk(copy):
        for name in dirs + files:
            path = os.path.join(top, name)
            if not os.path.islink(path) or os.path.isabs(target := os.readlink(path)):
                continue
            reached = os.path.normpath(os.path.join(tree, os.path.relpath(top, copy), target))
            if os.path.commonpath([reached, tree]) != tree:
                os.unlink(path)
                os.symlink(reached, path)


# -- the template, through the frontend's API ---------------------------------
# `api` is anything with call(method, params) giving the JSON-RPC result, and
# `version`, as Frontend has.

def import_template(api, path, name="Kestrin FusionCube"):
    """Imports the template file at `path` (YAML), creating or updating its
    template, items, triggers, graphs, discovery rules and dashboards and
    creating missing groups; gives the id of the template `name`."""
    with open(path) as f:
        source = f.read()
    rules = {part: {"createMissing": True, "updateExisting": True}
             for part in ("templates", "items", "triggers", "graphs", "discoveryRules",
                          "templateDashboards")}
    # 6.2 split the groups into host and template groups.
    rules["groups" if getattr(api, "version", "6.0") == "6.0" else "template_groups"] = {
        "createMissing": True}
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
