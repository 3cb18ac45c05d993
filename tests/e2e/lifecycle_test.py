#!/usr/bin/python3
"""The agent's own end of a session's life, against the real backend in a loopback-only network namespace: a stop
request while a controller is connected, and a connection that never comes up."""
import signal
import time

from controller import make_offer, write_offer
import harness
from harness import AgentTest


class Lifecycle(AgentTest):
    def session_status(self, session_id):
        rows = self.backend.rows("remote_sessions", id="eq." + session_id)
        return rows[0]["status"] if rows else None

    def device_online(self):
        return self.backend.rows("remote_devices", device_id="eq." + self.machine.device_id)[0]["is_online"]

    def test_ctrl_c_with_a_controller_connected_stops_cleanly(self):
        peer = self.peer("dashboard")
        session_id = peer.connect(["control"])
        peer.wait_state("connected", timeout=20)
        self.agent.wait_for("✅ WebRTC CONNECTED!")
        self.assertTrue(self.device_online())

        self.agent.process.send_signal(signal.SIGINT)
        self.assertEqual(self.agent.process.wait(timeout=30), 0)
        self.agent.wait_for_all(["🛑 Stopper agenten...", "🧹 Cleaning up connection (reason: Agent stopping)",
                                 "✅ Connection cleaned up - ready for new connections"])
        self.assertEqual(self.session_status(session_id), "ended")
        self.assertFalse(self.device_online())

    def test_sigterm_when_idle_marks_the_device_offline(self):
        self.assertTrue(self.device_online())
        self.agent.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.process.wait(timeout=30), 0)
        self.assertFalse(self.device_online())

    def test_a_connection_that_never_comes_up_is_given_up(self):
        # An offer without candidates from a peer that is gone: ICE has nothing to check and never completes.
        stalled = write_offer(self.account, self.machine.device_id, "dashboard", {"type": "offer", "sdp": make_offer()})
        self.agent.wait_for("📤 Sent answer to web dashboard")
        started = time.monotonic()
        line = self.agent.wait_for("❌ Connection not established within", timeout=45)
        self.assertIn("within 30 s", line)
        self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=10)
        self.assertGreater(time.monotonic() - started, 25)
        self.assertEqual(self.session_status(stalled), "ended")

        # The agent serves on.
        peer = self.peer("controller")
        peer.connect(["control"])
        peer.wait_state("connected", timeout=20)
        self.assertEqual(peer.ping("control", ts=3)["ts"], 3)


if __name__ == "__main__":
    harness.main()
