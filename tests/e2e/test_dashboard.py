"""End-to-end test of the discovery template's dashboard, as an operator
sees it.

The discovery template, in the format of the server's version
(templates/kestrin-discovery.yaml, or its 7.0 copy), is imported through the
frontend's API and linked to a host; kestrin, with Discovery = 1 and a
spool, sends the events of a site of 10 nodes, 3 pools and 2 clusters, and
the server makes their items and graphs by discovery. Headless Chromium (browser.py), logged in to
the frontend through its sign-in form, opens the host's dashboard at
1920x1080 and goes through its pages: each page must draw, without paging,
one graph for every name of its widgets' graph prototypes, each at a size
that keeps its axes legible. A screenshot of every page stays in
build/e2e/zabbix-VERSION/ ($KESTRIN_E2E_ARTEFACTS/zabbix-VERSION/ when set)
for a person to look at.

The expected graphs come from the template as the server holds it (its
dashboard's widgets and their graph prototypes), so the test reads any
layout of the pages. run.py runs the module once per version, on the
worker's server.
"""

import json
import os
import re
import time
import unittest

import browser
import test_e2e
import zabbix_harness as zh
from test_discovery import cluster_event, node_event, pool_event
from test_e2e import Kestrin, token

SERVER = None
FRONTEND = None
OWN_SERVER = False

TEMPLATE = zh.template_file("kestrin-discovery.yaml")  # in the server's version's format
TEMPLATE_HOST = "Kestrin FusionCube discovery"
ARTEFACTS = os.environ.get("KESTRIN_E2E_ARTEFACTS", os.path.join(test_e2e.ROOT, "build", "e2e"))
NODES = [f"CNA{i:02d}" for i in range(1, 10)] + ["node-10"]
POOLS = ["StoragePool01", "StoragePool02", "StoragePool03"]
CLUSTERS = ["ManagementCluster1", "ManagementCluster2"]
MACROS = {"{#NODE}": NODES, "{#POOL}": POOLS, "{#CLUSTER}": CLUSTERS}
# What a site of the template's size needs on each page at once.
SITE = {"{#NODE}": 64, "{#POOL}": 16, "{#CLUSTER}": 16}
# The least image, width and height, of a classic graph that keeps its
# axes' labels: at 6 across and 11 down a graph is 277 by 160 pixels; at
# 16 down its plot and labels are gone.
LEGIBLE = (250, 150)


def setUpModule():
    global SERVER, FRONTEND, OWN_SERVER
    if not os.access(test_e2e.BINARY, os.X_OK):
        raise RuntimeError(f"no kestrin binary at {test_e2e.BINARY}; build it or set KESTRIN_BINARY")
    if browser.find_chromium() is None:
        raise RuntimeError("chromium missing; run scripts/install-deps")
    OWN_SERVER = test_e2e.SHARED_SERVER is None
    SERVER = test_e2e.SHARED_SERVER or test_e2e.start_server()
    # Kestrin's app.ini names the server's trap file.
    test_e2e.SERVER = SERVER
    try:
        FRONTEND = zh.Frontend(SERVER, pages=True)
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    global SERVER, FRONTEND
    if FRONTEND:
        FRONTEND.close()
    if SERVER and OWN_SERVER:
        SERVER.stop()
    test_e2e.SERVER = SERVER = FRONTEND = None


def expected_pages(templateid):
    """[(page name, {graph name: macro}, [(macro, cells)])] of the template's
    dashboard: the graphs each page must draw for the site's names, and how
    many graphs of each macro its widgets show at once."""
    prototypes = {g["graphid"]: g["name"] for g in FRONTEND.call("graphprototype.get", {
        "templateids": [templateid], "output": ["name"]})}
    dashboard, = FRONTEND.call("templatedashboard.get", {"templateids": [templateid],
                                                         "selectPages": "extend"})
    pages = []
    for page in dashboard["pages"]:
        graphs, capacity = {}, []
        for widget in page["widgets"]:
            fields = {f["name"]: f["value"] for f in widget["fields"]}
            # "graphid" in 6.0, "graphid.0" in 7.0.
            prototype = next(v for k, v in fields.items() if re.fullmatch(r"graphid(\.0)?", k))
            name = prototypes[prototype]
            macro = next(m for m in MACROS if m in name)
            for value in MACROS[macro]:
                graphs[name.replace(macro, value)] = macro
            capacity.append((macro, int(fields.get("columns", 2)) * int(fields.get("rows", 1))))
        pages.append((page["name"], graphs, capacity))
    return pages


