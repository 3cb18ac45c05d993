"""Shared pieces of the end-to-end tests: the local backend of the test run, accounts, rows, and the agent process."""
import http.server
import json
import os
import queue
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import unittest


class Backend:
    """The local backend that the test run started (its settings are in the file named by DRAVONIK_TEST_BACKEND)."""

    def __init__(self):
        self.settings = {}
        with open(os.environ["DRAVONIK_TEST_BACKEND"], encoding="utf-8") as settings:
            for line in settings:
                key, _, value = line.strip().partition("=")
                self.settings[key] = value
        self.url = self.settings["SUPABASE_URL"]
        self.anon_key = self.settings["SUPABASE_ANON_KEY"]
        self.service_key = self.settings["SUPABASE_SERVICE_KEY"]

    def request(self, method, path, body=None, key=None, token=None, query=None):
        key = key or self.service_key
        url = self.url + path + ("?" + urllib.parse.urlencode(query) if query else "")
        data = None if body is None else json.dumps(body).encode()
        headers = {"apikey": key, "Authorization": "Bearer " + (token or key), "Content-Type": "application/json"}
        request = urllib.request.Request(url, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                text = response.read().decode()
                return response.status, json.loads(text) if text else None
        except urllib.error.HTTPError as error:
            text = error.read().decode()
            return error.code, json.loads(text) if text else None

    def create_user(self, prefix, approved=True):
        """A new account: returns (email, password, user id)."""
        email = f"{prefix}-{secrets.token_hex(4)}@example.com"
        password = secrets.token_urlsafe(12)
        status, answer = self.request("POST", "/auth/v1/signup", {"email": email, "password": password},
                                      key=self.anon_key, token=self.anon_key)
        assert status == 200, answer
        user_id = answer["user"]["id"]
        if approved:
            self.request("PATCH", "/rest/v1/user_approvals", {"approved": True}, query={"user_id": "eq." + user_id})
        return email, password, user_id

    def rows(self, table, **filters):
        status, answer = self.request("GET", "/rest/v1/" + table, query=filters)
        assert status == 200, answer
        return answer


class Machine:
    """One machine for one test: its per-user and machine-wide folders, its device ID and the environment of the
    programs that run there."""

    def __init__(self, folder, backend):
        self.user = os.path.join(folder, "user")
        self.machine = os.path.join(folder, "machine")
        self.device_id = "device_" + secrets.token_hex(16)
        os.makedirs(os.path.join(self.machine, "Dravonik"))
        with open(os.path.join(self.machine, "Dravonik", "device.id"), "w", encoding="utf-8") as stored:
            stored.write(self.device_id)
        self.env = dict(os.environ, APPDATA=self.user, ProgramData=self.machine, HOME=folder,
                        SUPABASE_URL=backend.url, SUPABASE_ANON_KEY=backend.anon_key)


class NativeHost:
    """Runs the programs under test directly on this machine (the Linux agent). wine.WineHost runs Windows programs
    under Wine instead; both offer these operations."""

    name = "linux"
    start_timeout = 20  # from the agent's start to its first session poll

    def start(self):
        pass

    def stop(self):
        pass

    def machine(self, folder, backend):
        return Machine(folder, backend)

    def command(self, program, *arguments):
        return [program, *arguments]


class Line(str):
    """A line of the agent's output; `arrival` is when the reader took it in (time.monotonic())."""

    def __new__(cls, text, arrival):
        line = super().__new__(cls, text)
        line.arrival = arrival
        return line


class Agent:
    """The agent binary running in the background; its standard output is read line by line.

    The waits read the lines in the order they were printed and never look back at a line that an earlier wait read
    past. Lines that different threads of the agent print come in no fixed order: wait for such lines together with
    `wait_for_all`, and for lines one after the other only where one thread prints them in that order."""

    def __init__(self, command, env):
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            self._queue.put(Line(raw.decode("utf-8", "replace").rstrip("\r\n"), time.monotonic()))
        self._queue.put(None)

    def wait_for(self, text, timeout=20):
        """Reads lines until one contains `text`; returns it (AssertionError on time-out or exit)."""
        return self.wait_for_all([text], timeout)[0]

    def wait_for_all(self, texts, timeout=20):
        """Reads lines until each of `texts` has shown up in one, in any order, all within one deadline; returns the
        first line found for each text, in the order of `texts` (AssertionError on time-out or exit)."""
        found = {}
        deadline = time.monotonic() + timeout
        while len(found) < len(set(texts)):
            missing = [text for text in texts if text not in found]
            try:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise queue.Empty
                line = self._queue.get(timeout=left)
            except queue.Empty:
                raise AssertionError(f"no {missing!r} within {timeout} s:\n" + "\n".join(self.lines)) from None
            if line is None:
                self._queue.put(None)  # the end stays visible to later waits
                raise AssertionError(f"agent ended before {missing!r}:\n" + "\n".join(self.lines))
            self.lines.append(line)
            for text in missing:
                if text in line:
                    found[text] = line
        return [found[text] for text in texts]

    def drain(self):
        """Takes in every line printed so far; returns all lines read."""
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                return self.lines
            if line is None:
                self._queue.put(None)
                return self.lines
            self.lines.append(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self._reader.join(timeout=10)
        self.process.stdout.close()


class Relay:
    """An HTTP relay between the agent and the backend, on 127.0.0.1: it passes each request on and notes it, and
    answers the requests it was told to answer itself. Tests that depend on which of the agent's polling loops
    sees a change first, or on how many cycles a loop has run, look at the agent's requests here."""

    HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host", "expect"}

    def __init__(self, target):
        self.target = target
        self.requests = []  # (time.monotonic(), method, path, query as a dict of lists)
        self._answers = {}  # (method, path) -> JSON answer
        self._cond = threading.Condition()
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # also answers "Expect: 100-continue" at once

            def serve(self):
                relay._serve(self)

            do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = serve

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, method, path, value):
        """From now on answers `method` `path` itself with status 200 and the JSON `value`."""
        with self._cond:
            self._answers[(method, path)] = value

    def pass_on(self, method, path):
        """Passes `method` `path` on to the backend again."""
        with self._cond:
            self._answers.pop((method, path), None)

    def count(self, method, path, since=0.0, **query):
        """How many `method` `path` requests came at or after `since` whose query has each of `query` (key=value)."""
        with self._cond:
            return sum(1 for at, m, p, q in self.requests if at >= since and m == method and p == path and
                       all(value in q.get(key, []) for key, value in query.items()))

    def wait_count(self, count, method, path, since=0.0, timeout=20, **query):
        """Waits until `count` such requests have come (see `count`)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.count(method, path, since, **query) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"not {count} {method} {path} {query} within {timeout} s")
                self._cond.wait(left)

    def _serve(self, handler):
        path, _, query = handler.path.partition("?")
        body = handler.rfile.read(int(handler.headers.get("Content-Length") or 0))
        with self._cond:
            self.requests.append((time.monotonic(), handler.command, path, urllib.parse.parse_qs(query)))
            self._cond.notify_all()
            own = self._answers.get((handler.command, path))
        if own is not None:
            status, headers, answer = 200, [("Content-Type", "application/json")], json.dumps(own).encode()
        else:
            request = urllib.request.Request(self.target + handler.path, data=body or None, method=handler.command)
            for key, value in handler.headers.items():
                if key.lower() not in self.HOP_BY_HOP:
                    request.add_header(key, value)
            try:
                with urllib.request.urlopen(request, timeout=30) as response:
                    status, headers, answer = response.status, response.getheaders(), response.read()
            except urllib.error.HTTPError as error:
                status, headers, answer = error.code, error.headers.items(), error.read()
        handler.send_response(status)
        for key, value in headers:
            if key.lower() not in self.HOP_BY_HOP:
                handler.send_header(key, value)
        handler.send_header("Content-Length", str(len(answer)))
        handler.end_headers()
        handler.wfile.write(answer)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=10)


def relayed(test):
    """Marks an AgentTest method whose agent reaches the backend through a Relay."""
    test.relayed = True
    return test


class AgentTest(unittest.TestCase):
    """A test case with one machine, an account signed in there and the agent running in console mode. The test program
    sets AGENT and LOGIN (the agent and sign-in binaries) and HOST (how they run: NativeHost, or wine.WineHost for
    the Windows programs); `agent_env` adds to the agent's environment. In a test marked @relayed the agent reaches the
    backend through `self.relay` (a Relay)."""

    AGENT = LOGIN = None
    HOST = NativeHost()

    def agent_env(self):
        return {}

    def agent_command(self, command):
        """The command line that starts the agent; a test may wrap `command`."""
        return command

    def setUp(self):
        self.backend = Backend()
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.machine = self.HOST.machine(self.folder.name, self.backend)
        self.machine.env.update(self.agent_env())
        if getattr(getattr(self, self._testMethodName), "relayed", False):
            self.relay = Relay(self.backend.url)
            self.addCleanup(self.relay.close)
            self.machine.env["SUPABASE_URL"] = self.relay.url
        email, password, _ = self.backend.create_user("owner")
        self.credentials = (email, password)
        signed = subprocess.run(self.HOST.command(self.LOGIN, email, password), env=self.machine.env,
                                capture_output=True, timeout=60)
        self.assertEqual(signed.returncode, 0, signed)
        self.before_agent_starts()
        self.agent = Agent(self.agent_command(self.HOST.command(self.AGENT, "--console")), self.machine.env)
        self.addCleanup(self._stop_agent)
        # The device the agent registers is the machine's.
        self.assertTrue(self.agent.wait_for("🔑 Device ID: ", self.HOST.start_timeout).endswith(self.machine.device_id))
        self.agent.wait_for("🔄 Session polling started", self.HOST.start_timeout)
        from controller import Account
        self.account = Account.sign_in(self.backend.url, self.backend.anon_key, email, password)

    def before_agent_starts(self):
        """Called after the sign-in, before the agent starts; `self.credentials_files()` are the stored sign-ins."""

    def credentials_files(self):
        """The stored credentials of the machine (per user and machine-wide)."""
        return [os.path.join(folder, "DravonikAgent", ".credentials") for folder in (self.machine.user,
                                                                                     self.machine.machine)]

    def _stop_agent(self):
        self.agent.stop()
        if os.environ.get("DRAVONIK_SHOW_AGENT"):
            print("\n".join(["--- agent output"] + self.agent.lines), file=sys.stderr)

    def wait_until(self, condition, what, timeout=20, interval=0.2):
        """Calls `condition` until it answers something true, and returns that (AssertionError after `timeout`)."""
        deadline = time.monotonic() + timeout
        while not (result := condition()):
            self.assertLess(time.monotonic(), deadline, f"no {what} within {timeout} s")
            time.sleep(interval)
        return result

    def repeat(self, period, step):
        """Calls `step(n)` with n = 1, 2, ... every `period` seconds on a thread of its own until the test ends."""
        stop = threading.Event()

        def run():
            n = 0
            while not stop.wait(period):
                n += 1
                step(n)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(stop.set)

    def dashboard_page(self, labels=("video", "control", "data")):
        """Headless Chromium as the web dashboard (chromium.DashboardPage), connected to the agent with the channels
        `labels`, the first frame in on the first of them; closed when the test ends."""
        import chromium
        folder = tempfile.mkdtemp(prefix="dravonik-chromium-")
        self.addCleanup(shutil.rmtree, folder, True)
        page = chromium.DashboardPage(folder).__enter__()
        self.addCleanup(page.close)
        page.call("dashboard.connect", {
            "url": self.account.url, "anonKey": self.account.anon_key, "token": self.account.access_token,
            "deviceId": self.machine.device_id, "labels": list(labels)})
        page.call("dashboard.waitState", "connected", 20000)
        page.call("dashboard.waitBinary", labels[0], 1, 20000, timeout=30)
        return page

    def peer(self, role, connect=None):
        """A controller of `role` that is closed when the test ends; with `connect` (channel labels) it is connected."""
        from controller import Peer
        peer = Peer(self.account, self.machine.device_id, role)
        self.addCleanup(peer.close)
        if connect is not None:
            peer.connect(connect)
            peer.wait_state("connected", timeout=20)
        return peer


def host_from_arguments(argv):
    """The host that `[--wine STATE-FOLDER] rest...` names, and the rest of the arguments."""
    if argv[:1] == ["--wine"]:
        import wine
        return wine.WineHost(argv[1]), argv[2:]
    return NativeHost(), argv


def run_on(host, run):
    """Calls `run()` with the host started, inside a closed network namespace with its own backend."""
    import isolation

    def hosted():
        host.start()
        try:
            run()
        finally:
            host.stop()
    isolation.main(hosted)


def main(tools=()):
    """Runs the AgentTest cases of the calling script (`script [--wine STATE-FOLDER] AGENT LOGIN [TOOL...] [unittest
    arguments]`) inside a closed network namespace with its own backend; with --wine the programs are Windows ones,
    run under Wine with a prefix and display made in STATE-FOLDER. `tools` names AgentTest attributes that take the
    paths after LOGIN."""
    host, argv = host_from_arguments(sys.argv[1:])
    AgentTest.HOST = host
    AgentTest.AGENT, AgentTest.LOGIN = os.path.abspath(argv[0]), os.path.abspath(argv[1])
    for index, name in enumerate(tools):
        setattr(AgentTest, name, os.path.abspath(argv[2 + index]))
    rest = argv[2 + len(tools):]
    run_on(host, lambda: unittest.main(module="__main__", argv=sys.argv[:1] + rest, verbosity=2))
