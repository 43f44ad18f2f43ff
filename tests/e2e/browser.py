"""Headless Chromium (Debian's `chromium`) for the end-to-end tests, driven
over its DevTools protocol through a pipe (--remote-debugging-pipe): JSON
messages, each ended by a NUL byte, that it reads on descriptor 3 and
answers on descriptor 4. One page (tab), at a fixed window size; its own
empty profile, removed with it. Standard library only.

    with Browser() as page:
        page.open("http://127.0.0.1:8080/index.php")
        page.evaluate("document.title")
        page.screenshot("page.png")
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import tempfile
import time


class BrowserError(RuntimeError):
    pass


def find_chromium():
    """The chromium on PATH, or None."""
    return shutil.which("chromium")


class Browser:
    def __init__(self, width=1920, height=1080, log_path=None):
        self.width, self.height = width, height
        self.pid = None
        self._next_id = 0
        self._buffer = b""
        self._events = []
        self._session = None
        self.profile = tempfile.mkdtemp(prefix="kestrin-chromium-")
        self.log_path = log_path or os.path.join(self.profile, "chromium.log")
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        exe = find_chromium()
        if exe is None:
            raise BrowserError("chromium missing; run scripts/install-deps")
        args = [exe, "--headless", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--disable-quic", "--disable-dev-shm-usage", "--hide-scrollbars",
                f"--user-data-dir={os.path.join(self.profile, 'profile')}",
                f"--window-size={self.width},{self.height}", "--remote-debugging-pipe",
                "about:blank"]
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root; as any other user it stays.
            args.insert(1, "--no-sandbox")
        # Our ends are kept away from 3 and 4, which the child's ends take.
        commands_r, commands_w = os.pipe()
        replies_r, replies_w = os.pipe()
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
                for fd in (commands_r, commands_w, replies_r, replies_w)]
        for fd in (commands_r, commands_w, replies_r, replies_w):
            os.close(fd)
        commands_r, self._out, self._in, replies_w = high
        log = os.open(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC,
                      0o644)
        devnull = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
        try:
            self.pid = os.posix_spawn(exe, args, os.environ, file_actions=[
                (os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, log, 1),
                (os.POSIX_SPAWN_DUP2, log, 2), (os.POSIX_SPAWN_DUP2, commands_r, 3),
                (os.POSIX_SPAWN_DUP2, replies_w, 4)], setsid=True)
        finally:
            for fd in (commands_r, replies_w, log, devnull):
                os.close(fd)
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self._session = self.call("Target.attachToTarget",
                                  {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1,
                   "mobile": False})

    def close(self):
        if self.pid is not None:
            for fd in (self._out, self._in):
                try:
                    os.close(fd)
                except OSError:
                    pass
            # Chromium ends when its pipe closes; its helpers are in its session.
            deadline = time.monotonic() + 10
            while os.waitpid(self.pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass
            self.pid = None
        shutil.rmtree(self.profile, ignore_errors=True)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # -- the protocol ---------------------------------------------------------
    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("chromium did not answer in time")
            ready, _, _ = select.select([self._in], [], [], left)
            if ready:
                chunk = os.read(self._in, 1 << 16)
                if not chunk:
                    raise BrowserError("chromium closed its pipe: " + self.log())
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, timeout=30.0):
        """Sends one command (to the page once there is one) and gives its
        result; events that come meanwhile are kept for wait_event."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if self._session is not None:
            message["sessionId"] = self._session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._out, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise BrowserError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            if "method" in reply:
                self._events.append(reply)

    def navigations(self):
        """The URLs the page's main frame went to since it was last opened,
        as its kept events tell."""
        return [e["params"]["frame"].get("url", "") for e in self._events
                if e["method"] == "Page.frameNavigated"
                and not e["params"]["frame"].get("parentId")]

    def wait_event(self, method, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self._events):
                if event["method"] == method:
                    return self._events.pop(i)
            self._events.append(self._read_message(deadline))

    # -- the page ---------------------------------------------------------------
    def open(self, url, timeout=60.0):
        """Loads `url` and waits for its load event."""
        self._events.clear()
        result = self.call("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError(f"{url}: {result['errorText']}")
        self.wait_event("Page.loadEventFired", timeout)

    def evaluate(self, expression, timeout=30.0):
        """The value of a JavaScript expression in the page (a promise is
        waited for)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, timeout)
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression[:80]}...: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=60.0, interval=0.25):
        """The value of a JavaScript expression once it is true, looked at
        every `interval` seconds by the page itself; None when it is not
        true within `timeout` seconds."""
        look = (f"new Promise(done => {{ const end = Date.now() + {int(timeout * 1000)};"
                f" (function look() {{ const value = ({expression});"
                f" if (value || Date.now() > end) done(value || null);"
                f" else setTimeout(look, {int(interval * 1000)}); }})(); }})")
        return self.evaluate(look, timeout + 30)

    def screenshot(self, path, full_page=False):
        """Writes what the window shows (or the whole page) as a PNG file."""
        params = {"format": "png"}
        if full_page:
            params["captureBeyondViewport"] = True
            size = self.call("Page.getLayoutMetrics")["cssContentSize"]
            params["clip"] = {"x": 0, "y": 0, "width": size["width"],
                              "height": size["height"], "scale": 1}
        # A tab that chromium takes for one in the background draws no frame,
        # and a capture waits for one; so the page is brought to the front
        # first, and a capture that gets no frame is asked for once more.
        self.call("Page.bringToFront")
        try:
            data = self.call("Page.captureScreenshot", params, timeout=60)["data"]
        except BrowserError as e:
            if "did not answer" not in str(e):
                raise
            self.call("Page.bringToFront")
            data = self.call("Page.captureScreenshot", params, timeout=90)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
