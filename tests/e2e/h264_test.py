#!/usr/bin/python3
"""H.264 mode: the real agent captures a private X server (Xvfb) and, after "set_mode" on the default data channel,
sends the screen as H.264 on its video track, encoded by the system's OpenH264 library. The aiortc controller and
headless Chromium decode the track and compare the pictures with what the test put on the screen; the controller asks
for key frames, switches back to JPEG frames and changes the bit rate. Without a usable OpenH264 library the agent
refuses H.264 and goes on streaming JPEG frames."""
import os
import sys
import time

import harness
import streaming_test
from harness import AgentTest
from streaming_test import HEIGHT, WIDTH, Screen, expected_pattern, noise

# Where the agent finds OpenH264 on Debian; the test without the library lays /dev/null over it for the agent alone.
SYSTEM_OPENH264 = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7"
# A decoded picture shows the screen within this mean absolute difference per colour byte (of 255).
PICTURE_TOLERANCE = 12


def difference(pixels, expected):
    import numpy
    if pixels.shape != expected.shape:
        raise AssertionError(f"picture of {pixels.shape}, screen of {expected.shape}")
    return float(numpy.abs(pixels.astype(float) - expected.astype(float)).mean())


class MovingPicture:
    """Draws a moving picture into a square of the screen (libX11 through ctypes): a gradient that scrolls with blocks
    of changing brightness, a picture that an encoder codes in more or fewer bytes as its bit rate allows."""

    def __init__(self, display, size=384, frames=24):
        import ctypes
        import ctypes.util
        import numpy
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XDefaultVisual.restype = ctypes.c_void_p
        x11.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDefaultGC.restype = ctypes.c_void_p
        x11.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCreateImage.restype = ctypes.c_void_p
        x11.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
        x11.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11, self.size = x11, size
        self.display = x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x11.XDefaultRootWindow(self.display)
        self.gc = x11.XDefaultGC(self.display, 0)
        ys, xs = numpy.mgrid[0:size, 0:size]
        # The images point into these buffers, which live as long as this object (never freed through X).
        self.buffers, self.images = [], []
        for frame in range(frames):
            level = ((xs + frame * 6) * 3 + ys) // 4 + ((xs // 8 + ys // 8 + frame) % 7) * 9
            picture = numpy.zeros((size, size, 4), dtype=numpy.uint8)
            picture[..., 0] = level % 256          # blue
            picture[..., 1] = (level * 2) % 256    # green
            picture[..., 2] = 255 - level % 256    # red
            self.buffers.append(picture)
            self.images.append(x11.XCreateImage(self.display, x11.XDefaultVisual(self.display, 0),
                                                x11.XDefaultDepth(self.display, 0), 2, 0, picture.ctypes.data, size,
                                                size, 32, 0))
        self.next = 0

    def show_next(self):
        self.x11.XPutImage(self.display, self.root, self.gc, self.images[self.next], 0, 0, 64, 64, self.size,
                           self.size)
        self.x11.XSync(self.display, 0)
        self.next = (self.next + 1) % len(self.images)

    def close(self):
        self.x11.XCloseDisplay(self.display)  # the images' records go with the connection; the buffers are ours