def file_name(index, page):
    return f"dashboard-{index + 1}-" + re.sub(r"[^a-z0-9]+", "-", page.lower()).strip("-") + ".png"


class DashboardTest(unittest.TestCase):
    """Every node, pool and cluster of the site has its graphs on the
    dashboard, drawn at a legible size, and none is left out."""

    @classmethod
    def setUpClass(cls):
        cls.template = zh.import_template(FRONTEND, TEMPLATE, TEMPLATE_HOST)
        cls.host = f"kestrin-dashboard-{token()}"
        cls.hostid = zh.create_snmp_host(FRONTEND, cls.host, "127.0.2.1", cls.template)
        SERVER.reload_configuration()
        # A discovery value for a host the server has not loaded is refused.
        for rule in ("fusioncube.pool.discovery", "fusioncube.cluster.discovery",
                     "fusioncube.node.discovery"):
            known, answer = zh.wait_until_known(SERVER.port, cls.host, rule, value="[]")
            if not known:
                raise AssertionError(f"the server does not know {cls.host}: {answer}")

    def setUp(self):
        self.kestrin = Kestrin(SERVER.port)
        self.addCleanup(self.kestrin.close)
        self.kestrin.configure(SERVER.port, SpoolPath=os.path.join(self.kestrin.dir, "spool"),
                               Discovery=1, DiscoveryWait=2)

    def send_site(self, round_no):
        """One event of every name, each value of its own."""
        for i, node in enumerate(NODES):
            values = [10 + 7 * i + round_no, 2e9 + 1e8 * i, 1e5 * (i + 1), 2e5 * (i + 1),
                      3e4 * (i + 1), 4e4 * (i + 1), 40 + 5 * i]
            self.kestrin.run(*node_event(self.host, node, [f"{v:g}" for v in values]))
        for i, pool in enumerate(POOLS):
            self.kestrin.run(*pool_event(self.host, f"{1000 + 100 * i + round_no}", pool))
        for i, cluster in enumerate(CLUSTERS):
            self.kestrin.run(*cluster_event(self.host, f"{8e9 + 1e9 * i + round_no:g}", cluster))

    def wait_until_discovered(self):
        """Until the server has made the items of every name and loaded
        them; gives their ids."""
        want = len(NODES) * 7 + len(POOLS) + len(CLUSTERS)
        rows = SERVER.wait_rows(f"select itemid from items where hostid={int(self.hostid)} "
                                "and flags=4", lambda r: len(r) >= want, timeout=60)
        self.assertEqual(len(rows), want, "items discovered")
        SERVER.reload_configuration()
        return [int(r[0]) for r in rows]

    def send_until_stored(self):
        """The site's events, until every discovered item holds a value:
        the first events make the items, and their values wait in the spool
        until the server has loaded them and a flush sends them."""
        self.send_site(0)
        items = self.wait_until_discovered()
        time.sleep(2)  # DiscoveryWait
        self.kestrin.run("flush")
        self.send_site(1)
        stored = SERVER.wait_rows(
            "select count(distinct itemid) from history where itemid in "
            f"({','.join(map(str, items))})", lambda r: int(r[0][0]) == len(items))
        self.assertEqual(int(stored[0][0]), len(items), "items with values")
        self.assertEqual(self.kestrin.error_entries(), [], self.kestrin.log_text())

    def test_every_name_has_its_graphs_drawn_legibly_on_the_dashboard(self):
        started = time.monotonic()
        self.send_until_stored()
        pages = expected_pages(self.template)
        for page, _, capacity in pages:
            for macro, cells in capacity:
                self.assertGreaterEqual(cells, SITE[macro],
                                        f"page {page!r}: a widget of {macro} shows {cells}")
        shown = load_dashboard(self.hostid, pages)
        node_graphs = 0
        for name, graphs, _ in pages:
            with self.subTest(page=name):
                drawn = shown[name]
                self.assertEqual(sorted(g["name"] for g in drawn), sorted(graphs))
                for g in drawn:
                    self.assertGreaterEqual(g["width"], LEGIBLE[0], g["name"])
                    self.assertGreaterEqual(g["height"], LEGIBLE[1], g["name"])
                node_graphs += sum(1 for g in drawn if graphs.get(g["name"]) == "{#NODE}")
        self.assertEqual(node_graphs, len(NODES) * 5, "graphs of the nodes")
        print(f"\n  dashboard test took {time.monotonic() - started:.1f} s", flush=True)


