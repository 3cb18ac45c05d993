#!/usr/bin/python3
"""Test double of the agent's session handling, built on aiortc, for testing the test controllers themselves.

It polls the backend with the owner's access token the way the agent does (newest unanswered `webrtc_sessions` row
of its device; the newest open dashboard offers of its device from `dashboard_offers`, each checked against its
`remote_sessions` row), answers before gathering (the answer carries no candidates), posts its candidates as "agent"
"ice" rows after a dashboard answer and reads the dashboard's "ice" rows until connected, marks sessions "ended" on
clean-up (in `webrtc_sessions` or `remote_sessions`), and notices a takeover through "kick" rows and
`check_session_kicked`. On the channels it
answers {"t":"ping"} with {"t":"pong","ts":...} (control channel: on the control channel, else on the default one;
default channel: on the default one only) and sends binary frames on "video" (else the default channel).

It is not the agent: it only has to behave like it on the wire. Log lines go to stdout.
"""
import argparse
import asyncio
import json
import os
import struct
import sys
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from controller import Account, decode_message, parse_candidate, split_candidates  # noqa: E402

FRAME_SIZES = (1200, 1200, 1200, 1200, 60005)


def log(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


class FakeAgent:
    def __init__(self, url, anon_key, token, device_id, interval=0.5, frame_interval=0.1):
        self.backend = Account(url, anon_key, token)     # the agent's requests carry the owner's access token
        self.device_id = device_id
        self.interval = interval
        self.frame_interval = frame_interval
        self.pc = None
        self.session_id = ""
        self.role = None
        self.channels = {}
        self.default_channel = None
        self.taken = set()
        self.kick_listener_done = False

    async def rest(self, method, path, body=None, query=None, prefer="return=minimal"):
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(
            None, lambda: self.backend.request(method, path, body, query, prefer if body is not None else None))

    # -- discovery

    async def run(self):
        log(f"🔄 Session polling started for {self.device_id}")
        while True:
            await asyncio.sleep(self.interval)
            try:
                await self.cycle()
            except Exception as error:  # noqa: BLE001 - a stand-in keeps going like the agent does
                log(f"⚠️  cycle failed: {error!r}")

    async def cycle(self):
        if self.session_id and self.pc is not None and await self.kicked():
            log("🔴 Session was kicked - cleaning up for new connection")
            await self.cleanup("Kicked by new controller")
            return
        if self.pc is not None and self.pc.connectionState == "connected":
            return
        status, rows = await self.rest("GET", "/rest/v1/webrtc_sessions", query=[
            ("device_id", "eq." + self.device_id), ("offer", "not.is.null"), ("answer", "is.null"), ("select", "*"),
            ("order", "created_at.desc"), ("limit", "1")])
        for row in rows if status == 200 else []:
            if row["session_id"] not in self.taken:
                self.taken.add(row["session_id"])
                log(f"📞 Incoming session (controller): {row['session_id']}")
                asyncio.ensure_future(self.handle_controller(row["session_id"], row.get("offer")))
        status, rows = await self.rest("POST", "/rest/v1/rpc/dashboard_offers", {"p_device_id": self.device_id},
                                       prefer=None)
        for row in rows if status == 200 else []:
            if not await self.session_is_mine(row["session_id"]):
                continue
            payload = row["payload"]
            if not isinstance(payload, dict) or any(k in payload and not isinstance(payload[k], str)
                                                    for k in ("type", "sdp")):
                log(f"⚠️  Failed to parse offer payload: {payload!r}")
                continue
            if row["session_id"] not in self.taken:
                self.taken.add(row["session_id"])
                log(f"📞 Incoming session (web dashboard): {row['session_id']}")
                asyncio.ensure_future(self.handle_dashboard(row["session_id"], payload.get("sdp", "")))

    async def session_is_mine(self, session_id):
        _, rows = await self.rest("GET", "/rest/v1/remote_sessions", query=[
            ("id", "eq." + session_id), ("device_id", "eq." + self.device_id), ("select", "id,pin,status"),
            ("limit", "1")])
        return isinstance(rows, list) and rows and rows[0].get("status") not in ("connected", "ended")

    async def kicked(self):
        if not self.kick_listener_done:
            _, rows = await self.rest("GET", "/rest/v1/session_signaling", query=[
                ("session_id", "eq." + self.session_id), ("msg_type", "eq.kick"), ("select", "*"), ("limit", "1")])
            if isinstance(rows, list) and rows:
                log("🔴 KICK SIGNAL RECEIVED - another controller took over")
                log("   Kick payload: " + json.dumps(rows[0]["payload"]))
                self.kick_listener_done = True
                return True
        _, answer = await self.rest("POST", "/rest/v1/rpc/check_session_kicked", {"p_session_id": self.session_id},
                                    prefer=None)
        return isinstance(answer, dict) and answer.get("kicked") is True

    # -- offers

    async def new_connection(self, session_id, role, reason):
        if self.pc is not None:
            await self.cleanup(reason)
            await asyncio.sleep(0.1)
        self.session_id = session_id
        self.role = role
        self.channels = {}
        self.default_channel = None
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pc = pc

        @pc.on("connectionstatechange")
        async def on_state():
            log(f"🔄 Connection state changed: {pc.connectionState}")
            if pc.connectionState == "connected":
                log("✅ WebRTC CONNECTED!")
                asyncio.ensure_future(self.send_frames(pc))
            elif pc.connectionState in ("failed", "closed") and pc is self.pc:
                await self.cleanup(pc.connectionState.capitalize())

        @pc.on("datachannel")
        def on_channel(channel):
            self.add_channel(pc, channel)
        return pc

    async def answer(self, pc, sdp):
        # aiortc would take both of these; the agent's WebRTC stack refuses them.
        if not sdp.strip():
            raise ValueError("empty SDP")
        ufrags = {line for line in sdp.splitlines() if line.startswith("a=ice-ufrag:")}
        if len(ufrags) > 1:
            raise ValueError(f"different ice-ufrag values in bundle: {sorted(ufrags)}")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        # The agent answers before it gathers: its answer carries no candidates.
        return split_candidates(pc.localDescription.sdp)

    async def handle_controller(self, session_id, offer_text):
        pc = await self.new_connection(session_id, "controller", "Preparing for new session")
        if not offer_text:
            log("❌ No offer found in session")
            return
        try:
            offer = json.loads(offer_text)
            if not isinstance(offer, dict) or str(offer.get("type", "offer")).lower() not in (
                    "offer", "pranswer", "answer", "rollback") or not isinstance(offer.get("sdp", ""), str):
                raise ValueError(f"not a session description: {offer_text[:60]!r}")
        except ValueError as error:
            log(f"❌ Failed to parse offer JSON: {error}")
            return
        try:
            answer_sdp, _ = await self.answer(pc, offer.get("sdp", ""))
        except Exception as error:  # noqa: BLE001
            log(f"Failed to set remote description: {error!r}")
            return
        status, body = await self.rest("PATCH", "/rest/v1/webrtc_sessions",
                                       {"answer": json.dumps({"type": "answer", "sdp": answer_sdp}),
                                        "status": "answered"}, query=[("session_id", "eq." + session_id)])
        log("📤 Sent answer to controller" if status < 400 else f"❌ Failed to send answer: HTTP {status} - {body}")

    async def handle_dashboard(self, session_id, sdp):
        if session_id == self.session_id:
            log(f"⏭️  Already handling session {session_id}, skipping duplicate")
            return
        pc = await self.new_connection(session_id, "dashboard", "New connection from dashboard")
        if not sdp:
            log("❌ No offer found in web session")
            return
        try:
            answer_sdp, candidates = await self.answer(pc, sdp)
        except Exception as error:  # noqa: BLE001
            log(f"Failed to set remote description: {error!r}")
            return
        status, body = await self.rest("POST", "/rest/v1/session_signaling", {
            "from_side": "agent", "msg_type": "answer", "payload": {"sdp": answer_sdp, "type": "answer"},
            "session_id": session_id})
        if status >= 400:
            log(f"❌ Failed to send answer to signaling: HTTP {status} - {body}")
        else:
            log("📤 Sent answer to web dashboard")
            for candidate in candidates:
                await self.rest("POST", "/rest/v1/session_signaling", {
                    "from_side": "agent", "msg_type": "ice", "session_id": session_id,
                    "payload": {"candidate": candidate["candidate"], "sdpMLineIndex": 0, "sdpMid": "0"}})
            log(f"📤 Sent {len(candidates)} ICE candidates")
        await self.listen_for_ice(pc, session_id)

    async def listen_for_ice(self, pc, session_id):
        seen = set()
        while pc is self.pc and pc.connectionState not in ("connected", "failed", "closed"):
            await asyncio.sleep(0.5)
            _, rows = await self.rest("GET", "/rest/v1/session_signaling", query=[
                ("session_id", "eq." + session_id), ("from_side", "eq.dashboard"), ("select", "*"),
                ("order", "created_at.asc"), ("limit", "50")])
            for row in rows if isinstance(rows, list) else []:
                if row["id"] in seen:
                    continue
                seen.add(row["id"])
                if row["msg_type"] != "ice":
                    continue
                candidate = parse_candidate(row["payload"])
                if candidate is None:
                    log("📥 End-of-candidates marker ignored")
                    continue
                await pc.addIceCandidate(candidate)
                log("📥 Received ICE candidate from dashboard")

    async def cleanup(self, reason):
        log(f"🧹 Cleaning up connection: {reason}")
        pc, session_id = self.pc, self.session_id
        self.pc, self.session_id = None, ""
        if session_id:
            table, key = ("webrtc_sessions", "session_id") if self.role == "controller" else ("remote_sessions", "id")
            status, rows = await self.rest("PATCH", "/rest/v1/" + table, {"status": "ended"},
                                           query=[(key, "eq." + session_id), ("select", key)],
                                           prefer="return=representation")
            if status < 400 and rows:
                log(f"✅ Session {session_id} marked as ended")
            else:
                log(f"Failed to update session status: HTTP {status} {rows}")
        if pc is not None:
            await pc.close()

    # -- channels

    def add_channel(self, pc, channel):
        label = channel.label
        log(f"📡 Data channel opened: {label}")
        self.channels[label] = channel
        if label not in ("video", "control", "file"):
            self.default_channel = channel
        elif label == "control" and self.default_channel is None:
            self.default_channel = channel

        @channel.on("close")
        async def on_close():
            # A controller that closes gracefully resets its streams and then aborts the SCTP association; the
            # connection itself stays up. The abort may come after the resets, when no channel is left to report
            # it, so the association is watched until it ends or the connection is replaced.
            while pc is self.pc and pc.sctp is not None:
                if pc.sctp.state == "closed":
                    await self.cleanup("Closed")
                    return
                await asyncio.sleep(0.1)

        @channel.on("message")
        def on_message(message):
            kind, value = decode_message(message)
            if kind != "json" or value.get("t") != "ping":
                return
            ts = value.get("ts")
            pong = json.dumps({"t": "pong", "ts": ts if isinstance(ts, (int, float)) and not isinstance(ts, bool)
                               else 0})
            if label == "control":
                targets = [self.channels.get("control"), self.default_channel]
            elif channel is self.default_channel:
                targets = [self.default_channel]
            else:
                return
            for target in targets:
                if target is not None and target.readyState == "open":
                    target.send(pong)
                    return

    async def send_frames(self, pc):
        number = 0
        while pc is self.pc and pc.connectionState == "connected":
            channel = self.channels.get("video")
            if channel is None or channel.readyState != "open":
                channel = self.default_channel
            if channel is not None and channel.readyState == "open" and channel.bufferedAmount < 1 << 20:
                size = FRAME_SIZES[number % len(FRAME_SIZES)]
                channel.send(b"FRAM" + struct.pack(">I", number) + bytes(size - 8))
                number += 1
            await asyncio.sleep(self.frame_interval)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--backend-env", default=os.environ.get("DRAVONIK_TEST_BACKEND"))
    parser.add_argument("--device-id", required=True)
    parser.add_argument("--token", required=True, help="the device owner's access token")
    parser.add_argument("--interval", type=float, default=0.5, help="discovery period in seconds")
    args = parser.parse_args(argv)
    settings = {}
    with open(args.backend_env, encoding="utf-8") as lines:
        for line in lines:
            key, _, value = line.strip().partition("=")
            settings[key] = value
    agent = FakeAgent(settings["SUPABASE_URL"], settings["SUPABASE_ANON_KEY"], args.token, args.device_id,
                      args.interval)
    try:
        asyncio.run(agent.run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
