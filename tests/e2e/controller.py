#!/usr/bin/python3
"""A test controller that reaches the agent through the backend, in either of the two roles the agent serves.

Role "controller" (the desktop controller application): one `webrtc_sessions` row carries the offer as a JSON text
{"type":"offer","sdp":...}; the answer is read back from the same row. No candidates travel through the backend, so
the offer carries all of ours and the agent's are learnt from its connectivity checks.

Role "dashboard" (the web dashboard): a `remote_sessions` row ties the session to the device; the offer and our
candidates go in as "dashboard" rows of `session_signaling` ("offer", "ice"), and the agent's "answer" and "ice" rows
are read back from it.

Both sign in as the device's owner and send the owner's access token as bearer, as the real controller apps do. The
peer is aiortc (Debian's python3-aiortc) on a private event-loop thread, so every method here blocks and can be used
from plain unittest code. ICE has no STUN or TURN servers and gathers on loopback, and on other addresses only
inside a network namespace with no way out (isolation.py).

Run as a program it connects once and reports what happens as JSON lines on stdout (see `main`), so that a test can
run a controller as its own process and kill it.
"""
import argparse
import asyncio
import itertools
import json
import os
import queue
import signal
import sys
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request
import uuid

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.jitterbuffer import JitterBuffer
from aiortc.mediastreams import MediaStreamError
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isolation  # noqa: E402

ROLES = ("controller", "dashboard")
DEFAULT_LABELS = ("video", "control", "file")

# Delivery settings per label, as the controller apps open them: frames may be lost, input and files may not.
CHANNEL_OPTIONS = {
    "video": {"ordered": False, "maxRetransmits": 0},
}


_all_host_addresses = aioice.ice.get_host_addresses


def _host_addresses(use_ipv4=True, use_ipv6=True):
    """Host addresses for ICE. aioice leaves loopback out; here loopback is always in, and the other addresses only
    inside a network namespace with no way out, so that no check can leave the machine."""
    addresses = []
    if use_ipv4:
        addresses.append("127.0.0.1")
    if use_ipv6 and _has_ipv6_loopback():
        addresses.append("::1")
    if isolation.network_is_closed():
        addresses += _all_host_addresses(use_ipv4, use_ipv6)
    return addresses


def _has_ipv6_loopback():
    try:
        with open("/proc/net/if_inet6", encoding="ascii") as table:
            return any(line.split()[0] == "0" * 31 + "1" for line in table if line.strip())
    except OSError:
        return False


aioice.ice.get_host_addresses = _host_addresses


# ---------------------------------------------------------------------------------------------------------------
# Backend access as a signed-in user

class BackendError(AssertionError):
    pass


