#!/usr/bin/python3
"""CPU per delivered frame of the agent's JPEG streaming next to two programs a user might pick instead, all on the
same 1920 x 1080 X screen that changes colour every 25 ms:
- the agent, streaming JPEG frames to the aiortc controller through the real backend (as bench/streaming_bench.py);
- x11vnc serving a client (below) that asks for Tight encoding with JPEG at quality level 6 and requests the next
  incremental update as soon as one has arrived;
- GStreamer's `ximagesrc ! videoconvert ! jpegenc` at the agent's quality (65) and frame-rate target (20/s).
CPU is the user + system time of the serving process (agent, x11vnc, gst-launch-1.0) over the measuring window,
divided by the frames that reached the receiver in it. Runs in a loopback-only network namespace. It takes about a
minute, so it is run by hand rather than in the suite (scripts/deps installs x11vnc and gst-launch-1.0):

    bench/peers_bench.py <dravonik-agent> <dravonik-login> [seconds, default 5]
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import isolation  # noqa: E402
import streaming_bench  # noqa: E402
import streaming_test  # noqa: E402
from harness import Backend  # noqa: E402

QUALITY, FPS = 65, 20
TIGHT, JPEG_QUALITY_LEVEL_6, LAST_RECT = 7, -32 + 6, -224


class Changer:
    """Changes the whole screen's colour every 25 ms while running (the streaming benchmark's picture)."""

    def __init__(self, display):
        self.painter = streaming_test.Painter(display)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            self.painter.paint(streaming_bench.COLOURS[n % len(streaming_bench.COLOURS)])
            time.sleep(0.025)

    def close(self):
        self.stop.set()
        self.thread.join()
        self.painter.close()


class RFBClient:
    """A minimal RFB 3.8 client: no authentication, 32-bit true colour, Tight with JPEG, and a new incremental update
    request as soon as an update is complete. Counts the updates; decodes nothing (it only walks the data)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.updates = 0
        self.bytes = 0
        self.stop = threading.Event()
        version = self._read(12)
        if not version.startswith(b"RFB 003."):
            raise RuntimeError(f"not an RFB server: {version!r}")
        self.sock.sendall(b"RFB 003.008\n")
        types = self._read(self._read(1)[0])
        if 1 not in types:
            raise RuntimeError(f"the server wants authentication: {list(types)}")
        self.sock.sendall(b"\x01")
        if struct.unpack(">I", self._read(4))[0] != 0:
            raise RuntimeError("security handshake failed")
        self.sock.sendall(b"\x01")  # shared
        self.width, self.height = struct.unpack(">HH", self._read(4))
        self._read(16)  # the server's pixel format
        self._read(struct.unpack(">I", self._read(4))[0])  # name
        # 32 bits a pixel, depth 24, little endian, true colour, R at bit 16, G at 8, B at 0.
        self.sock.sendall(struct.pack(">B3xBBBBHHHBBB3x", 0, 32, 24, 0, 1, 255, 255, 255, 16, 8, 0))
        encodings = [TIGHT, JPEG_QUALITY_LEVEL_6, LAST_RECT]
        self.sock.sendall(struct.pack(f">BxH{len(encodings)}i", 2, len(encodings), *encodings))
        self.zlib = [zlib.decompressobj() for _ in range(4)]
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _read(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the server closed the connection")
            data += chunk
        self.bytes += n
        return bytes(data)

    def _request(self, incremental):
        self.sock.sendall(struct.pack(">BBHHHH", 3, incremental, 0, 0, self.width, self.height))

    def _compact_length(self):
        length, shift = 0, 0
        for _ in range(3):
            byte = self._read(1)[0]
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return length

    def _tight(self, width, height):
        control = self._read(1)[0]
        for stream in range(4):
            if control & (1 << stream):
                self.zlib[stream] = zlib.decompressobj()
        kind = control >> 4
        if kind == 8:  # fill: one 24-bit pixel
            self._read(3)
            return
        if kind == 9:  # JPEG
            self._read(self._compact_length())
            return
        filter_id = self._read(1)[0] if kind & 4 else 0
        row_bytes = width * 3
        if filter_id == 1:  # palette
            colours = self._read(1)[0] + 1
            self._read(colours * 3)
            row_bytes = (width + 7) // 8 if colours == 2 else width
        size = row_bytes * height
        if size < 12:
            self._read(size)
        else:
            data = self._read(self._compact_length())
            self.zlib[kind & 3].decompress(data)  # keeps the stream's dictionary as the server expects

    def _run(self):
        try:
            self._request(0)
            while not self.stop.is_set():
                kind = self._read(1)[0]
                if kind == 0:
                    self._read(1)
                    (rects,) = struct.unpack(">H", self._read(2))
                    for _ in range(rects):
                        _, _, width, height, encoding = struct.unpack(">HHHHi", self._read(12))
                        if encoding == LAST_RECT:
                            break
                        if encoding == TIGHT:
                            self._tight(width, height)
                        elif encoding == 0:
                            self._read(width * height * 4)
                        elif encoding != -223:  # desktop size carries no data
                            raise RuntimeError(f"unexpected encoding {encoding}")
                    self.updates += 1
                    self._request(1)
                elif kind == 1:  # colour map entries
                    self._read(3)
                    self._read(struct.unpack(">H", self._read(2))[0] * 6)
                elif kind == 2:  # bell
                    pass
                elif kind == 3:  # cut text
                    self._read(3)
                    self._read(struct.unpack(">I", self._read(4))[0])
                else:
                    raise RuntimeError(f"unexpected message {kind}")
        except (OSError, ConnectionError):
            if not self.stop.is_set():
                raise

    def start(self):
        self.thread.start()

    def close(self):
        self.stop.set()
        self.sock.close()
        self.thread.join(timeout=5)


def measure(pid, count, seconds, settle=1.0):
    """CPU seconds of `pid` and the growth of `count()` over `seconds`, after `settle` seconds."""
    time.sleep(settle)
    frames, cpu, started = count(), streaming_bench.cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return {"frames": count() - frames, "cpu": streaming_bench.cpu_seconds(pid) - cpu,
            "elapsed": time.monotonic() - started}


def agent_figures(agent_path, login_path, screen, folder, seconds):
    # Frames are reassembled all the same with few of them kept.
    with streaming_bench.connected_agent(agent_path, login_path, Backend(), folder, screen.display,
                                         keep_binary=4) as (agent, peer):
        pinging = threading.Event()

        def ping():  # input from the controller keeps the agent in its interactive mode
            n = 0
            while not pinging.wait(0.1):
                n += 1
                peer.send("control", {"t": "ping", "ts": n})
        pinger = threading.Thread(target=ping)
        pinger.start()
        try:
            return measure(agent.process.pid, lambda: len(peer.frames("video")), seconds)
        finally:
            pinging.set()
            pinger.join()


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:  # x11vnc may be slow to leave on a busy machine
        process.kill()
        process.wait(timeout=10)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def x11vnc_figures(screen, seconds):
    port = free_port()
    server = subprocess.Popen(["x11vnc", "-display", screen.display, "-rfbport", str(port), "-localhost", "-nopw",
                               "-forever", "-shared", "-quiet", "-noipv6", "-nocursor", "-noxrecord"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = None
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                client = RFBClient(port)
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise
                time.sleep(0.2)
        client.start()
        return measure(server.pid, lambda: client.updates, seconds)
    finally:
        if client:
            client.close()
        stop(server)


def gstreamer_figures(screen, seconds):
    pipeline = ["gst-launch-1.0", "-q", "ximagesrc", f"display-name={screen.display}", "use-damage=false",
                "show-pointer=false", "!", f"video/x-raw,framerate={FPS}/1", "!", "videoconvert", "!", "jpegenc",
                f"quality={QUALITY}", "!", "fdsink", "fd=1"]
    process = subprocess.Popen(pipeline, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    frames = [0]
    done = threading.Event()

    def read():  # counts JPEG files in the stream by their end markers
        tail = b""
        while not done.is_set():
            data = process.stdout.read1(1 << 20)
            if not data:
                return
            frames[0] += (tail + data).count(b"\xff\xd9")
            tail = data[-1:]
    reader = threading.Thread(target=read)
    reader.start()
    try:
        return measure(process.pid, lambda: frames[0], seconds)
    finally:
        done.set()
        stop(process)
        reader.join(timeout=5)


def row(name, figures):
    frames = max(1, figures["frames"])
    return (f"| {name} | {figures['frames'] / figures['elapsed']:.1f} | {figures['cpu'] / frames * 1000:.1f} | "
            f"{figures['cpu'] / figures['elapsed'] * 100:.0f} % |")


def run():
    agent_path, login_path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    for tool in ("x11vnc", "gst-launch-1.0"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: scripts/deps installs it")
    streaming_test.WIDTH, streaming_test.HEIGHT = 1920, 1080
    with tempfile.TemporaryDirectory() as folder:
        screen = streaming_test.Screen(folder)
        changer = Changer(screen.display)
        try:
            results = [("dravonik-agent, JPEG frames (q 65 at the start, target 20/s)",
                        agent_figures(agent_path, login_path, screen, folder, seconds)),
                       ("x11vnc, Tight + JPEG quality level 6, continuous incremental requests",
                        x11vnc_figures(screen, seconds)),
                       (f"GStreamer ximagesrc ! videoconvert ! jpegenc quality={QUALITY}, {FPS}/s",
                        gstreamer_figures(screen, seconds))]
        finally:
            changer.close()
            screen.stop()
    print(f"1920x1080 Xvfb changing colour every 25 ms, {seconds:.0f} s each; load average "
          f"{os.getloadavg()[0]:.2f}")
    print("| server | frames/s delivered | CPU ms per frame | CPU |")
    print("|---|---|---|---|")
    for name, figures in results:
        print(row(name, figures))


if __name__ == "__main__":
    isolation.main(run)