class H264(AgentTest):
    def agent_env(self):
        self.screen = Screen(self.folder.name)
        self.addCleanup(self.screen.stop)
        self.screen.show_pattern()
        cache = os.path.join(self.folder.name, "cache")  # the library's per-user place: empty
        return {"DISPLAY": self.screen.display, "XDG_CACHE_HOME": cache}

    def started_with(self, text):
        """Asserts that the agent's start-up printed a line with `text` (read before the session polling started)."""
        self.assertTrue(any(text in line for line in self.agent.drain()), f"no {text!r} at start")

    def connect(self):
        """The aiortc controller with a video, a control and a default data channel, the first JPEG frame in."""
        peer = self.peer("controller", connect=["video", "control", "data"])
        peer.wait_frames("video", 1, timeout=20)
        return peer

    def switch(self, peer, mode=None, bitrate=None):
        message = {"type": "set_mode"}
        if mode:
            message["mode"] = mode
        if bitrate is not None:
            message["bitrate"] = bitrate
        peer.send("data", message)

    def keep_active(self, peer):
        """Pings on the control channel until the test ends: a controller in use keeps the agent out of its idle mode
        (2 frames per second) while the screen stays still."""
        self.repeat(0.2, lambda n: peer.send("control", {"t": "ping", "ts": n}))

    def moving_picture(self):
        """Shows a MovingPicture, one step every 40 ms, until the test ends."""
        picture = MovingPicture(self.screen.display)
        self.addCleanup(picture.close)
        self.repeat(0.04, lambda n: picture.show_next())

    def test_the_track_shows_the_screen_with_key_frames_on_request_until_tiles_brings_jpeg_back(self):
        self.started_with("🎬 Video encoder: openh264")
        peer = self.connect()
        self.keep_active(peer)
        self.switch(peer, "h264")
        self.agent.wait_for_all(["🎬 Video track started", "🎬 H.264 tilstand aktiveret (encoder: openh264)",
                                 "🎬 Switched to H.264 mode"])
        pictures = peer.wait_pictures(5, timeout=20)
        units = peer.units()
        self.assertTrue(units[0].key, units[0].nal_types)  # the first access unit is an IDR, with its parameter sets
        self.assertIn(7, units[0].nal_types)
        self.assertIn(8, units[0].nal_types)
        self.assertLess(difference(pictures[-1].pixels(), expected_pattern(WIDTH, HEIGHT)), PICTURE_TOLERANCE)

        # No JPEG frames while the track carries the screen.
        jpegs = len(peer.frames("video"))
        peer.wait_pictures(peer.video_frames + 10, timeout=20)
        self.assertEqual(len(peer.frames("video")), jpegs)

        # A picture loss indication: a key frame follows, long before the next periodic one (90 frames after the
        # last). Access units already on their way when it left (a busy receiver lags) may come first.
        units = peer.wait_units(len(peer.units()) + 20, timeout=30)
        last_key = max(index for index, unit in enumerate(units) if unit.key)
        self.assertGreaterEqual(len(units) - last_key, 20)
        asked = len(units)
        peer.request_key_frame()
        self.wait_until(lambda: any(unit.key for unit in peer.units()[asked:]), "a key frame after the request",
                        timeout=10)
        key = next(index for index, unit in enumerate(peer.units()) if index >= asked and unit.key)
        print(f"key frame {key - asked + 1} access units after the request", file=sys.stderr)
        self.assertLess(key - last_key, 89)

        # Back to JPEG frames at the next tick, on a still screen too; the track gets nothing more.
        switched = time.monotonic()
        self.switch(peer, "tiles")
        frame = peer.wait_frames("video", jpegs + 1, timeout=10)[jpegs]
        print(f"first JPEG frame {(frame.arrival - switched) * 1000:.0f} ms after the switch to tiles",
              file=sys.stderr)
        self.assertLess(difference(frame.pixels(), expected_pattern(WIDTH, HEIGHT)), PICTURE_TOLERANCE)
        self.agent.wait_for_all(["🎬 Video track stopped", "🎬 H.264 tilstand deaktiveret (bruger JPEG tiles)",
                                 "🎬 Switched to tiles-only mode"])
        received = len(peer.units())
        time.sleep(1.5)  # 37 frames at the H.264 mode's rate
        self.assertLessEqual(len(peer.units()), received + 3)  # at most a few that were on their way

    def test_chromium_decodes_the_track(self):
        page = self.dashboard_page()
        page.call("dashboard.send", "data", {"type": "set_mode", "mode": "h264"})
        self.agent.wait_for("🎬 H.264 tilstand aktiveret (encoder: openh264)")
        page.call("dashboard.waitVideoFrames", 10, 20000, timeout=30)
        stats = page.call("dashboard.videoStats")
        print(f"Chromium: {stats}", file=sys.stderr)
        self.assertGreaterEqual(stats["framesDecoded"], 10)
        self.assertGreaterEqual(stats["keyFramesDecoded"], 1)
        self.assertEqual((stats["frameWidth"], stats["frameHeight"]), (WIDTH, HEIGHT))

        import numpy
        shown = page.call("dashboard.videoPixels", 16)
        self.assertEqual((shown["width"], shown["height"]), (WIDTH, HEIGHT))
        pixels = numpy.array(shown["samples"], dtype=numpy.uint8).reshape(HEIGHT // 16, WIDTH // 16, 3)
        expected = expected_pattern(WIDTH, HEIGHT)[8::16, 8::16]
        self.assertLess(difference(pixels, expected), PICTURE_TOLERANCE)

    def test_the_bit_rate_follows_the_controller(self):
        peer = self.connect()
        self.keep_active(peer)  # a frame that caught no change would otherwise count as an idle screen
        self.screen.fill("#404040")
        self.moving_picture()

        def bytes_per_frame(seconds=4):
            """The mean size of the access units received over `seconds`, after 1.5 s for the encoder to settle."""
            time.sleep(1.5)
            start, started = len(peer.units()), time.monotonic()
            time.sleep(seconds)
            units = peer.units()[start:]
            return sum(unit.size for unit in units) / max(1, len(units)), len(units) / (time.monotonic() - started)

        rates = []
        for kbps, mode in ((300, "h264"), (4000, None), (300, None)):
            self.switch(peer, mode, kbps)
            self.agent.wait_for_all([f"🎬 OpenH264 bitrate set to {kbps} kbps", f"🎬 Video bitrate set to {kbps} kbps"])
            rates.append((kbps, *bytes_per_frame()))
        print("bytes per access unit: " + ", ".join(f"asked {kbps} kbit/s: {size / 1024:.1f} KB at {fps:.1f} frames/s"
                                                    for kbps, size, fps in rates), file=sys.stderr)
        (_, low, _), (_, high, _), (_, low_again, _) = rates
        self.assertGreater(high, 1.2 * max(low, low_again))

    def agent_command(self, command):
        if self._testMethodName != "test_without_the_library_h264_is_refused_and_jpeg_goes_on":
            return command
        # A private mount namespace where the system's library reads as an empty file; the rest stays as it is.
        script = 'mount --bind /dev/null "$0" && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, SYSTEM_OPENH264, *command]

    def test_without_the_library_h264_is_refused_and_jpeg_goes_on(self):
        self.started_with("⚠️ OpenH264 init fejlede (failed to load OpenH264 DLL: ")
        self.started_with("🎬 Video encoder: software-jpeg")
        peer = self.connect()
        self.switch(peer, "h264")
        self.agent.wait_for("⚠️ Kan ikke aktivere H.264 - encoder understøtter ikke H.264 (encoder: software-jpeg)")
        seen = len(peer.frames("video"))
        self.screen.show_pattern(noisy=True)
        frame = peer.wait_frames("video", seen + 1)[seen]
        self.assertLess(streaming_test.mean_difference(frame, expected_pattern(WIDTH, HEIGHT, noise), block=8),
                        PICTURE_TOLERANCE)
        self.assertEqual(peer.video_frames, 0)
        self.assertFalse(peer.units())
        self.assertFalse(any("Downloading OpenH264" in line for line in self.agent.drain()))


if __name__ == "__main__":
    harness.main()