class Account:
    """A signed-in user of the backend: the anon key as apikey, the user's access token as bearer."""

    def __init__(self, url, anon_key, access_token, user_id=None):
        self.url = url.rstrip("/")
        self.anon_key = anon_key
        self.access_token = access_token
        self.user_id = user_id

    @classmethod
    def sign_in(cls, url, anon_key, email, password):
        account = cls(url, anon_key, anon_key)
        status, answer = account.request("POST", "/auth/v1/token", {"email": email, "password": password},
                                         query=[("grant_type", "password")])
        if status != 200:
            raise BackendError(f"sign-in of {email} failed: HTTP {status}: {answer}")
        return cls(url, anon_key, answer["access_token"], answer["user"]["id"])

    def request(self, method, path, body=None, query=None, prefer=None, timeout=10):
        """Sends one request; returns (status, decoded body or None)."""
        url = self.url + path + ("?" + urllib.parse.urlencode(query) if query else "")
        headers = {"apikey": self.anon_key, "Authorization": "Bearer " + self.access_token}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if prefer:
            headers["Prefer"] = prefer
        request = urllib.request.Request(url, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                status, text = response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read().decode()
        try:
            return status, json.loads(text) if text else None
        except ValueError:
            return status, text

    def call(self, method, path, body=None, query=None, prefer="return=minimal", expect=(200, 201, 204)):
        """Like `request`, but a status outside `expect` raises BackendError."""
        status, answer = self.request(method, path, body, query, prefer)
        if status not in expect:
            raise BackendError(f"{method} {path} failed: HTTP {status}: {answer}")
        return answer

    def register_device(self, device_id, name="test device"):
        """Creates the device row owned by this account (what the agent's registration does)."""
        self.call("POST", "/rest/v1/remote_devices",
                  {"device_id": device_id, "device_name": name, "platform": "windows", "arch": "amd64",
                   "owner_id": self.user_id, "is_online": True},
                  query=[("on_conflict", "device_id")], prefer="return=minimal,resolution=merge-duplicates")


def new_session(account, device_id, role, session_id=None):
    """Creates the session's own row (dashboard: `remote_sessions`); returns the session ID."""
    session_id = session_id or str(uuid.uuid4())
    if role == "dashboard":
        account.call("POST", "/rest/v1/remote_sessions",
                     {"id": session_id, "device_id": device_id, "status": "pending", "pin": "123456"})
    return session_id


def write_offer(account, device_id, role, offer, session_id=None):
    """Writes an offer exactly as given and returns the session ID.

    Controller role: `offer` is stored as the text of `webrtc_sessions.offer` (normally a JSON text).
    Dashboard role: `offer` is the payload of the "offer" row (normally an object {"type","sdp"}).
    """
    if role == "controller":
        session_id = session_id or str(uuid.uuid4())
        account.call("POST", "/rest/v1/webrtc_sessions",
                     {"session_id": session_id, "device_id": device_id, "offer": offer, "status": "pending"})
        return session_id
    session_id = new_session(account, device_id, role, session_id)
    post_signal(account, session_id, "offer", offer)
    return session_id


def make_offer(labels=("control",), video=True):
    """A valid offer SDP without candidates from a peer that is gone at once: whoever answers it never connects."""
    async def offer():
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        if video:
            pc.addTransceiver("video", direction="recvonly")
        for label in labels:
            pc.createDataChannel(label)
        await pc.setLocalDescription(await pc.createOffer())
        sdp = pc.localDescription.sdp
        await pc.close()
        return split_candidates(bundle_offer(sdp))[0]
    return asyncio.run(offer())


def post_signal(account, session_id, msg_type, payload):
    """Writes one "dashboard" row of `session_signaling`."""
    account.call("POST", "/rest/v1/session_signaling",
                 {"session_id": session_id, "from_side": "dashboard", "msg_type": msg_type, "payload": payload})


# Offers that the agent must refuse without harm, per role and kind.
_SOME_SDP = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
GARBAGE_OFFERS = {
    "controller": {
        "not-json": "this is not JSON {",
        "wrong-type": json.dumps({"type": "banana", "sdp": _SOME_SDP}),
        "empty-sdp": json.dumps({"type": "offer", "sdp": ""}),
        "bad-sdp": json.dumps({"type": "offer", "sdp": "v=0\r\nthis is no session description\r\n"}),
    },
    "dashboard": {
        "not-json": "this is not an object",
        "wrong-type": {"type": 5, "sdp": _SOME_SDP},
        "empty-sdp": {"type": "offer", "sdp": ""},
        "bad-sdp": {"type": "offer", "sdp": "v=0\r\nthis is no session description\r\n"},
    },
}


def write_garbage_offer(account, device_id, role, kind):
    """Writes one of GARBAGE_OFFERS[role] ("not-json", "wrong-type", "empty-sdp", "bad-sdp"); returns the session
    ID."""
    return write_offer(account, device_id, role, GARBAGE_OFFERS[role][kind])


def send_kick(account, session_id, payload=None):
    """The dashboard's takeover: a "kick" row for the old session."""
    post_signal(account, session_id, "kick", payload if payload is not None else {"reason": "taken over"})


def mark_kicked(account, role, session_id):
    """The status form of a takeover: the old session's row gets the status "kicked"."""
    if role == "controller":
        account.call("PATCH", "/rest/v1/webrtc_sessions", {"status": "kicked"},
                     query=[("session_id", "eq." + session_id)])
    else:
        account.call("PATCH", "/rest/v1/remote_sessions", {"status": "kicked"}, query=[("id", "eq." + session_id)])


# ---------------------------------------------------------------------------------------------------------------
# SDP helpers

def _sections(sdp):
    """Splits an SDP text into its session part and its media sections (lists of lines, without line ends)."""
    sections = [[]]
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if not line:
            continue
        if line.startswith("m="):
            sections.append([])
        sections[-1].append(line)
    return sections


def _join(sections):
    return "".join(line + "\r\n" for section in sections for line in section)


def _attribute(section, name):
    prefix = "a=" + name + ":"
    return next((line[len(prefix):] for line in section if line.startswith(prefix)), None)


def bundle_offer(sdp):
    """Makes an aiortc offer acceptable to a bundling answerer.

    aiortc gathers per m-line and gives each its own ICE credentials; a max-bundle answerer refuses credentials
    that differ inside the bundle. Every m-line takes the first one's credentials, and the later m-lines lose
    their candidates (they belong to transports that bundling drops).
    """
    sections = _sections(sdp)
    if len(sections) < 2:
        return sdp
    first = sections[1]
    ufrag, pwd = _attribute(first, "ice-ufrag"), _attribute(first, "ice-pwd")
    for section in sections[2:]:
        kept = []
        for line in section:
            if line.startswith("a=ice-ufrag:"):
                line = "a=ice-ufrag:" + ufrag
            elif line.startswith("a=ice-pwd:"):
                line = "a=ice-pwd:" + pwd
            elif line.startswith("a=candidate:") or line == "a=end-of-candidates":
                continue
            kept.append(line)
        section[:] = kept
    return _join(sections)


def split_candidates(sdp):
    """Takes the candidates out of an SDP text.

    Returns the SDP without candidate lines and the first m-line's candidates as the JSON form that travels in
    "ice" rows: {"candidate": "candidate:...", "sdpMid", "sdpMLineIndex", "usernameFragment"}.
    """
    sections = _sections(sdp)
    candidates = []
    for index, section in enumerate(sections[1:]):
        mid, ufrag = _attribute(section, "mid"), _attribute(section, "ice-ufrag")
        kept = []
        for line in section:
            if line.startswith("a=candidate:"):
                if index == 0:
                    candidates.append({"candidate": line[2:], "sdpMid": mid, "sdpMLineIndex": index,
                                       "usernameFragment": ufrag})
                continue
            if line == "a=end-of-candidates":
                continue
            kept.append(line)
        section[:] = kept
    return _join(sections), candidates


def parse_candidate(payload):
    """An RTCIceCandidate from the JSON form of an "ice" row; None for an end-of-candidates marker."""
    text = payload.get("candidate") or ""
    if not text:
        return None
    candidate = candidate_from_sdp(text[len("candidate:"):] if text.startswith("candidate:") else text)
    candidate.sdpMid = payload.get("sdpMid")
    candidate.sdpMLineIndex = payload.get("sdpMLineIndex")
    if candidate.sdpMid is None and candidate.sdpMLineIndex is None:
        candidate.sdpMLineIndex = 0
    return candidate


def decode_message(message):
    """A channel message as (kind, value): ("json", object) for a JSON object in text or binary, ("text", str) for
    other text and ("binary", bytes) for other binary data (frames)."""
    if isinstance(message, str):
        try:
            value = json.loads(message)
        except ValueError:
            return "text", message
        return ("json", value) if isinstance(value, dict) else ("text", message)
    if message[:1] == b"{":
        try:
            value = json.loads(message.decode("utf-8"))
            if isinstance(value, dict):
                return "json", value
        except ValueError:
            pass
    return "binary", bytes(message)


# ---------------------------------------------------------------------------------------------------------------
# The peer

class Frame:
    """One screen frame as the controller reassembled it: "plain" (a JPEG) or "full" (marker 01 00 00 00, then a
    JPEG); `chunks` is 0 for a frame that came as one message."""

    def __init__(self, arrival, kind, jpeg, frame_id=None, chunks=0):
        self.arrival, self.kind, self.jpeg, self.frame_id, self.chunks = arrival, kind, jpeg, frame_id, chunks

    def pixels(self):
        """The decoded picture as a numpy array of height x width x 3 (R, G, B)."""
        import av
        import av.logging
        av.logging.set_level(av.logging.ERROR)  # full-range JPEG colours are no concern here
        codec = av.CodecContext.create("mjpeg", "r")
        (picture,) = codec.decode(av.Packet(self.jpeg))
        return picture.to_ndarray(format="rgb24")


class FrameAssembler:
    """Puts the frame messages of a channel back together: FE chunks (frame id, index, count) or whole payloads."""

    def __init__(self):
        self.frames = []
        self.errors = []
        self._parts = {}

    def add(self, message, arrival):
        if message[:1] == b"\xfe":
            if len(message) < 5:
                self.errors.append("short chunk")
                return
            frame_id, index, count = (message[1] << 8) | message[2], message[3], message[4]
            parts = self._parts.setdefault(frame_id, {})
            parts[index] = message[5:]
            if len(parts) == count:
                del self._parts[frame_id]
                self._finish(b"".join(parts[i] for i in range(count)), arrival, frame_id, count)
            return
        self._finish(message, arrival)

    def _finish(self, payload, arrival, frame_id=None, chunks=0):
        if payload[:4] == b"\x01\x00\x00\x00":
            self.frames.append(Frame(arrival, "full", payload[4:], frame_id, chunks))
        elif payload[:2] == b"\xff\xd8":
            self.frames.append(Frame(arrival, "plain", payload, frame_id, chunks))
        else:
            self.errors.append(f"unknown payload {payload[:4].hex()}")


def nal_types(access_unit):
    """The NAL unit types of an Annex-B access unit, in order (5 IDR slice, 1 other slice, 7 SPS, 8 PPS...)."""
    return [unit[0] & 0x1F for unit in access_unit.split(b"\x00\x00\x00\x01") if unit]


class AccessUnit:
    """One H.264 access unit as the controller's receiver put it together, before decoding."""

    def __init__(self, arrival, data):
        self.arrival, self.size, self.nal_types = arrival, len(data), nal_types(data)

    @property
    def key(self):
        return 5 in self.nal_types


class Picture:
    """One decoded picture of the video track; `probe` is what the peer's probe made of it on arrival."""

    def __init__(self, arrival, frame, probe=None):
        self.arrival, self.frame, self.probe = arrival, frame, probe

    def pixels(self):
        """The picture as a numpy array of height x width x 3 (R, G, B)."""
        return self.frame.to_ndarray(format="rgb24")


class _Inbox:
    def __init__(self):
        self.assembler = FrameAssembler()
        self.stats = []         # (arrival, message) of every statistics message, in order
        self.json = []          # decoded JSON objects not yet taken by a waiter
        self.text = []          # text messages that are not JSON objects
        self.binary = []        # binary messages not yet taken (the newest `keep_binary`)
        self.binary_count = 0
        self.binary_bytes = 0


class Peer:
    """One connection to the agent through the backend, as the desktop controller or the web dashboard.

    Typical use:
        peer = Peer(account, device_id, "dashboard")
        peer.connect()                      # writes the offer; the answer is applied in the background
        peer.wait_state("connected")
        pong = peer.ping("control")
        frame = peer.recv_binary("video")
        peer.close()
    """

    def __init__(self, account, device_id, role="controller", *, video=True, poll_interval=0.2, keep_binary=256,
                 keep_pictures=8, probe=None, on_event=None):
        if role not in ROLES:
            raise ValueError(f"unknown role {role!r}")
        self.account = account
        self.device_id = device_id
        self.role = role
        self.video = video
        self.poll_interval = poll_interval
        self.keep_binary = keep_binary
        self.keep_pictures = keep_pictures
        self.probe = probe              # called with each decoded av.VideoFrame as it arrives
        self.probes = []                # (arrival, probe result) of every decoded picture, with a probe
        self.on_event = on_event or (lambda event: None)
        self.session_id = None
        self.answer_sdp = None
        self.offer_sdp = None           # the offer as written (controller: with candidates; dashboard: without)
        self.candidates = []            # dashboard: our candidates in the order they were posted
        self.remote_candidates = []     # dashboard: the agent's "ice" payloads in the order they were added
        self.state_history = []
        self.video_frames = 0
        self.access_units = []          # every H.264 access unit received (AccessUnit), in order
        self.pictures = []              # the newest `keep_pictures` decoded pictures (Picture)
        self._video_receiver = None
        self.error = None
        self._channels = {}
        self._inboxes = {}
        self._cond = threading.Condition()
        self._closed = False
        self._ping_numbers = itertools.count(1)
        self._tasks = []
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name=f"peer-{role}", daemon=True)
        self._thread.start()
        self._pc = self._run(self._create())

    # -- plumbing

    def _run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def _emit(self, event, **fields):
        self.on_event(dict(event=event, **fields))

    def _notify(self):
        with self._cond:
            self._cond.notify_all()

    async def _rest(self, *args, **kwargs):
        return await self._loop.run_in_executor(None, lambda: self.account.call(*args, **kwargs))

    async def _create(self):
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @pc.on("connectionstatechange")
        def on_state():
            with self._cond:
                self.state_history.append(pc.connectionState)
                self._cond.notify_all()
            self._emit("state", state=pc.connectionState)

        @pc.on("track")
        def on_track(track):
            if track.kind == "video":
                self._tasks.append(asyncio.ensure_future(self._consume_video(track)))

        if self.video:
            self._video_receiver = pc.addTransceiver("video", direction="recvonly").receiver
            self._watch_access_units(self._video_receiver)
        return pc

    def _watch_access_units(self, receiver):
        """Notes every access unit that the receiver hands to its decoder (aiortc has no public hook for them).

        The receiver also gets room for frames of up to 1024 packets: aiortc's 128 cut the larger frames of a full
        screen (a key frame of 1920 x 1080 takes a few hundred), which a browser takes whole."""
        receiver._RTCRtpReceiver__jitter_buffer = JitterBuffer(capacity=1024, is_video=True)
        decoder_queue = receiver._RTCRtpReceiver__decoder_queue
        put = decoder_queue.put

        def watched(task, *args, **kwargs):
            if task is not None:
                unit = AccessUnit(time.monotonic(), task[1].data)
                with self._cond:
                    self.access_units.append(unit)
                    self._cond.notify_all()
            return put(task, *args, **kwargs)
        decoder_queue.put = watched

    async def _consume_video(self, track):
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            arrival = time.monotonic()
            probed = self.probe(frame) if self.probe else None
            with self._cond:
                self.video_frames += 1
                if self.probe:
                    self.probes.append((arrival, probed))
                self.pictures.append(Picture(arrival, frame, probed))
                del self.pictures[:-self.keep_pictures]
                self._cond.notify_all()

    def _add_channel(self, label, options):
        options = dict(CHANNEL_OPTIONS.get(label, {}), **(options or {}))
        channel = self._pc.createDataChannel(label, **options)
        self._channels[label] = channel
        self._inboxes[label] = _Inbox()

        @channel.on("open")
        def on_open():
            self._notify()
            self._emit("channel-open", label=label)

        @channel.on("close")
        def on_close():
            self._notify()
            self._emit("channel-closed", label=label)

        @channel.on("message")
        def on_message(message):
            kind, value = decode_message(message)
            inbox = self._inboxes[label]
            frame = None
            with self._cond:
                if kind == "json":
                    inbox.json.append(value)
                    if value.get("type") == "stats":
                        inbox.stats.append((time.monotonic(), value))
                elif kind == "text":
                    inbox.text.append(value)
                else:
                    inbox.binary_count += 1
                    inbox.binary_bytes += len(value)
                    inbox.binary.append(value)
                    del inbox.binary[:-self.keep_binary]
                    frames = len(inbox.assembler.frames)
                    inbox.assembler.add(value, time.monotonic())
                    frame = inbox.assembler.frames[-1] if len(inbox.assembler.frames) > frames else None
                self._cond.notify_all()
            if kind == "json":
                self._emit("message", label=label, message=value)
            elif frame is not None:
                self._emit("frame", label=label, kind=frame.kind, bytes=len(frame.jpeg))
        return channel

    # -- connecting

    def connect(self, labels=DEFAULT_LABELS, *, channel_options=None, hold_candidates=0, end_marker=False,
                session_id=None, early_ice=()):
        """Opens the channels `labels`, writes the offer and returns the session ID at once; the answer (and in the
        dashboard role the candidate exchange) follows in the background: see wait_answer / wait_state.

        channel_options: {label: {"ordered": bool, "maxRetransmits": n, ...}} overriding the defaults.
        Dashboard role only: hold_candidates keeps the last n of our candidates (-1: all) back until the answer has
        arrived; end_marker posts an "ice" row with an empty candidate after the last one; early_ice are "ice" payloads
        posted before the offer (so the agent's first look at the candidates finds them).
        """
        if self.session_id:
            raise RuntimeError("connect() may be called once per Peer")
        self.session_id = session_id or str(uuid.uuid4())
        self._run(self._offer(labels, channel_options or {}))
        task = self._run(self._start_signalling(hold_candidates, end_marker, list(early_ice)))
        self._tasks.append(task)
        return self.session_id

    async def _offer(self, labels, channel_options):
        for label in labels:
            self._add_channel(label, channel_options.get(label))
        await self._pc.setLocalDescription(await self._pc.createOffer())

    async def _start_signalling(self, hold, end_marker, early_ice):
        return asyncio.ensure_future(self._signal(hold, end_marker, early_ice))

    async def _signal(self, hold, end_marker, early_ice):
        try:
            if self.role == "controller":
                await self._signal_controller()
            else:
                await self._signal_dashboard(hold, end_marker, early_ice)
        except asyncio.CancelledError:
            raise
        except Exception as error:  # noqa: BLE001 - reported to the waiting test
            with self._cond:
                self.error = error
                self._cond.notify_all()
            self._emit("error", error=str(error), where=traceback.format_exc(limit=-3))

    async def _signal_controller(self):
        self.offer_sdp = bundle_offer(self._pc.localDescription.sdp)
        offer = json.dumps({"type": "offer", "sdp": self.offer_sdp})
        await self._rest("POST", "/rest/v1/webrtc_sessions",
                         {"session_id": self.session_id, "device_id": self.device_id, "offer": offer,
                          "status": "pending"})
        self._emit("offer", session_id=self.session_id, role=self.role)
        query = [("session_id", "eq." + self.session_id), ("select", "answer,status")]
        while True:
            rows = await self._rest("GET", "/rest/v1/webrtc_sessions", query=query, prefer=None)
            if rows and rows[0].get("answer"):
                break
            await asyncio.sleep(self.poll_interval)
        answer = json.loads(rows[0]["answer"])
        await self._apply_answer(answer["sdp"])

    async def _apply_answer(self, sdp):
        await self._pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        with self._cond:
            self.answer_sdp = sdp
            self._cond.notify_all()
        self._emit("answer", session_id=self.session_id)

    async def _post_candidate(self, payload):
        await self._rest("POST", "/rest/v1/session_signaling",
                         {"session_id": self.session_id, "from_side": "dashboard", "msg_type": "ice",
                          "payload": payload})
        self.candidates.append(payload)

    async def _signal_dashboard(self, hold, end_marker, early_ice):
        self.offer_sdp, candidates = split_candidates(bundle_offer(self._pc.localDescription.sdp))
        await self._rest("POST", "/rest/v1/remote_sessions",
                         {"id": self.session_id, "device_id": self.device_id, "status": "pending", "pin": "123456"})
        for payload in early_ice:
            await self._rest("POST", "/rest/v1/session_signaling",
                             {"session_id": self.session_id, "from_side": "dashboard", "msg_type": "ice",
                              "payload": payload})
        await self._rest("POST", "/rest/v1/session_signaling",
                         {"session_id": self.session_id, "from_side": "dashboard", "msg_type": "offer",
                          "payload": {"type": "offer", "sdp": self.offer_sdp}})
        self._emit("offer", session_id=self.session_id, role=self.role)
        held = len(candidates) if hold < 0 else min(hold, len(candidates))
        early, late = candidates[:len(candidates) - held], candidates[len(candidates) - held:]
        for payload in early:
            await self._post_candidate(payload)
        if end_marker and not late:
            await self._post_candidate({"candidate": "", "sdpMid": early[0]["sdpMid"] if early else "0",
                                        "sdpMLineIndex": 0})
        seen = set()
        query = [("session_id", "eq." + self.session_id), ("from_side", "eq.agent"), ("select", "*"),
                 ("order", "id.asc")]
        waiting = []
        while self._pc.connectionState not in ("connected", "failed", "closed"):
            rows = await self._rest("GET", "/rest/v1/session_signaling", query=query, prefer=None)
            for row in rows:
                if row["id"] in seen:
                    continue
                seen.add(row["id"])
                if row["msg_type"] == "answer" and self.answer_sdp is None:
                    await self._apply_answer(row["payload"]["sdp"])
                    for payload in late:
                        await self._post_candidate(payload)
                    if end_marker and late:
                        await self._post_candidate({"candidate": "", "sdpMid": late[0]["sdpMid"],
                                                    "sdpMLineIndex": 0})
                elif row["msg_type"] == "ice":
                    waiting.append(row["payload"])
            if self.answer_sdp is not None:
                for payload in waiting:
                    await self._add_remote_candidate(payload)
                waiting.clear()
            await asyncio.sleep(self.poll_interval)

    async def _add_remote_candidate(self, payload):
        try:
            candidate = parse_candidate(payload)
            if candidate is not None:
                await self._pc.addIceCandidate(candidate)
        except Exception as error:  # noqa: BLE001 - a candidate we cannot use is reported, not fatal
            self._emit("bad-candidate", payload=payload, error=str(error))
            return
        self.remote_candidates.append(payload)

    # -- waiting

    def _wait(self, ready, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = ready()
                if result:
                    return result
                if self.error is not None:
                    raise AssertionError(f"{what}: signalling failed: {self.error!r}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"{what}: not within {timeout} s (states {self.state_history})")
                self._cond.wait(remaining)

    def wait_answer(self, timeout=20):
        """Waits until the agent's answer has been applied; returns its SDP."""
        return self._wait(lambda: self.answer_sdp, timeout, "answer")

    def wait_state(self, state="connected", timeout=20):
        """Waits until the connection state has been `state` (now or earlier). Reaching failed or closed while
        waiting for another state is an error."""
        def ready():
            if state in self.state_history:
                return True
            final = [s for s in self.state_history if s in ("failed", "closed")]
            if final:
                raise AssertionError(f"connection ended ({final[0]}) while waiting for {state}")
            return False
        self._wait(ready, timeout, f"state {state}")

    @property
    def state(self):
        return self._pc.connectionState

    # -- channels and messages

    def open_channel(self, label, wait=True, timeout=10, **options):
        """Opens a channel now (after connecting it arrives at the agent without renegotiation)."""
        self._run(self._open_channel(label, options))
        if wait:
            self.wait_channel_open(label, timeout)

    async def _open_channel(self, label, options):
        self._add_channel(label, options)

    def wait_channel_open(self, label, timeout=10):
        def ready():
            state = self._channels[label].readyState
            if state == "closed":
                raise AssertionError(f"channel {label} is closed")
            return state == "open"
        self._wait(ready, timeout, f"channel {label} open")

    def channel_state(self, label):
        return self._channels[label].readyState

    def send(self, label, message, timeout=10):
        """Sends a dict as JSON text, a str as text, bytes as binary (waiting first for the channel to open)."""
        self.wait_channel_open(label, timeout)
        if isinstance(message, dict):
            message = json.dumps(message)
        self._run(self._send(label, message))

    async def _send(self, label, message):
        self._channels[label].send(message)

    def ping(self, label="control", ts=None, timeout=10, with_ts=True):
        """Sends {"t":"ping","ts":ts} on `label` and waits for the pong with the same ts on the same channel.

        ts defaults to a fresh number; with_ts=False sends {"t":"ping"}, which is answered with ts 0.
        Returns the pong object.
        """
        if with_ts:
            ts = ts if ts is not None else next(self._ping_numbers)
            message, expected = {"t": "ping", "ts": ts}, ts
        else:
            message, expected = {"t": "ping"}, 0
        self.send(label, message)
        return self.wait_message(label, lambda m: m.get("t") == "pong" and m.get("ts") == expected, timeout)

    def wait_message(self, label, predicate=None, timeout=10):
        """Waits for a JSON object on `label` that satisfies `predicate`, takes it from the inbox and returns it."""
        inbox = self._inboxes[label]

        def ready():
            for index, message in enumerate(inbox.json):
                if predicate is None or predicate(message):
                    return inbox.json.pop(index)
            return None
        return self._wait(ready, timeout, f"message on {label}")

    def messages(self, label):
        """The JSON objects received on `label` and not yet taken."""
        with self._cond:
            return list(self._inboxes[label].json)

    def recv_binary(self, label, timeout=10):
        """Takes the oldest binary message of `label` still kept (waits for one)."""
        inbox = self._inboxes[label]
        return self._wait(lambda: inbox.binary.pop(0) if inbox.binary else None, timeout, f"binary on {label}")

    def frames(self, label):
        """The frames reassembled from `label` so far (a copy of the list)."""
        with self._cond:
            return list(self._inboxes[label].assembler.frames)

    def stats(self, label):
        """(arrival, message) of the statistics messages received on `label` so far."""
        with self._cond:
            return list(self._inboxes[label].stats)

    def wait_frames(self, label, count, timeout=10):
        """Waits until at least `count` frames have arrived on `label`; returns them all."""
        inbox = self._inboxes[label]
        self._wait(lambda: len(inbox.assembler.frames) >= count, timeout, f"{count} frames on {label}")
        return self.frames(label)

    def wait_pictures(self, count, timeout=10):
        """Waits until at least `count` pictures of the video track have been decoded; returns the newest ones kept."""
        self._wait(lambda: self.video_frames >= count, timeout, f"{count} decoded pictures")
        with self._cond:
            return list(self.pictures)

    def units(self):
        """The H.264 access units received so far (a copy of the list)."""
        with self._cond:
            return list(self.access_units)

    def wait_units(self, count, timeout=10):
        """Waits until at least `count` access units have arrived; returns them all."""
        self._wait(lambda: len(self.access_units) >= count, timeout, f"{count} access units")
        return self.units()

    def request_key_frame(self):
        """Sends a Picture Loss Indication (RTCP) for the video the agent sends."""
        async def pli():
            for ssrc in list(self._video_receiver._RTCRtpReceiver__remote_streams):  # the sender's, as received
                await self._video_receiver._send_rtcp_pli(ssrc)
        self._run(pli())

    def binary_count(self, label):
        """Binary messages (and their bytes) received on `label` so far."""
        with self._cond:
            inbox = self._inboxes[label]
            return inbox.binary_count, inbox.binary_bytes

    # -- ending

    def kick(self, old_session_id):
        """Takes the device over from `old_session_id` the way this role does it: a "kick" row (dashboard) or the
        status "kicked" on the old request (controller)."""
        if self.role == "dashboard":
            send_kick(self.account, old_session_id, {"reason": "taken over", "new_session": self.session_id})
        else:
            mark_kicked(self.account, "controller", old_session_id)

    def close(self):
        """Closes the channels and the peer connection gracefully and stops the peer's thread."""
        if self._closed:
            return
        self._closed = True
        try:
            self._run(self._close(), timeout=15)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=10)
            if not self._thread.is_alive():
                self._loop.close()

    def abandon(self):
        """Stops the peer's thread without closing anything, the way a killed controller goes: from now on the agent
        hears nothing more from it."""
        if self._closed:
            return
        self._closed = True
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)

    async def _close(self):
        for task in self._tasks:
            task.cancel()
        for channel in self._channels.values():
            channel.close()
        await self._pc.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------------------------------------------