def load_dashboard(hostid, pages):
    """Signs in, opens the host's dashboard at 1920x1080 and shows each of
    its pages in turn, keeping a screenshot of each; gives {page name: the
    graphs it drew}. A page is looked at once it shows the graphs it
    should, or after 90 seconds."""
    # The versions' workers run at once: each keeps its own.
    folder = os.path.join(ARTEFACTS, f"zabbix-{SERVER.version}")
    os.makedirs(folder, exist_ok=True)
    shown = {}
    url = (f"http://127.0.0.1:{FRONTEND.port}/zabbix.php?action=host.dashboard.view"
           f"&hostid={hostid}&from=now-5m&to=now")
    with browser.Browser(1920, 1080) as page:
        sign_in(page, FRONTEND.port)
        page.open(url)
        tabs = page.evaluate(TABS + ".map(t => t.textContent)")
        if tabs != [name for name, _, _ in pages]:
            raise AssertionError(f"the dashboard's pages are {tabs}")
        for index, (name, graphs, _) in enumerate(pages):
            # 7.0's frontend now and then reloads the tab under a long look
            # ("Inspected target navigated or closed"): the dashboard is opened
            # again, signed in again if need be, and the page looked at anew.
            for attempt in range(3):
                try:
                    shown[name] = look_at_page(page, folder, index, name, graphs)
                    break
                except browser.BrowserError as e:
                    if attempt == 2 or not ("navigated or closed" in str(e)
                                            or "did not answer" in str(e)):
                        raise
                    print(f"\n  {name}: {e} (the page went to {page.navigations()});"
                          " the dashboard opened again", end="", flush=True)
                    page.open(url)
                    if page.evaluate("document.getElementById('enter') !== null"):
                        sign_in(page, FRONTEND.port)
                        page.open(url)
    return shown


def look_at_page(page, folder, index, name, graphs):
    """Shows the dashboard page `index`, waits until it shows `graphs`
    (or 90 seconds), keeps its screenshot and gives what it drew."""
    page.evaluate(f"{TABS}[{index}].firstElementChild.click(), true")
    # The page shown before may still be there for a moment.
    want = json.dumps(sorted(graphs), separators=(",", ":"), ensure_ascii=False)
    drawn = page.wait_for(f"(d => d && JSON.stringify(d.map(g => g.name).sort())"
                          f" == {json.dumps(want)} ? d : null)({DRAWN})",
                          timeout=90) or page.evaluate(DRAWN) or []
    shot = os.path.join(folder, file_name(index, name))
    page.screenshot(shot)
    print(f"\n  {name}: {len(drawn)} graphs drawn, {shot}", end="", flush=True)
    return drawn


# The dashboard's page tabs, in order.
TABS = "[...document.querySelectorAll('.dashboard-navigation-tabs li')]"
# The graphs the shown page has drawn, once the graph images it shows have
# all loaded: the name in each graph's header, and the size of its image.
DRAWN = """(() => {
  const shown = [...document.querySelectorAll('img')]
    .filter(i => /chart\\d*\\.php/.test(i.src) && i.offsetParent !== null);
  if (shown.length == 0 || !shown.every(i => i.complete)) return null;
  return shown.filter(i => i.naturalWidth > 0).map(i => ({
    name: i.closest('.dashboard-grid-widget').querySelector('h4').textContent,
    width: i.naturalWidth, height: i.naturalHeight}));
})()"""


def sign_in(page, port):
    """Signs in as Admin through the frontend's own form, as a person does."""
    page.open(f"http://127.0.0.1:{port}/index.php")
    page.evaluate("document.getElementById('name').value = 'Admin';"
                  "document.getElementById('password').value = 'zabbix';"
                  "document.getElementById('enter').click(), true")
    page.wait_event("Page.loadEventFired")
    if page.evaluate("document.getElementById('enter') !== null"):
        raise AssertionError("the frontend did not take the sign-in")


if __name__ == "__main__":
    unittest.main()
