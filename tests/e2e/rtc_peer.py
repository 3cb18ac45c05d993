"""An independent WebRTC peer (aiortc) for the rtc module's tests, driven over standard input and output.

It plays the controller: it offers data channels with the given labels and receives one video track. Every line on
standard input is one JSON command, every line on standard output one JSON event:

  out {"event": "offer", "sdp": ...}                   at start, with all of its candidates
  in  {"cmd": "answer", "sdp": ...}                    the agent's answer
  in  {"cmd": "candidate", "candidate": ..., "sdpMid": ..., "sdpMLineIndex": ...}
  out {"event": "state", "state": ...}                 connection state changes
  out {"event": "open", "label": ...}                  a channel opened
  out {"event": "message", "label": ..., "size": n, "text": bool, "head": hex of the first 16 bytes}
  in  {"cmd": "send", "label": ..., "size": n, "count": k, "fill": byte}    k binary messages of n bytes
  in  {"cmd": "send_text", "label": ..., "text": ...}
  out {"event": "frames", "count": n, "width": w, "height": h}   after decoding the 1st, 10th, 20th... frame
  in  {"cmd": "pli"}                                   asks the sender for a key frame
  in  {"cmd": "close"}                                 closes the connection gracefully, then exits
  in  {"cmd": "h264", "frames": n}  ->  out {"event": "h264", "frames": [hex access units]}

Usage: rtc_peer.py LABEL...
"""
import asyncio
import json
import re
import sys

import av
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def emit(event, **fields):
    sys.stdout.write(json.dumps(dict(event=event, **fields)) + "\n")
    sys.stdout.flush()


def same_ufrags(sdp):
    """aiortc gives every m-line its own ICE credentials; with BUNDLE they must be equal."""
    ufrag = re.search(r"a=ice-ufrag:(\S+)", sdp).group(1)
    pwd = re.search(r"a=ice-pwd:(\S+)", sdp).group(1)
    sdp = re.sub(r"a=ice-ufrag:\S+", "a=ice-ufrag:" + ufrag, sdp)
    return re.sub(r"a=ice-pwd:\S+", "a=ice-pwd:" + pwd, sdp)


def make_h264(count):
    """`count` access units of a small moving picture, Annex-B, constrained baseline, a key frame every 10."""
    av.logging.set_level(av.logging.ERROR)
    codec = av.CodecContext.create("libx264", "w")
    codec.width, codec.height, codec.pix_fmt = 160, 120, "yuv420p"
    codec.framerate = 30
    codec.options = {"profile": "baseline", "tune": "zerolatency", "g": "10", "bframes": "0"}
    units = []
    for index in range(count):
        frame = av.VideoFrame(160, 120, "yuv420p")
        for plane_index, plane in enumerate(frame.planes):
            plane.update(bytes(((x + index * 4 + plane_index * 60) & 0xFF) for x in range(plane.buffer_size)))
        frame.pts = index
        units.extend(bytes(packet) for packet in codec.encode(frame))
    units.extend(bytes(packet) for packet in codec.encode(None))
    return units


async def main(labels):
    # No STUN or TURN server: aiortc would otherwise look up a public STUN server while gathering.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channels = {}
    frames = {"count": 0}

    @pc.on("connectionstatechange")
    def on_state():
        emit("state", state=pc.connectionState)

    @pc.on("track")
    def on_track(track):
        async def consume():
            while True:
                try:
                    frame = await track.recv()
                except Exception:  # the track ended
                    return
                frames["count"] += 1
                if frames["count"] == 1 or frames["count"] % 10 == 0:
                    emit("frames", count=frames["count"], width=frame.width, height=frame.height)

        asyncio.ensure_future(consume())

    def add_channel(label):
        channel = pc.createDataChannel(label)
        channels[label] = channel

        @channel.on("open")
        def on_open():
            emit("open", label=label)

        @channel.on("message")
        def on_message(message):
            data = message.encode() if isinstance(message, str) else message
            emit("message", label=label, size=len(data), text=isinstance(message, str), head=data[:16].hex())

    for label in labels:
        add_channel(label)
    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    emit("offer", sdp=same_ufrags(pc.localDescription.sdp))

    reader = asyncio.StreamReader()
    await asyncio.get_event_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            await pc.close()
            break
        command = json.loads(line)
        name = command["cmd"]
        if name == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=command["sdp"], type="answer"))
        elif name == "candidate":
            candidate = candidate_from_sdp(command["candidate"].split(":", 1)[1])
            candidate.sdpMid = command.get("sdpMid")
            candidate.sdpMLineIndex = command.get("sdpMLineIndex")
            await pc.addIceCandidate(candidate)
        elif name == "send":
            for _ in range(command.get("count", 1)):
                channels[command["label"]].send(bytes([command.get("fill", 0)]) * command["size"])
        elif name == "send_text":
            channels[command["label"]].send(command["text"])
        elif name == "pli":
            receiver = next(t.receiver for t in pc.getTransceivers() if t.kind == "video")
            for ssrc in list(receiver._RTCRtpReceiver__remote_streams):  # the sender's SSRC, as received
                await receiver._send_rtcp_pli(ssrc)
        elif name == "h264":
            emit("h264", frames=[unit.hex() for unit in make_h264(command["frames"])])
        elif name == "close":
            await pc.close()
            emit("closed")
            break


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