# Command line

def _settings_file(path):
    settings = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            key, _, value = line.strip().partition("=")
            settings[key] = value
    return settings


def _arguments(argv):
    parser = argparse.ArgumentParser(
        description="Connect to the agent through the backend as the desktop controller or the web dashboard and "
                    "report events as JSON lines on stdout. Stays connected until SIGTERM or SIGINT (graceful close, "
                    "exit 0) unless --once; commands on stdin: 'ping LABEL', 'send LABEL JSON', 'close'.")
    parser.add_argument("--role", choices=ROLES, required=True)
    parser.add_argument("--device-id", required=True)
    parser.add_argument("--backend-env", default=os.environ.get("DRAVONIK_TEST_BACKEND"),
                        help="settings file with SUPABASE_URL= and SUPABASE_ANON_KEY= lines "
                             "(default: $DRAVONIK_TEST_BACKEND)")
    parser.add_argument("--url", help="backend base URL (overrides the settings file)")
    parser.add_argument("--anon-key", help="backend anon key (overrides the settings file)")
    parser.add_argument("--email")
    parser.add_argument("--password")
    parser.add_argument("--token", help="an access token instead of --email/--password")
    parser.add_argument("--label", action="append", help="channel label to open (repeatable; "
                        "default: video, control, file)")
    parser.add_argument("--extra-label", action="append", default=[], help="another label besides the defaults")
    parser.add_argument("--no-video", action="store_true", help="offer no video m-line")
    parser.add_argument("--hold-candidates", type=int, default=0,
                        help="dashboard: post the last N candidates only after the answer (-1: all)")
    parser.add_argument("--end-marker", action="store_true", help="dashboard: post an empty candidate at the end")
    parser.add_argument("--ping", action="append", default=[], metavar="LABEL",
                        help="after connecting, ping on LABEL and wait for the pong (repeatable)")
    parser.add_argument("--ping-timeout", type=float, default=10, help="seconds to wait for each pong")
    parser.add_argument("--kick", metavar="SESSION_ID", help="take the device over from this session first")
    parser.add_argument("--timeout", type=float, default=30, help="seconds to wait for the connection")
    parser.add_argument("--once", action="store_true", help="close and exit after the pings")
    return parser.parse_args(argv)


