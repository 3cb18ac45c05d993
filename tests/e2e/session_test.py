#!/usr/bin/python3
"""Controllers connect to the real agent through the real backend, in a loopback-only network namespace: both
signalling paths, channel roles, ping and pong, the end of a session and the next offer, kicks."""
import datetime
import json
import os
import sys
import tempfile
import time

from controller import Account, make_offer, new_session, post_signal, write_offer
import harness
from harness import AgentTest, relayed

KICK_CHECK = ("POST", "/rest/v1/rpc/check_session_kicked")

HERE = os.path.dirname(os.path.abspath(__file__))


class Sessions(AgentTest):
    def session_status(self, session_id, role="dashboard"):
        table, key = ("webrtc_sessions", "session_id") if role == "controller" else ("remote_sessions", "id")
        rows = self.backend.rows(table, **{key: "eq." + session_id})
        return rows[0]["status"] if rows else None

    def before_agent_starts(self):
        if self._testMethodName == "test_the_access_token_is_renewed_before_it_expires":
            # The stored sign-in says it runs out in 8 seconds, and the first renewal meets an answer it cannot use.
            for path in self.credentials_files():
                with open(path, encoding="utf-8") as stored:
                    credentials = json.load(stored)
                credentials["expires_at"] = int(time.time()) + 8
                with open(path, "w", encoding="utf-8") as stored:
                    json.dump(credentials, stored, separators=(",", ":"))
            self.relay.answer("POST", "/auth/v1/token", {"error": "not now"})

    def assert_peer_ended_it(self, closed_at, limit, what):
        """The clean-up after a graceful close began within `limit` seconds, because the peer ended the connection
        (and not because it fell silent, which takes longer)."""
        cleaning = self.agent.wait_for("🧹 Cleaning up connection (reason: ", timeout=10)
        noticed = cleaning.arrival - closed_at
        print(f"{what}: graceful close noticed after {noticed:.2f} s", file=sys.stderr)
        self.assertIn("(reason: Disconnected)", cleaning)
        self.assertLess(noticed, limit)

    def test_both_paths_connect_ping_and_end(self):
        for role in ("controller", "dashboard"):
            with self.subTest(role=role):
                peer = self.peer(role)
                session_id = peer.connect(["video", "control", "file", "stats"])
                peer.wait_state("connected", timeout=20)
                # Pong on the channel the ping came on: the control channel and the default ("stats") channel.
                self.assertEqual(peer.ping("control", ts=42.5)["ts"], 42.5)
                self.assertEqual(peer.ping("stats", with_ts=False)["ts"], 0)
                # The connection state and the channels come from different parts of the stack, in no fixed order.
                self.agent.wait_for_all(["✅ WebRTC CONNECTED! Starting screen streaming...",
                                         "📡 Data channel opened: stats"])

                closed_at = time.monotonic()
                peer.close()
                self.assert_peer_ended_it(closed_at, 5, role)
                # The end is written where the session lives, and reported once it is.
                self.agent.wait_for(f"✅ Session {session_id} marked as ended", timeout=10)
                self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=10)
                self.assertEqual(self.session_status(session_id, role), "ended")

    def test_close_right_after_connecting(self):
        # The peer leaves before its data channels are up: no SCTP association to abort, only the DTLS close alert.
        peer = self.peer("controller")
        peer.connect(["control"])
        peer.wait_state("connected", timeout=20)
        closed_at = time.monotonic()
        peer.close()
        self.assert_peer_ended_it(closed_at, 2, "before the channels")
        self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=10)

    def test_control_alone_is_the_default_channel(self):
        peer = self.peer("dashboard")
        peer.connect(["control"])
        peer.wait_state("connected", timeout=20)
        self.agent.wait_for("📺 Using control channel for frame streaming")
        self.assertEqual(peer.ping("control", ts=7)["ts"], 7)

    @relayed
    def test_kick_row_ends_the_session(self):
        # The discovery loop's check would see the kick row too, and which loop looks first is a matter of timing:
        # the check answers "not kicked" here, so that the kick listener acts.
        self.relay.answer(*KICK_CHECK, {"kicked": False})
        first = self.peer("dashboard")
        first_id = first.connect(["control"])
        first.wait_state("connected", timeout=20)
        self.agent.wait_for("✅ WebRTC CONNECTED!")
        taker = self.peer("dashboard")
        kicked_at = time.monotonic()
        taker.kick(first_id)
        kicked = self.agent.wait_for("🔴 KICK SIGNAL RECEIVED - another controller took over", timeout=10)
        self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=10)
        print(f"kick noticed after {kicked.arrival - kicked_at:.2f} s", file=sys.stderr)
        self.assertEqual(self.session_status(first_id), "ended")

        # Discovery takes the next offer.
        second = self.peer("controller")
        second.connect(["control"])
        second.wait_state("connected", timeout=20)

    def test_garbage_offers_leave_the_agent_serving(self):
        from controller import write_garbage_offer
        for role in ("controller", "dashboard"):
            for kind in ("not-json", "wrong-type", "empty-sdp", "bad-sdp"):
                write_garbage_offer(self.account, self.machine.device_id, role, kind)
        # The controller source hands on its newest row only; the dashboard checks every listed offer.
        self.agent.wait_for_all(["Failed to set remote description", "❌ No offer found in web session",
                                 "⚠️  Failed to parse offer payload"], timeout=15)
        peer = self.peer("controller")
        peer.connect(["control"])
        peer.wait_state("connected", timeout=30)

    @relayed
    def test_second_offer_while_negotiating_replaces_the_first(self):
        stalled = write_offer(self.account, self.machine.device_id, "dashboard",
                              {"type": "offer", "sdp": make_offer()})
        self.agent.wait_for("📤 Sent answer to web dashboard")
        peer = self.peer("dashboard")
        session_id = peer.connect(["control"])
        peer.wait_state("connected", timeout=20)
        self.agent.wait_for("✅ WebRTC CONNECTED!")
        self.assertEqual(self.session_status(stalled), "ended")
        self.assertNotEqual(self.session_status(session_id), "ended")
        self.assertEqual(peer.ping("control", ts=1)["ts"], 1)
        # While connected, discovery looks for no offers: a takeover has to come through a kick. Two discovery cycles
        # (each asks whether the session was kicked) pass without a look at the offers. A cycle that began before the
        # connection may still be on its way (its kick question, then its look at the offers): the cycles run one
        # after the other, so the one that asks the second question from now on began connected.
        self.relay.wait_count(2, *KICK_CHECK, since=time.monotonic())
        written = time.monotonic()
        ignored = write_offer(self.account, self.machine.device_id, "dashboard", {"type": "offer", "sdp": make_offer()})
        self.relay.wait_count(2, *KICK_CHECK, since=written)
        self.assertEqual(self.relay.count("GET", "/rest/v1/webrtc_sessions", since=written), 0)
        self.assertEqual(self.relay.count("POST", "/rest/v1/rpc/dashboard_offers", since=written), 0)
        self.assertFalse([line for line in self.agent.drain() if ignored in line])

    @relayed
    def test_the_same_session_offered_twice_is_handled_once(self):
        sdp = make_offer()
        session_id = write_offer(self.account, self.machine.device_id, "dashboard", {"type": "offer", "sdp": sdp})
        post_signal(self.account, session_id, "offer", {"type": "offer", "sdp": sdp})
        write_offer(self.account, self.machine.device_id, "controller", json.dumps({"type": "offer", "sdp": sdp}),
                    session_id=session_id)
        self.agent.wait_for("📞 Incoming session")
        # Two more discovery cycles that see the same offers again: a cycle has ended when the next one asks for the
        # controller's offers.
        cycles = self.relay.count("GET", "/rest/v1/webrtc_sessions")
        self.relay.wait_count(cycles + 3, "GET", "/rest/v1/webrtc_sessions")
        taken = [line for line in self.agent.drain() if "📞 Incoming session" in line and session_id in line]
        self.assertEqual(len(taken), 1, taken)

    def test_takeover_through_check_session_kicked(self):
        first = self.peer("controller")
        first_id = first.connect(["control"])
        first.wait_state("connected", timeout=20)
        self.agent.wait_for("✅ WebRTC CONNECTED!")
        # The desktop controller's takeover: the old request's status becomes "kicked"; only the discovery loop's
        # check sees that.
        taker = self.peer("controller")
        kicked_at = time.monotonic()
        taker.kick(first_id)
        kicked = self.agent.wait_for("🔴 Session was kicked - cleaning up for new connection", timeout=10)
        noticed = kicked.arrival - kicked_at
        print(f"check_session_kicked noticed after {noticed:.2f} s", file=sys.stderr)
        self.assertLess(noticed, 4.5)  # one 2-second cycle and its requests
        self.agent.wait_for("✅ Connection cleaned up - ready for new connections")

    @relayed
    def test_kick_listener_stops_after_its_first_kick(self):
        for round in range(2):
            # The first kick row reaches the listener (the discovery loop's check answers "not kicked" meanwhile, as
            # either loop may look first); afterwards only the check finds them, and the listener asks no more.
            if round == 0:
                self.relay.answer(*KICK_CHECK, {"kicked": False})
            else:
                self.relay.pass_on(*KICK_CHECK)
            peer = self.peer("dashboard")
            session_id = peer.connect(["control"])
            peer.wait_state("connected", timeout=20)
            self.agent.wait_for("✅ WebRTC CONNECTED!")
            self.peer("dashboard").kick(session_id)
            expected = "🔴 KICK SIGNAL RECEIVED" if round == 0 else "🔴 Session was kicked"
            line = self.agent.wait_for("🔴", timeout=10)
            self.assertIn(expected, line)
            self.agent.wait_for("✅ Connection cleaned up - ready for new connections")
            listened = self.relay.count("GET", "/rest/v1/session_signaling", session_id="eq." + session_id,
                                        msg_type="eq.kick")
            self.assertEqual(listened > 0, round == 0, listened)

    def test_dashboard_candidates_both_ways(self):
        peer = self.peer("dashboard")
        # Candidates that no stack can use arrive among the real ones; they are there before the offer, so the
        # agent's first look at the candidates, which may also be its last, finds them.
        session_id = peer.connect(["control"], early_ice=[
            {"candidate": "candidate:garbage"}, {"candidate": 5}, "not an object",
            {"candidate": "candidate:1 1 UDP 1 999.1.1.1 0 typ host", "sdpMid": "7"}])
        peer.wait_state("connected", timeout=20)
        # The state is reported by one thread, the candidate poller notices it on another.
        self.agent.wait_for_all(["✅ WebRTC CONNECTED!", "🛑 Stopped ICE candidate polling"])
        self.assertIn("⚠️  Failed to parse ICE payload", "\n".join(self.agent.lines))

        # The agent posts each candidate after logging it, some perhaps after the connection is up: wait until the
        # rows and the log agree (or the time is up).
        def candidates():
            rows = self.backend.rows("session_signaling", session_id="eq." + session_id, from_side="eq.agent",
                                     order="id.asc")
            kinds = [row["payload"]["candidate"].split(" typ ")[1].split()[0] for row in rows[1:]]
            gathered = [line.rsplit(": ", 1)[1] for line in self.agent.drain() if "📤 Generated ICE candidate" in line]
            return rows, kinds, gathered
        deadline = time.monotonic() + 10
        rows, kinds, gathered = candidates()
        while kinds != gathered and time.monotonic() < deadline:
            time.sleep(0.2)
            rows, kinds, gathered = candidates()
        self.assertEqual(rows[0]["msg_type"], "answer")
        ice = [row["payload"] for row in rows[1:]]
        self.assertTrue(ice)
        self.assertTrue(all(row["msg_type"] == "ice" for row in rows[1:]))
        for payload in ice:
            self.assertEqual((payload["sdpMid"], payload["sdpMLineIndex"]), ("0", 0), payload)
            self.assertTrue(payload["candidate"].startswith("candidate:"), payload)
        # Posted in the order they were gathered.
        self.assertEqual(kinds, gathered)
        # The dashboard's own candidates were added.
        self.assertGreaterEqual(sum("➕ Added ICE candidate" in line for line in self.agent.lines), 1)

    def test_offers_for_other_devices_never_hide_this_devices(self):
        # Another account's offers for its own device are newer than the owner's three, and more than ten.
        email, password, _ = self.backend.create_user("busy")
        busy = Account.sign_in(self.backend.url, self.backend.anon_key, email, password)
        busy_device = "device_busy_" + os.urandom(8).hex()
        busy.register_device(busy_device)
        waited = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)).isoformat()
        mine = []
        for _ in range(3):
            session_id = new_session(self.account, self.machine.device_id, "dashboard")
            self.account.call("POST", "/rest/v1/session_signaling", {
                "session_id": session_id, "from_side": "dashboard", "msg_type": "offer", "created_at": waited,
                "payload": {"type": "offer", "sdp": make_offer()}})
            mine.append(session_id)
        for _ in range(12):
            post_signal(busy, new_session(busy, busy_device, "dashboard"), "offer", {"type": "offer", "sdp": "v=0"})
        self.agent.wait_for_all([f"📞 Incoming session (web dashboard): {session_id}" for session_id in mine],
                                timeout=15)

    @relayed
    def test_the_access_token_is_renewed_before_it_expires(self):
        failed = self.agent.wait_for("⚠️  Token refresh failed: ", timeout=15)
        self.relay.pass_on("POST", "/auth/v1/token")
        renewed = self.agent.wait_for(f"✅ Token refreshed for: {self.credentials[0]}", timeout=20)
        print(f"renewal retried after {renewed.arrival - failed.arrival:.2f} s", file=sys.stderr)
        for path in self.credentials_files():
            with open(path, encoding="utf-8") as stored:
                self.assertGreater(json.load(stored)["expires_at"], time.time() + 600)
        # Sessions go on with the new token.
        peer = self.peer("dashboard")
        peer.connect(["control"])
        peer.wait_state("connected", timeout=20)
        self.assertEqual(peer.ping("control", ts=5)["ts"], 5)

    def test_chromium_dashboard(self):
        import chromium
        folder = tempfile.mkdtemp(prefix="dravonik-chromium-")
        with chromium.DashboardPage(folder) as page:
            session_id = page.call("dashboard.connect", {
                "url": self.account.url, "anonKey": self.account.anon_key, "token": self.account.access_token,
                "deviceId": self.machine.device_id, "labels": ["video", "control", "file", "extra"]})
            page.call("dashboard.waitState", "connected", 20000)
            self.agent.wait_for("✅ WebRTC CONNECTED!")
            self.assertEqual(page.call("dashboard.ping", "control", 42.5), {"t": "pong", "ts": 42.5})
            self.assertEqual(page.call("dashboard.ping", "extra", 9)["ts"], 9)
            page.call("dashboard.close")
        self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=10)
        self.assertEqual(self.session_status(session_id), "ended")


if __name__ == "__main__":
    harness.main()
