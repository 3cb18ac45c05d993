#!/usr/bin/python3
"""Remote control through the real agent: the aiortc controller's mouse, keyboard and clipboard messages reach a
private X server (Xvfb), where other X clients see them (xev records input, xclip owns and reads the clipboard), and the
X clipboard reaches the controller. Loopback-only network namespace, real backend."""
import base64
import re
import struct
import subprocess
import sys
import threading
import time
import zlib

import harness
from harness import AgentTest
from streaming_test import Painter, Screen, WIDTH, HEIGHT

LABELS = ["video", "control", "file", "data"]  # "data" is the default channel


class Recorder:
    """An xev window over the whole screen that records the key, button and motion events it receives, and its own
    mapping."""

    def __init__(self, display):
        self.process = subprocess.Popen(
            ["stdbuf", "-oL", "xev", "-display", display, "-geometry", f"{WIDTH}x{HEIGHT}+0+0",
             "-event", "keyboard", "-event", "button", "-event", "mouse", "-event", "structure"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.events = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        event = None
        for line in self.process.stdout:
            header = re.match(r"(\w+) event, serial", line)
            if header:
                event = {"type": header.group(1), "text": line}
                continue
            if event is None:
                continue
            event["text"] += line
            if (m := re.search(r"root:\((-?\d+),(-?\d+)\)", line)):
                event["root"] = (int(m.group(1)), int(m.group(2)))
            if (m := re.search(r"state 0x([0-9a-f]+)", line)):
                event["state"] = int(m.group(1), 16)
            if (m := re.search(r"button (\d+)", line)):
                event["button"] = int(m.group(1))
            if (m := re.search(r"\(keysym 0x[0-9a-f]+, ([^)]+)\)", line)):
                event["keysym"] = m.group(1)
            if (m := re.search(r'XLookupString gives \d+ bytes: (?:\(\w+\) "(.*)")?', line)):
                event["string"] = m.group(1) or ""
            # xev writes the blank line that separates events before the next one: an event is complete at its
            # last line.
            pointer = event["type"] in ("ButtonPress", "ButtonRelease", "MotionNotify")
            last = (pointer and "same_screen" in line) or (event["type"] == "MapNotify" and "override" in line)
            if last or line.strip().startswith("XFilterEvent") or line.strip() == "":
                with self.cond:
                    self.events.append(event)
                    self.cond.notify_all()
                event = None

    def wait(self, predicate, timeout=10, what="event"):
        """Waits for the first recorded event that satisfies `predicate` and returns it."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for event in self.events:
                    if predicate(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what}; recorded: {[e['type'] for e in self.events][-20:]}")
                self.cond.wait(left)

    def since(self, start):
        with self.cond:
            return list(self.events[start:])

    def count(self):
        with self.cond:
            return len(self.events)

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=10)


def png(width, height, rgb):
    """A PNG of one colour, written by hand (zlib only)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_size(data):
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise AssertionError(f"not a PNG: {data[:16]!r}")
    return struct.unpack(">II", data[16:24])


class RemoteControl(AgentTest):
    def agent_env(self):
        self.screen = Screen(self.folder.name)
        self.addCleanup(self.screen.stop)
        self.screen.show_pattern()
        return {"DISPLAY": self.screen.display}

    def xclip(self, *arguments, data=None):
        command = ["xclip", "-display", self.screen.display, "-selection", "clipboard", *arguments]
        if data is None:
            return subprocess.run(command, capture_output=True, timeout=10).stdout
        # xclip stays in the background as the owner until another client takes the clipboard.
        owner = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(data)
        owner.stdin.close()
        self.addCleanup(owner.kill)
        return owner

    def test_mouse_and_keys_reach_an_x_client(self):
        recorder = Recorder(self.screen.display)
        self.addCleanup(recorder.stop)
        recorder.wait(lambda e: e["type"] == "MapNotify", what="the xev window on the screen")
        peer = self.peer("controller", connect=LABELS)
        self.agent.wait_for("🖱️ Local cursor hidden")
        peer.wait_frames("video", 1)

        peer.send("control", {"t": "mouse_move", "x": 100, "y": 120})
        recorder.wait(lambda e: e["type"] == "MotionNotify" and e.get("root") == (100, 120), what="move to 100,120")
        peer.send("control", {"t": "mouse_move", "x": 0.5, "y": 0.25, "rel": True})
        recorder.wait(lambda e: e["type"] == "MotionNotify" and e.get("root") == (WIDTH // 2, HEIGHT // 4),
                      what="relative move")
        peer.send("data", {"t": "mouse_move", "x": 1e9, "y": -4})  # the default channel, clamped
        recorder.wait(lambda e: e["type"] == "MotionNotify" and e.get("root") == (WIDTH - 1, 0), what="clamped move")

        peer.send("control", {"t": "mouse_click", "button": "left", "down": True, "x": 200, "y": 210})
        peer.send("control", {"t": "mouse_click", "button": "left", "down": False})
        press = recorder.wait(lambda e: e["type"] == "ButtonPress" and e.get("button") == 1, what="left press")
        self.assertEqual(press["root"], (200, 210))
        recorder.wait(lambda e: e["type"] == "ButtonRelease" and e.get("button") == 1, what="left release")

        for delta, button in ((-120, 5), (120, 4)):
            peer.send("control", {"t": "mouse_scroll", "delta": delta})
            recorder.wait(lambda e, b=button: e["type"] == "ButtonRelease" and e.get("button") == b,
                          what=f"wheel button {button}")
        peer.send("control", {"t": "mouse_click", "button": "right", "down": True})
        peer.send("control", {"t": "mouse_click", "button": "right", "down": False})
        recorder.wait(lambda e: e["type"] == "ButtonRelease" and e.get("button") == 3, what="right release")

        # "KeyA" down and up types "a".
        peer.send("control", {"t": "key", "code": "KeyA", "down": True})
        peer.send("control", {"t": "key", "code": "KeyA", "down": False})
        typed = recorder.wait(lambda e: e["type"] == "KeyPress" and e.get("keysym") == "a", what="a pressed")
        self.assertEqual(typed["string"], "a")
        recorder.wait(lambda e: e["type"] == "KeyRelease" and e.get("keysym") == "a", what="a released")

        # ctrl+c as a controller sends it: one tap of c with ctrl held; the release of c injects nothing.
        start = recorder.count()
        for message in ({"code": "ControlLeft", "down": True}, {"code": "KeyC", "down": True, "ctrl": True},
                        {"code": "KeyC", "down": False, "ctrl": True}, {"code": "ControlLeft", "down": False}):
            peer.send("control", {"t": "key", **message})
        recorder.wait(lambda e: e["type"] == "KeyRelease" and e.get("keysym") == "c", what="c released")
        peer.send("control", {"t": "key", "code": "KeyB", "down": True})
        peer.send("control", {"t": "key", "code": "KeyB", "down": False})
        recorder.wait(lambda e: e["type"] == "KeyRelease" and e.get("keysym") == "b", what="b released")
        keys = [e for e in recorder.since(start) if e["type"] in ("KeyPress", "KeyRelease") and e.get("keysym") == "c"]
        self.assertEqual([e["type"] for e in keys], ["KeyPress", "KeyRelease"], keys)
        self.assertTrue(keys[0]["state"] & 0x4, keys[0])  # ControlMask
        self.assertFalse(next(e for e in recorder.since(start) if e.get("keysym") == "b")["state"] & 0x4)

        # Bad input: nothing breaks, the next event still arrives.
        for message in ("not json", {"t": "key", "code": "NoSuchKey", "down": True},
                        {"t": "mouse_click", "button": "Middle", "down": True}, {"t": "mouse_move", "x": "a"},
                        {"t": ["x"]}, {"t": "mouse_scroll", "delta": 1e308}):
            peer.send("control", message)
            peer.send("data", message)
        self.agent.wait_for("❌ Mouse click error: unknown button: Middle")
        peer.send("control", {"t": "mouse_move", "x": 321, "y": 123})
        recorder.wait(lambda e: e["type"] == "MotionNotify" and e.get("root") == (321, 123), what="move after bad input")
        self.assertEqual(peer.ping("control")["t"], "pong")

        # A click wakes the streaming loop between its ticks: the screen changes, the click follows at once, and the
        # frame showing the change arrives without waiting for the tick (reported, not asserted on time).
        recorder.stop()
        painter = Painter(self.screen.display)
        self.addCleanup(painter.close)
        delays = []
        for colour in (0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x808080):
            time.sleep(1.2)  # the loop is idle again
            frames_before = len(peer.frames("video"))
            painter.paint(colour, colour)
            sent = time.monotonic()
            peer.send("control", {"t": "mouse_click", "button": "left", "down": False})
            frame = peer.wait_frames("video", frames_before + 1)[frames_before]
            delays.append((frame.arrival - sent) * 1000)
        print(f"click to next frame: {' '.join(f'{d:.0f}' for d in delays)} ms (median {sorted(delays)[2]:.0f})",
              file=sys.stderr)

        peer.close()
        self.agent.wait_for("🖱️ Local cursor restored")

    def test_clipboard_both_ways(self):
        peer = self.peer("controller", connect=LABELS)
        self.agent.wait_for("📋 Clipboard monitor started")

        def clipboard_messages(kind):
            return [m for m in peer.messages("data") if m.get("type") == kind]

        # Text copied by another X client reaches the controller once.
        self.xclip("-i", data="from the x side ✓".encode())
        message = peer.wait_message("data", lambda m: m.get("type") == "clipboard_text")
        self.assertEqual(message["content"], "from the x side ✓")
        time.sleep(1.5)
        self.assertEqual(clipboard_messages("clipboard_text"), [])

        # An image likewise, as a PNG of the same picture.
        self.xclip("-t", "image/png", "-i", data=png(40, 30, (10, 200, 30)))
        message = peer.wait_message("data", lambda m: m.get("type") == "clipboard_image")
        self.assertEqual(png_size(base64.b64decode(message["content"], validate=True)), (40, 30))
        time.sleep(1.5)
        self.assertEqual(clipboard_messages("clipboard_image"), [])

        # Text and an image from the controller land in the X clipboard and do not come back.
        peer.send("control", {"type": "clipboard_text", "content": "from the controller ✓"})
        self.agent.wait_for("✅ Clipboard text set on agent")
        self.assertEqual(self.xclip("-o").decode(), "from the controller ✓")
        sent_png = png(64, 48, (250, 0, 0))
        peer.send("data", {"type": "clipboard_image", "content": base64.b64encode(sent_png).decode()})
        self.agent.wait_for("?? Agent clipboard updated with image")
        self.assertEqual(png_size(self.xclip("-t", "image/png", "-o")), (64, 48))
        time.sleep(1.5)
        self.assertEqual(clipboard_messages("clipboard_text") + clipboard_messages("clipboard_image"), [])

        # Bytes that are no PNG are stored as they are; invalid Base64 changes nothing.
        raw = b"\xff\xd8\xff\xe0 not really a jpeg"
        peer.send("control", {"type": "clipboard_image", "content": base64.b64encode(raw).decode()})
        self.agent.wait_for(f"?? Agent clipboard set with raw image ({len(raw)} bytes)")
        self.assertEqual(self.xclip("-t", "image/png", "-o"), raw)
        peer.send("control", {"type": "clipboard_image", "content": "%%% not base64"})
        peer.send("data", {"type": "clipboard_image", "content": "%%% not base64"})
        self.agent.wait_for_all(["❌ Failed to decode clipboard image: ", "? Failed to decode clipboard image: "])
        self.assertEqual(self.xclip("-t", "image/png", "-o"), raw)

        # Too large: a text of 10 MiB + 1 byte is logged once and not sent.
        self.xclip("-i", data=b"x" * (10 * 1024 * 1024 + 1))
        self.agent.wait_for("⚠️ Clipboard text too large (>10MB), skipping", timeout=30)
        time.sleep(1.5)
        self.assertEqual(clipboard_messages("clipboard_text"), [])
        self.assertEqual(sum("Clipboard text too large" in line for line in self.agent.drain()), 1)

        # An image of 60 MiB likewise.
        self.xclip("-t", "image/png", "-i", data=bytes(range(256)) * (60 * 4096))
        self.agent.wait_for("⚠️ Clipboard image too large (>50MB), skipping", timeout=60)
        time.sleep(1.5)
        self.assertEqual(clipboard_messages("clipboard_image"), [])
        self.assertEqual(sum("Clipboard image too large" in line for line in self.agent.drain()), 1)
        self.assertEqual(peer.ping("control")["t"], "pong")

        # A small PNG stating 16384 x 16384 pixels is refused from its header, once, while the agent keeps serving.
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        bomb = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16384, 16384, 1, 0, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"\x00" * (16384 * 2049), 9)) + chunk(b"IEND", b""))
        self.xclip("-t", "image/png", "-i", data=bomb)
        refusal = "❌ Failed to convert image: image of 16384x16384 pixels refused"
        self.agent.wait_for(refusal, timeout=30)
        self.assertEqual(peer.ping("control")["t"], "pong")

        # The monitor ends with the default channel; the next connection's monitor does not look at the bomb again.
        peer.close()
        self.agent.wait_for("📋 Clipboard monitor stopped")
        again = self.peer("controller", connect=LABELS)
        self.agent.wait_for("📋 Clipboard monitor started")
        time.sleep(1.5)
        self.assertEqual(again.ping("control")["t"], "pong")
        self.assertEqual(sum(refusal in line for line in self.agent.drain()), 1)
        self.assertEqual([m for m in again.messages("data") if m.get("type") == "clipboard_image"], [])
        again.close()


if __name__ == "__main__":
    harness.main()
