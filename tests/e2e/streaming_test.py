#!/usr/bin/python3
"""The screen reaches the controller: the real agent captures a private X server (Xvfb) and streams JPEG frames to the
aiortc controller through the real backend, in a loopback-only network namespace. The controller reassembles the
chunked frames, decodes them and compares them with the picture the test put on the screen."""
import datetime
import json
import os
import signal
import subprocess
import sys
import threading
import time

import harness
from harness import AgentTest

HERE = os.path.dirname(os.path.abspath(__file__))
XVFB_ENV = os.path.join(HERE, "..", "..", "scripts", "xvfb-env")
WIDTH, HEIGHT = 1024, 768
TILE = 32  # the test picture: squares of TILE pixels in two colours
RED, BLUE = (255, 0, 0), (0, 0, 255)


def squares(x, y):
    return ((x // TILE) + (y // TILE)) % 2


def noise(x, y):
    return (x * 7919 + y * 104729 + (x * y) % 13) % 5 < 2


def write_pattern(path, bit=squares):
    """A 64 x 64 XBM, which the X server tiles over the whole screen."""
    rows = []
    for y in range(64):
        bits = [int(bit(x, y)) for x in range(64)]
        rows += [sum(bit << i for i, bit in enumerate(bits[byte * 8:byte * 8 + 8])) for byte in range(8)]
    with open(path, "w", encoding="ascii") as xbm:
        xbm.write("#define p_width 64\n#define p_height 64\nstatic unsigned char p_bits[] = {\n")
        xbm.write(", ".join(f"0x{value:02x}" for value in rows) + "};\n")


def expected_pattern(width, height, bit=squares):
    import numpy
    ys, xs = numpy.mgrid[0:height, 0:width]
    foreground = bit(xs % 64, ys % 64).astype(bool)
    picture = numpy.empty((height, width, 3), dtype=numpy.uint8)
    picture[foreground], picture[~foreground] = RED, BLUE
    return picture


def mean_difference(frame, expected, block=1):
    """Mean absolute difference per colour byte; with block > 1, of the means of block x block squares (JPEG keeps
    colour at half resolution, so one-pixel colour detail is compared as its local average)."""
    import numpy
    pixels = frame.pixels()
    if pixels.shape != expected.shape:
        raise AssertionError(f"frame of {pixels.shape}, screen of {expected.shape}")
    height, width = pixels.shape[0] // block, pixels.shape[1] // block

    def blocks(picture):
        return picture.astype(float).reshape(height, block, width, block, 3).mean(axis=(1, 3))
    return float(numpy.abs(blocks(pixels) - blocks(expected)).mean())


class Screen:
    """The private X server the agent captures, and the drawing on it."""

    def __init__(self, folder):
        self.state = os.path.join(folder, "xvfb")
        subprocess.run([XVFB_ENV, "start", self.state, f"{WIDTH}x{HEIGHT}x24"], check=True, capture_output=True)
        with open(os.path.join(self.state, "display"), encoding="ascii") as display:
            self.display = ":" + display.read().strip()
        self.pattern = os.path.join(folder, "pattern.xbm")
        write_pattern(self.pattern)
        self.noise = os.path.join(folder, "noise.xbm")
        write_pattern(self.noise, noise)

    def set(self, *arguments):
        subprocess.run(["xsetroot", "-display", self.display, *arguments], check=True, timeout=10)

    def show_pattern(self, noisy=False):
        self.set("-bitmap", self.noise if noisy else self.pattern, "-fg", "#ff0000", "-bg", "#0000ff")

    def fill(self, colour):
        self.set("-solid", colour)

    def stop(self):
        subprocess.run([XVFB_ENV, "stop", self.state], check=False, capture_output=True)


class Painter:
    """Paints the root window of the X server from this process (libX11 through ctypes): fast enough to change the
    screen at every frame."""

    def __init__(self, display, bit=squares):
        import ctypes
        import ctypes.util
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCreatePixmapFromBitmapData.restype = ctypes.c_ulong
        x11.XCreatePixmapFromBitmapData.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_uint,
                                                    ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_uint]
        for name in ("XSetWindowBackgroundPixmap", "XClearWindow", "XFreePixmap"):
            getattr(x11, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong] + ([ctypes.c_ulong] if "Set" in name else [])
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x11.XDefaultRootWindow(self.display)
        self.depth = x11.XDefaultDepth(self.display, 0)
        data = bytearray()
        for y in range(64):
            bits = [int(bit(x, y)) for x in range(64)]
            data += bytes(sum(b << i for i, b in enumerate(bits[byte * 8:byte * 8 + 8])) for byte in range(8))
        self.bits = bytes(data)

    def paint(self, foreground, background=0x000000):
        """Tiles the pattern in two colours (0xRRGGBB) over the screen and waits until the server has drawn it."""
        pixmap = self.x11.XCreatePixmapFromBitmapData(self.display, self.root, self.bits, 64, 64, foreground,
                                                      background, self.depth)
        self.x11.XSetWindowBackgroundPixmap(self.display, self.root, pixmap)
        self.x11.XClearWindow(self.display, self.root)
        self.x11.XFreePixmap(self.display, pixmap)
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class Motion:
    """Keeps the screen and the controller busy: the screen changes colour and a ping goes out every 150 ms."""

    def __init__(self, screen, peer):
        self.screen, self.peer = screen, peer
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        colours = ["#ff0000", "#00ff00", "#0000ff", "#ffffff"]
        n = 0
        while not self.stop_event.wait(0.15):
            n += 1
            self.screen.fill(colours[n % len(colours)])
            self.peer.send("control", {"t": "ping", "ts": n})

    def stop(self):
        self.stop_event.set()
        self.thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class Streaming(AgentTest):
    def agent_env(self):
        self.screen = Screen(self.folder.name)
        self.addCleanup(self.screen.stop)
        self.screen.show_pattern()
        return {"DISPLAY": self.screen.display}

    def connect(self, labels, role="controller"):
        return self.peer(role, connect=labels)

    def test_frames_show_the_screen_and_follow_the_rules(self):
        peer = self.connect(["video", "control", "file", "stats"])
        first = peer.wait_frames("video", 1)[0]
        self.assertEqual(first.kind, "plain")
        self.assertLess(mean_difference(first, expected_pattern(WIDTH, HEIGHT)), 12)

        # A still screen: a full frame about every 5 s, the ticks in between are skipped.
        still = peer.wait_frames("video", 3, timeout=20)[1:3]
        self.assertEqual([frame.kind for frame in still], ["full", "full"], still)
        gap = still[1].arrival - still[0].arrival
        self.assertTrue(4.4 < gap < 6.1, gap)
        self.assertLess(mean_difference(still[-1], expected_pattern(WIDTH, HEIGHT)), 12)

        # A change of the whole screen makes that tick's frame a full frame; fine detail needs a JPEG of several
        # chunks, the full-frame marker at the start of the first chunk's data.
        self.screen.show_pattern(noisy=True)
        changed = peer.wait_frames("video", 4)[3]
        self.assertEqual(changed.kind, "full")
        self.assertGreater(changed.chunks, 1)
        self.assertLess(mean_difference(changed, expected_pattern(WIDTH, HEIGHT, noise), block=8), 12)

        # Frame ids count up by one, whether a frame came in chunks or whole.
        ids = [frame.frame_id for frame in peer.frames("video") if frame.frame_id is not None]
        self.assertEqual(ids, list(range(ids[0], ids[0] + len(ids))), ids)

        # Statistics on the default channel, keys in sorted order, at most once per second: one message with each
        # status line of the log, whose time stamps are the agent's own (arrival times also carry the delays of the
        # way, which a busy machine stretches).
        with Motion(self.screen, peer):
            self.wait_until(lambda: len(peer.stats("stats")) >= 3, "3 statistics messages")
        stats = peer.stats("stats")
        for arrival, message in stats:
            self.assertEqual(list(message), sorted(message))
            self.assertEqual(message["type"], "stats")

        def status_lines():
            lines = [line for line in self.agent.drain() if "📊 Mode:" in line]
            return lines if len(lines) == len(peer.stats("stats")) else None
        status = self.wait_until(status_lines, "one status line for each statistics message")
        stamps = [datetime.datetime.strptime(line[:26], "%Y/%m/%d %H:%M:%S.%f") for line in status]
        gaps = [(b - a).total_seconds() for a, b in zip(stamps, stamps[1:])]
        self.assertGreater(min(gaps), 0.8, gaps)
        self.assertFalse(peer._inboxes["video"].assembler.errors)

    def test_frames_use_the_default_channel_without_a_video_channel(self):
        peer = self.connect(["control", "stats"])
        frames = peer.wait_frames("stats", 1)
        self.assertEqual(frames[0].kind, "plain")
        self.assertLess(mean_difference(frames[0], expected_pattern(WIDTH, HEIGHT)), 12)

    def test_stream_limits_apply_at_the_next_start(self):
        def qualities(peer, enough, what):
            """The qualities of the active-tiles statistics while the screen moves, once `enough(qualities)`."""
            def seen():
                found = [message["quality"] for _, message in peer.stats("stats") if message["mode"] == "active-tiles"]
                return found if enough(found) else None
            with Motion(self.screen, peer):
                return self.wait_until(seen, what, timeout=30)

        peer = self.connect(["video", "control", "stats"])
        peer.send("control", {"type": "set_stream_params", "max_quality": 70, "max_fps": 15, "max_scale": 0.75,
                              "h264_bitrate_kbps": 1500})
        self.agent.wait_for("📊 Stream params updated: Q=70% FPS=15 Scale=75% H264=1500kbps")
        # The run that was already going keeps its caps: the quality climbs past 70.
        before = qualities(peer, lambda seen: max(seen, default=0) > 70, "a quality above 70")
        peer.close()
        self.agent.wait_for("🛑 Screen streaming stopped")

        # The next run stops at 70: it gets there and stays, for more statistics than the last run took to pass 70.
        peer = self.connect(["video", "control", "stats"])
        seen = qualities(peer, lambda seen: 70 in seen and len(seen) - seen.index(70) > len(before), "quality 70")
        self.assertEqual(max(seen), 70, seen)

        # Values of the wrong kind or size are taken as far as they make sense; the next run still streams.
        peer.send("control", {"type": "set_stream_params", "max_fps": "20", "max_quality": -5, "max_scale": 1e308,
                              "h264_bitrate_kbps": 1e300})
        self.agent.wait_for("📊 Stream params updated: Q=-5%")
        peer.send("control", {"type": "set_stream_params", "max_fps": 1e12})
        self.agent.wait_for("📊 Stream params updated")
        peer.close()
        self.agent.wait_for("🛑 Screen streaming stopped")
        peer = self.connect(["video", "control", "stats"])
        qualities(peer, bool, "statistics of a moving screen")
        peer.wait_frames("video", 1)

    def test_a_resolution_change_is_followed(self):
        peer = self.connect(["video", "control", "stats"])
        self.assertEqual(peer.wait_frames("video", 1)[0].pixels().shape, (HEIGHT, WIDTH, 3))
        for width, height in ((800, 600), (WIDTH, HEIGHT)):
            # --fb changes the screen size; xrandr also complains about the output, which Xvfb keeps as it is.
            subprocess.run(["xrandr", "-display", self.screen.display, "--fb", f"{width}x{height}"],
                           capture_output=True, timeout=10)
            self.screen.show_pattern()
            deadline = time.monotonic() + 15
            while True:
                frames = peer.frames("video")
                if frames and frames[-1].pixels().shape == (height, width, 3):
                    break
                self.assertLess(time.monotonic(), deadline, f"no frame of {width}x{height}")
                time.sleep(0.3)
            # A change drawn at the new size arrives as it is drawn (the loop may also catch the black screen
            # between the two drawings).
            seen = len(peer.frames("video"))
            self.screen.fill("#000000")
            self.screen.show_pattern()
            expected = expected_pattern(width, height)
            differences = []
            while not differences or differences[-1] >= 12:
                frames = peer.wait_frames("video", seen + 1)
                differences += [mean_difference(frame, expected) for frame in frames[seen:]]
                seen = len(frames)
                self.assertLess(time.monotonic(), deadline + 10, f"no frame showing the picture: {differences}")

    def test_capture_failures_never_stop_the_loop(self):
        peer = self.connect(["video", "control", "stats"])
        peer.wait_frames("video", 1)
        # The X server goes away: captures fail, the capturer is rebuilt at the paced error counts and fails too.
        with open(os.path.join(self.screen.state, "xvfb.pid"), encoding="ascii") as pid:
            xvfb = int(pid.read())
        os.kill(xvfb, signal.SIGTERM)
        self.agent.wait_for("⚠️ Shared-memory error:", timeout=10)
        self.agent.wait_for("⚠️ Reinit failed:", timeout=10)
        # It comes back on the same display: frames of the new screen follow, through whatever back end is left.
        server = subprocess.Popen(["Xvfb", self.screen.display, "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten",
                                   "tcp", "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.terminate(), server.wait(timeout=10)))
        deadline = time.monotonic() + 10
        while subprocess.run(["xsetroot", "-display", self.screen.display, "-solid", "#000000"],
                             capture_output=True).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "Xvfb did not come back")
            time.sleep(0.1)
        self.screen.show_pattern()
        seen = len(peer.frames("video"))
        deadline = time.monotonic() + 20
        while True:
            frames = peer.frames("video")[seen:]
            if frames and mean_difference(frames[-1], expected_pattern(WIDTH, HEIGHT)) < 12:
                break
            self.assertLess(time.monotonic(), deadline, "no frame of the screen after the X server came back")
            time.sleep(0.3)
        self.assertTrue(self.agent.process.poll() is None)

    def test_killed_controller_is_noticed_within_ten_seconds(self):
        email, password = self.credentials
        command = ["/usr/bin/python3", os.path.join(HERE, "controller.py"), "--role", "controller", "--device-id",
                   self.machine.device_id, "--email", email, "--password", password, "--url", self.backend.url,
                   "--anon-key", self.backend.anon_key]
        controller = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            def next_event(*names):
                event = {}
                while event.get("event") not in names:
                    line = controller.stdout.readline()
                    self.assertTrue(line, f"the controller ended before {names}")
                    event = json.loads(line)
                return event
            self.assertEqual(next_event("connected", "failed")["event"], "connected")
            # The first frame is out; the screen is still, so only a full frame every 5 s follows.
            next_event("frame")
            controller.send_signal(signal.SIGKILL)
            killed_at = time.monotonic()
        finally:
            controller.kill()
            controller.wait(timeout=10)
            controller.stdout.close()
        cleaning = self.agent.wait_for("🧹 Cleaning up connection (reason: ", timeout=20)
        noticed = cleaning.arrival - killed_at
        print(f"killed controller noticed after {noticed:.2f} s", file=sys.stderr)
        self.assertLess(noticed, 10)
        # The streaming loop ends on its own thread, at its next tick.
        self.agent.wait_for_all(["✅ Connection cleaned up - ready for new connections", "🛑 Screen streaming stopped"])
        # Discovery resumes and takes the next offer.
        self.connect(["control"]).wait_frames("control", 1)


if __name__ == "__main__":
    harness.main()