def main(argv=None):
    """Exit codes: 0 connected (and closed gracefully), 1 not connected or a ping unanswered, 2 usage."""
    args = _arguments(argv)
    settings = _settings_file(args.backend_env) if args.backend_env else {}
    url = args.url or settings.get("SUPABASE_URL")
    anon_key = args.anon_key or settings.get("SUPABASE_ANON_KEY")
    if not url or not anon_key:
        print("controller: no backend: give --backend-env or --url and --anon-key", file=sys.stderr)
        return 2
    lock = threading.Lock()

    def emit(event):
        with lock:
            print(json.dumps(event), flush=True)

    if args.token:
        account = Account(url, anon_key, args.token)
    elif args.email and args.password:
        account = Account.sign_in(url, anon_key, args.email, args.password)
    else:
        print("controller: give --token or --email and --password", file=sys.stderr)
        return 2

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    labels = list(args.label or DEFAULT_LABELS) + args.extra_label
    peer = Peer(account, args.device_id, args.role, video=not args.no_video, on_event=emit)
    code = 0
    try:
        session_id = str(uuid.uuid4())
        if args.kick:
            if args.role == "dashboard":
                send_kick(account, args.kick, {"reason": "taken over", "new_session": session_id})
            else:
                mark_kicked(account, "controller", args.kick)
        peer.connect(labels, hold_candidates=args.hold_candidates, end_marker=args.end_marker, session_id=session_id)
        try:
            peer.wait_state("connected", args.timeout)
        except AssertionError as error:
            emit({"event": "failed", "error": str(error)})
            return 1
        emit({"event": "connected", "session_id": peer.session_id})
        for label in args.ping:
            code = max(code, _ping(peer, label, emit, args.ping_timeout))
        if args.once:
            return code
        commands = queue.Queue()
        threading.Thread(target=_read_commands, args=(commands,), daemon=True).start()
        while not stop.is_set():
            try:
                command = commands.get(timeout=0.2)
            except queue.Empty:
                continue
            if command == ["close"]:
                break
            if command[0] == "ping" and len(command) == 2:
                code = max(code, _ping(peer, command[1], emit, args.ping_timeout))
            elif command[0] == "send" and len(command) == 3:
                peer.send(command[1], json.loads(command[2]))
        return code
    finally:
        counts = {label: peer.binary_count(label)[0] for label in peer._inboxes}
        peer.close()
        emit({"event": "closed", "binary": counts, "video_frames": peer.video_frames})


def _ping(peer, label, emit, timeout):
    started = time.monotonic()
    try:
        pong = peer.ping(label, timeout=timeout)
    except AssertionError as error:
        emit({"event": "no-pong", "label": label, "error": str(error)})
        return 1
    emit({"event": "pong", "label": label, "ts": pong.get("ts"),
          "rtt_ms": round((time.monotonic() - started) * 1000, 1)})
    return 0


def _read_commands(commands):
    for line in sys.stdin:
        words = line.strip().split(" ", 2)
        if words and words[0]:
            commands.put(words)


if __name__ == "__main__":
    sys.exit(main())
