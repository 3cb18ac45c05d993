"""Shared pieces of the end-to-end tests: the local backend of the test run, accounts, rows, and the agent process."""
import json
import os
import queue
import secrets
import subprocess
import sys
import tempfile
import threading
import time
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
    """One machine for one test: its per-user and machine-wide folders and the agent's environment."""

    def __init__(self, folder, backend):
        self.user = os.path.join(folder, "user")
        self.machine = os.path.join(folder, "machine")
        self.device_id = "device_" + secrets.token_hex(16)
        os.makedirs(os.path.join(self.machine, "Dravonik"))
        with open(os.path.join(self.machine, "Dravonik", "device.id"), "w", encoding="utf-8") as stored:
            stored.write(self.device_id)
        self.env = dict(os.environ, APPDATA=self.user, ProgramData=self.machine, HOME=folder,
                        SUPABASE_URL=backend.url, SUPABASE_ANON_KEY=backend.anon_key)


class Agent:
    """The agent binary running in the background; its standard output is read line by line."""

    def __init__(self, command, env):
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            self._queue.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, text, timeout=20):
        """Reads lines until one contains `text`; returns it (AssertionError on time-out or exit)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                raise AssertionError(f"agent ended before {text!r}:\n" + "\n".join(self.lines))
            self.lines.append(line)
            if text in line:
                return line
        raise AssertionError(f"no {text!r} within {timeout} s:\n" + "\n".join(self.lines))

    def wait_for_all(self, texts, timeout=20):
        """Waits until every text has shown up in some line, in any order."""
        for text in texts:
            if not any(text in line for line in self.lines):
                self.wait_for(text, timeout)
            # A wait may have read past texts still to check: they are in self.lines by now.

    def drain(self):
        """Takes in every line printed so far; returns all lines read."""
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                return self.lines
            if line is None:
                return self.lines
            self.lines.append(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self._reader.join(timeout=10)
        self.process.stdout.close()


class AgentTest(unittest.TestCase):
    """A test case with one machine, an account signed in there and the agent running in console mode. The test program
    sets AGENT and LOGIN (the agent and sign-in binaries); `agent_env` adds to the agent's environment."""

    AGENT = LOGIN = None

    def agent_env(self):
        return {}

    def setUp(self):
        self.backend = Backend()
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.machine = Machine(self.folder.name, self.backend)
        self.machine.env.update(self.agent_env())
        email, password, _ = self.backend.create_user("owner")
        self.credentials = (email, password)
        signed = subprocess.run([self.LOGIN, email, password], env=self.machine.env, capture_output=True, timeout=30)
        self.assertEqual(signed.returncode, 0, signed)
        self.agent = Agent([self.AGENT, "--console"], self.machine.env)
        self.addCleanup(self._stop_agent)
        self.agent.wait_for("🔄 Session polling started")
        from controller import Account
        self.account = Account.sign_in(self.backend.url, self.backend.anon_key, email, password)

    def _stop_agent(self):
        self.agent.stop()
        if os.environ.get("DRAVONIK_SHOW_AGENT"):
            print("\n".join(["--- agent output"] + self.agent.lines), file=sys.stderr)

    def peer(self, role, connect=None):
        """A controller of `role` that is closed when the test ends; with `connect` (channel labels) it is connected."""
        from controller import Peer
        peer = Peer(self.account, self.machine.device_id, role)
        self.addCleanup(peer.close)
        if connect is not None:
            peer.connect(connect)
            peer.wait_state("connected", timeout=20)
        return peer


def main():
    """Runs the AgentTest cases of the calling script (`script AGENT LOGIN [unittest arguments]`) inside a closed
    network namespace with its own backend."""
    import isolation
    AgentTest.AGENT, AgentTest.LOGIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    isolation.main(lambda: unittest.main(module="__main__", argv=sys.argv[:1] + sys.argv[3:], verbosity=2))
