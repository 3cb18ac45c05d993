"""Headless Chromium (Debian's /usr/bin/chromium) driven over the DevTools protocol on a pipe, and the test dashboard
page (dashboard/dashboard.html) served from 127.0.0.1, so that a test can act as the web dashboard with the
browser's own WebRTC stack.

    with DashboardPage(folder) as page:
        session_id = page.call("dashboard.connect", {...})
        page.call("dashboard.waitState", "connected")

No browser is downloaded and no port is opened for the debugger: Chromium reads commands from fd 3 and writes
replies to fd 4 (--remote-debugging-pipe), each message a JSON text ended by a NUL byte.
"""
import fcntl
import functools
import http.server
import json
import os
import subprocess
import sys
import threading

CHROMIUM = "/usr/bin/chromium"
PAGE_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dashboard")
# Headless as root, a fresh profile, and none of the background traffic that a closed network refuses. The test
# namespace has only loopback, which WebRTC skips by default; the last two flags let it gather a plain 127.0.0.1
# host candidate (not hidden behind an mDNS name, which nothing here could resolve).
FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--remote-debugging-pipe",
         "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns")


class BrowserError(AssertionError):
    pass


def _high_fd(fd):
    """A copy of `fd` numbered 10 or above (so that moving it to 3 or 4 in the child cannot clobber the other)."""
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return copy


# Runs in the child: put the two pipe ends on fds 3 and 4, then become Chromium.
_TRAMPOLINE = ("import os, sys; os.dup2(int(sys.argv[1]), 3); os.dup2(int(sys.argv[2]), 4); "
               "os.execv(sys.argv[3], sys.argv[3:])")


class Browser:
    """One headless Chromium with its own profile folder; `page(url)` opens a tab and returns a Page."""

    def __init__(self, profile, log_path):
        commands_read, commands_write = (_high_fd(fd) for fd in os.pipe())
        replies_read, replies_write = (_high_fd(fd) for fd in os.pipe())
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(
            [sys.executable, "-c", _TRAMPOLINE, str(commands_read), str(replies_write), CHROMIUM, *FLAGS,
             "--user-data-dir=" + profile, "about:blank"],
            pass_fds=(commands_read, replies_write), stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        os.close(commands_read)
        os.close(replies_write)
        self._out = os.fdopen(commands_write, "wb", buffering=0)
        self._in = os.fdopen(replies_read, "rb", buffering=0)
        self._lock = threading.Lock()
        self._cond = threading.Condition()
        self._next_id = 0
        self._replies = {}
        self.console = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buffer = b""
        while True:
            chunk = self._in.read(65536)
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                with self._cond:
                    if "id" in message:
                        self._replies[message["id"]] = message
                    elif message.get("method") == "Runtime.consoleAPICalled":
                        self.console.append(" ".join(str(arg.get("value", arg.get("description", "")))
                                                     for arg in message["params"]["args"]))
                    elif message.get("method") == "Runtime.exceptionThrown":
                        self.console.append("exception: " + json.dumps(message["params"]["exceptionDetails"]))
                    self._cond.notify_all()
        with self._cond:
            self._replies[None] = "closed"
            self._cond.notify_all()

    def send(self, method, params=None, session=None, timeout=30):
        """Sends one DevTools command and returns its result (BrowserError for an error reply)."""
        with self._lock:
            self._next_id += 1
            number = self._next_id
            message = {"id": number, "method": method, "params": params or {}}
            if session:
                message["sessionId"] = session
            self._out.write(json.dumps(message).encode() + b"\0")
        with self._cond:
            if not self._cond.wait_for(lambda: number in self._replies or None in self._replies, timeout):
                raise BrowserError(f"{method}: no reply within {timeout} s")
            if number not in self._replies:
                raise BrowserError(f"{method}: the browser went away")
            reply = self._replies.pop(number)
        if "error" in reply:
            raise BrowserError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def page(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        page.send("Runtime.enable")
        page.send("Page.enable")
        page.send("Page.navigate", {"url": url})
        return page

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except BrowserError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._out.close()
        self._reader.join(timeout=5)
        self._in.close()
        self._log.close()


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def send(self, method, params=None, timeout=30):
        return self.browser.send(method, params, self.session, timeout)

    def evaluate(self, expression, timeout=30):
        """Evaluates a JavaScript expression (awaiting a promise) and returns its value as JSON data."""
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError(f"{expression[:80]}: {text}\nconsole:\n" + "\n".join(self.browser.console))
        return result["result"].get("value")

    def call(self, function, *args, timeout=30):
        """Calls a page function with JSON arguments, e.g. call("dashboard.ping", "control")."""
        return self.evaluate(f"{function}(...{json.dumps(list(args))})", timeout)


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DashboardPage:
    """Serves dashboard/ on 127.0.0.1, starts Chromium with a fresh profile in `folder` and opens the page."""

    def __init__(self, folder):
        self.folder = folder
        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(_QuietHandler, directory=PAGE_FOLDER))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/dashboard.html"
        self.log_path = os.path.join(folder, "chromium.log")
        self.browser = None

    def __enter__(self):
        self.browser = Browser(os.path.join(self.folder, "profile"), self.log_path)
        try:
            self.page = self.browser.page(self.url)
            deadline_checks = 100
            while self.page.evaluate("typeof window.dashboard") != "object":
                deadline_checks -= 1
                if deadline_checks == 0:
                    raise BrowserError("the dashboard page did not load")
                threading.Event().wait(0.1)
        except BaseException:
            self.close()
            raise
        return self

    def call(self, function, *args, timeout=30):
        return self.page.call(function, *args, timeout=timeout)

    def close(self):
        if self.browser:
            self.browser.close()
            self.browser = None
        self.server.shutdown()
        self.server.server_close()

    def __exit__(self, *exc):
        self.close()
