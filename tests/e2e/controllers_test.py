#!/usr/bin/python3
"""The test controllers themselves (aiortc in both roles, its command line, the Chromium dashboard page), checked
against the stand-in answerer fake_agent.py in a loopback-only network namespace with a private backend."""
import json
import os
import queue
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import isolation  # noqa: E402

PYTHON = "/usr/bin/python3"


class Lines:
    """A process whose stdout is read line by line in the background."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.PIPE, text=True)
        self.queue = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def event(self, name, timeout=30):
        """The next JSON event named `name` (earlier other events are kept in `seen`)."""
        while True:
            line = self.queue.get(timeout=timeout)
            if line is None:
                raise AssertionError(f"process ended before {name!r}: {self.seen}")
            event = json.loads(line)
            self.seen.append(event)
            if event["event"] == name:
                return event

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        self.process.stdin.close()
        self.process.stdout.close()


class ControllersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import controller
        import harness
        cls.controller = controller
        cls.backend = harness.Backend()
        cls.email, cls.password, _ = cls.backend.create_user("owner")
        cls.owner = controller.Account.sign_in(cls.backend.url, cls.backend.anon_key, cls.email, cls.password)
        cls.harness = harness

    def setUp(self):
        self.device_id = "device_" + secrets.token_hex(16)
        self.owner.register_device(self.device_id)
        self.agent = self.harness.Agent([PYTHON, os.path.join(HERE, "fake_agent.py"), "--device-id", self.device_id,
                                         "--token", self.owner.access_token, "--interval", "0.3"], os.environ)
        self.addCleanup(self.agent.stop)
        self.agent.wait_for("polling started")

    def peer(self, role, **options):
        peer = self.controller.Peer(self.owner, self.device_id, role, **options)
        self.addCleanup(peer.close)
        return peer

    def signalling(self, session_id):
        return self.backend.rows("session_signaling", session_id="eq." + session_id, order="id.asc")

    def test_each_role_connects_pings_and_receives_frames(self):
        for role in self.controller.ROLES:
            with self.subTest(role=role):
                peer = self.peer(role)
                session = peer.connect(["video", "control", "file", "extra"])
                peer.wait_state("connected")
                self.assertEqual(peer.ping("control", ts=42.5), {"t": "pong", "ts": 42.5})
                self.assertEqual(peer.ping("control", with_ts=False), {"t": "pong", "ts": 0})
                # Any other label is the default channel, which answers on itself.
                self.assertEqual(peer.ping("extra", ts=7)["ts"], 7)
                self.assertTrue(peer.recv_binary("video").startswith(b"FRAM"))
                # A channel opened after connecting needs no new offer.
                peer.open_channel("late")
                self.assertEqual(peer.ping("late", ts=8)["ts"], 8)

                ufrags = {line for line in peer.offer_sdp.splitlines() if line.startswith("a=ice-ufrag:")}
                self.assertEqual(len(ufrags), 1, "one ICE user fragment across the bundle")
                if role == "controller":
                    row, = self.backend.rows("webrtc_sessions", session_id="eq." + session)
                    offer = json.loads(row["offer"])
                    self.assertEqual(offer, {"type": "offer", "sdp": peer.offer_sdp})
                    self.assertIn("a=candidate:", offer["sdp"])
                    self.assertEqual(self.signalling(session), [], "no candidates through the backend")
                    self.assertEqual(self.backend.rows("remote_sessions", id="eq." + session), [])
                else:
                    status, = self.backend.rows("remote_sessions", id="eq." + session, select="device_id,status")
                    self.assertEqual(status["device_id"], self.device_id)
                    rows = self.signalling(session)
                    offer = next(r for r in rows if r["msg_type"] == "offer")
                    self.assertEqual(offer["from_side"], "dashboard")
                    self.assertEqual(offer["payload"], {"type": "offer", "sdp": peer.offer_sdp})
                    self.assertNotIn("a=candidate:", peer.offer_sdp)
                    ice = [r["payload"] for r in rows if r["msg_type"] == "ice" and r["from_side"] == "dashboard"]
                    self.assertTrue(ice and all(p["candidate"].startswith("candidate:") for p in ice), ice)
                    self.assertTrue(peer.remote_candidates, "the agent's ice rows were read and added")

                peer.close()
                # A graceful close reaches the other end at once (an abrupt kill would not).
                self.agent.wait_for("Cleaning up connection: Closed")

    def test_dashboard_holds_candidates_until_the_answer(self):
        peer = self.peer("dashboard")
        session = peer.connect(hold_candidates=1, end_marker=True)
        peer.wait_state("connected")
        rows = self.signalling(session)
        answer = next(r["id"] for r in rows if r["msg_type"] == "answer")
        ice = [r for r in rows if r["msg_type"] == "ice" and r["from_side"] == "dashboard"]
        candidates = [r for r in ice if r["payload"]["candidate"]]
        self.assertEqual(len(candidates), len(peer.candidates) - 1)
        # The others are posted right after the offer, which the stand-in may already have answered: only the held
        # one has a place of its own.
        self.assertGreater(candidates[-1]["id"], answer, "the held candidate after the answer")
        self.assertEqual(ice[-1]["payload"]["candidate"], "", "end-of-candidates marker last")

    def test_second_offer_takes_over_after_kick(self):
        for role in self.controller.ROLES:
            with self.subTest(role=role):
                first = self.peer(role)
                old = first.connect()
                first.wait_state("connected")
                second = self.peer(role)
                second.kick(old)
                second.connect()
                second.wait_state("connected")
                self.agent.wait_for("Session was kicked")
                self.assertEqual(second.ping("control")["t"], "pong")
                table, key = ("webrtc_sessions", "session_id") if role == "controller" else ("remote_sessions", "id")
                row, = self.backend.rows(table, **{key: "eq." + old})
                self.assertEqual(row["status"], "ended")
                second.close()
                self.agent.wait_for("Cleaning up connection: Closed")

    def test_garbage_offers_are_written_where_the_agent_reads_them(self):
        expected = {
            ("controller", "not-json"): "Failed to parse offer JSON",
            ("controller", "wrong-type"): "Failed to parse offer JSON",
            ("controller", "empty-sdp"): "Failed to set remote description",
            ("dashboard", "not-json"): "Failed to parse offer payload",
            ("dashboard", "wrong-type"): "Failed to parse offer payload",
            ("dashboard", "empty-sdp"): "No offer found in web session",
        }
        for (role, kind), line in expected.items():
            with self.subTest(role=role, kind=kind):
                self.controller.write_garbage_offer(self.owner, self.device_id, role, kind)
                self.agent.wait_for(line)
        peer = self.peer("dashboard")
        peer.connect()
        peer.wait_state("connected")

    def test_command_line_runs_until_terminated_or_killed(self):
        command = [PYTHON, os.path.join(HERE, "controller.py"), "--device-id", self.device_id, "--email", self.email,
                   "--password", self.password, "--extra-label", "extra", "--ping", "control", "--ping", "extra",
                   "--ping-timeout", "3"]
        graceful = Lines(command + ["--role", "dashboard"])
        self.addCleanup(graceful.stop)
        graceful.event("connected")
        self.assertEqual([graceful.event("pong")["label"], graceful.event("pong")["label"]], ["control", "extra"])
        graceful.process.stdin.write("ping file\n")
        graceful.process.stdin.flush()
        self.assertEqual(graceful.event("no-pong")["label"], "file", "the file channel does not answer pings")
        graceful.process.send_signal(signal.SIGTERM)
        closed = graceful.event("closed")
        self.assertGreater(closed["binary"]["video"], 0)
        self.assertEqual(graceful.process.wait(timeout=10), 1, "exit code 1: one ping went unanswered")
        self.agent.wait_for("Cleaning up connection: Closed")

        killed = Lines(command + ["--role", "controller"])
        self.addCleanup(killed.stop)
        old = killed.event("connected")["session_id"]
        killed.process.kill()
        self.assertEqual(killed.process.wait(timeout=10), -signal.SIGKILL)

        taker = Lines(command + ["--role", "controller", "--kick", old, "--once"])
        self.addCleanup(taker.stop)
        taker.event("connected")
        taker.event("closed")
        self.assertEqual(taker.process.wait(timeout=10), 0)

    def test_chromium_dashboard(self):
        import chromium
        folder = tempfile.mkdtemp(prefix="dravonik-chromium-")
        with chromium.DashboardPage(folder) as page:
            session = page.call("dashboard.connect", {
                "url": self.owner.url, "anonKey": self.owner.anon_key, "token": self.owner.access_token,
                "deviceId": self.device_id, "labels": ["video", "control", "file", "extra"]})
            page.call("dashboard.waitState", "connected", 20000)
            self.assertEqual(page.call("dashboard.ping", "control", 42.5), {"t": "pong", "ts": 42.5})
            self.assertEqual(page.call("dashboard.ping", "extra", 9)["ts"], 9)
            self.assertGreaterEqual(page.call("dashboard.waitBinary", "video", 3), 3)
            offer = next(r for r in self.signalling(session) if r["msg_type"] == "offer")
            self.assertEqual(offer["payload"]["type"], "offer")
            page.call("dashboard.close")
        self.agent.wait_for("Cleaning up connection: Closed")


if __name__ == "__main__":
    isolation.main(unittest.main)
