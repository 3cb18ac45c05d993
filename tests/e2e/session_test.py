#!/usr/bin/python3
"""Controllers connect to the real agent through the real backend, in a loopback-only network namespace: both
signalling paths, channel roles, ping and pong, the end of a session and the next offer, kicks."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

import isolation
from controller import Account, Peer
from harness import Agent, Backend, Machine

AGENT = LOGIN = None


class Sessions(unittest.TestCase):
    def setUp(self):
        self.backend = Backend()
        self.folder = tempfile.TemporaryDirectory()
        self.machine = Machine(self.folder.name, self.backend)
        email, password, _ = self.backend.create_user("owner")
        signed = subprocess.run([LOGIN, email, password], env=self.machine.env, capture_output=True, timeout=30)
        self.assertEqual(signed.returncode, 0, signed)
        self.agent = Agent([AGENT, "--console"], self.machine.env)
        self.agent.wait_for("🔄 Session polling started")
        self.account = Account.sign_in(self.backend.url, self.backend.anon_key, email, password)
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.close()
        self.agent.stop()
        if os.environ.get("DRAVONIK_SHOW_AGENT"):
            print("\n".join(["--- agent output"] + self.agent.lines), file=sys.stderr)
        self.folder.cleanup()

    def peer(self, role):
        peer = Peer(self.account, self.machine.device_id, role)
        self.peers.append(peer)
        return peer

    def session_status(self, session_id):
        rows = self.backend.rows("remote_sessions", id="eq." + session_id)
        return rows[0]["status"] if rows else None

    def test_both_paths_connect_ping_and_end(self):
        for role in ("controller", "dashboard"):
            with self.subTest(role=role):
                peer = self.peer(role)
                session_id = peer.connect(["video", "control", "file", "stats"])
                peer.wait_state("connected", timeout=20)
                self.agent.wait_for("✅ WebRTC CONNECTED! Starting screen streaming...")
                # Pong on the channel the ping came on: the control channel and the default ("stats") channel.
                self.assertEqual(peer.ping("control", ts=42.5)["ts"], 42.5)
                self.assertEqual(peer.ping("stats", with_ts=False)["ts"], 0)
                self.agent.wait_for("📡 Data channel opened: stats")

                closed_at = time.monotonic()
                peer.close()
                self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=10)
                noticed = time.monotonic() - closed_at
                print(f"{role}: graceful close noticed after {noticed:.2f} s", file=sys.stderr)
                self.assertLess(noticed, 5)
                if role == "dashboard":
                    self.assertEqual(self.session_status(session_id), "ended")

    def test_control_alone_is_the_default_channel(self):
        peer = self.peer("dashboard")
        peer.connect(["control"])
        peer.wait_state("connected", timeout=20)
        self.agent.wait_for("📺 Using control channel for frame streaming")
        self.assertEqual(peer.ping("control", ts=7)["ts"], 7)

    def test_kick_row_ends_the_session(self):
        first = self.peer("dashboard")
        first_id = first.connect(["control"])
        first.wait_state("connected", timeout=20)
        self.agent.wait_for("✅ WebRTC CONNECTED!")
        kicked_at = time.monotonic()
        self.peer("dashboard").kick(first_id)
        self.agent.wait_for("🔴 KICK SIGNAL RECEIVED - another controller took over", timeout=10)
        self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=10)
        print(f"kick noticed after {time.monotonic() - kicked_at:.2f} s", file=sys.stderr)
        self.assertEqual(self.session_status(first_id), "ended")

        # Discovery takes the next offer.
        second = self.peer("controller")
        second.connect(["control"])
        second.wait_state("connected", timeout=20)

    def test_garbage_offers_leave_the_agent_serving(self):
        from controller import write_garbage_offer
        for role in ("controller", "dashboard"):
            for kind in ("not-json", "wrong-type", "empty-sdp"):
                write_garbage_offer(self.account, self.machine.device_id, role, kind)
        # The controller source hands on its newest row only; the dashboard checks every listed offer.
        self.agent.wait_for_all(["Failed to set remote description", "❌ No offer found in web session"], timeout=15)
        peer = self.peer("controller")
        peer.connect(["control"])
        peer.wait_state("connected", timeout=30)


def run():
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    AGENT, LOGIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    isolation.main(run)
