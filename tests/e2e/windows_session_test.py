#!/usr/bin/python3
"""Whole sessions of the Windows agent under Wine: the end-to-end cases of the Linux agent that apply to it, run by the
same harness with the programs under Wine (wine.WineHost), and what the Windows desktop adds: a Windows test window
(tests/tools/test_window_main.cpp) whose picture reaches the controller through the GDI capture, whose EDIT control
receives the controller's click and keys through SendInput, and whose clipboard changes travel both ways.

    windows_session_test.py --wine STATE-FOLDER dravonik-agent.exe dravonik-login.exe dravonik-test-window.exe
"""
import fnmatch
import json
import queue
import subprocess
import threading
import time
import unittest

import harness
from harness import AgentTest
import session_test
import streaming_test
from streaming_test import RED, BLUE, TILE
from wine import WIDTH, HEIGHT

LABELS = ["video", "control", "file", "data"]  # "data" is the default channel



class Streaming(streaming_test.Streaming):
    def agent_env(self):
        return {}  # the screen is Wine's desktop, on the host's display


# The Linux cases that hold for every agent, run as they are.
SHARED = [
    (session_test.Sessions, "test_both_paths_connect_ping_and_end"),
    (session_test.Sessions, "test_takeover_through_check_session_kicked"),
    (session_test.Sessions, "test_kick_row_ends_the_session"),
    (Streaming, "test_killed_controller_is_noticed_within_ten_seconds"),
]


class TestWindow:
    """dravonik-test-window under Wine: its reports as they come (dicts), and its commands."""

    def __init__(self, command, env, place):
        self.place = place  # x, y, width, height on the screen
        self.process = subprocess.Popen([*command, *map(str, place)], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.events = queue.Queue()
        self.seen = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass  # Wine's own messages
        self.events.put(None)

    def wait(self, predicate, what, timeout=15):
        """The next report that satisfies `predicate` (reports before it are kept in `seen`)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self.events.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no {what} within {timeout} s; reported: {self.seen}") from None
            if event is None:
                self.events.put(None)
                raise AssertionError(f"the test window ended before {what}; reported: {self.seen}")
            self.seen.append(event)
            if predicate(event):
                return event

    def copy(self, text):
        self.process.stdin.write((json.dumps({"copy": text}) + "\n").encode())
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.thread.join(timeout=10)
        for pipe in (self.process.stdin, self.process.stdout):
            pipe.close()


class WindowsDesktop(AgentTest):
    """The agent's screen, input and clipboard on Wine's desktop, seen through a Windows test window."""

    PLACE = (128, 96, 320, 288)  # on tile boundaries; the squares take 320 x 256, the EDIT the rest
    EDIT_HEIGHT = 32  # as the test window makes it

    def before_agent_starts(self):
        self.window = TestWindow(self.HOST.command(self.WINDOW), self.machine.env, self.PLACE)
        self.addCleanup(self.window.stop)
        self.window.wait(lambda event: event["event"] == "ready", "ready window", timeout=30)

    def squares(self, frame):
        """Mean absolute difference per colour byte between the window's squares in `frame` and the known picture."""
        import numpy
        x, y, width, height = self.PLACE
        height -= self.EDIT_HEIGHT
        expected = numpy.empty((height, width, 3), dtype=numpy.uint8)
        ys, xs = numpy.mgrid[0:height, 0:width]
        red = ((xs // TILE) + (ys // TILE)) % 2 == 0
        expected[red], expected[~red] = RED, BLUE
        area = frame.pixels()[y:y + height, x:x + width]
        return float(numpy.abs(area.astype(float) - expected).mean())

    def test_frames_show_the_window(self):
        peer = self.peer("controller", connect=LABELS)
        first = peer.wait_frames("video", 1, timeout=20)[0]
        self.assertEqual(first.pixels().shape[:2], (HEIGHT, WIDTH))
        self.assertLess(self.squares(first), 12)
        # Wine has no desktop duplication: the frames come from the GDI capture.
        self.wait_until(lambda: any(f"✅ GDI capturer ready: {WIDTH}x{HEIGHT}" in line for line in self.agent.drain()),
                        "the GDI capturer")
        # The dashboard's frames show it as well.
        peer.close()
        self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=15)
        other = self.peer("dashboard", connect=["control", "data"])
        self.assertLess(self.squares(other.wait_frames("data", 1, timeout=20)[0]), 12)

    def test_click_and_keys_reach_the_window(self):
        peer = self.peer("controller", connect=LABELS)
        peer.wait_frames("video", 1, timeout=20)
        x, y, width, height = self.PLACE
        # A click on the squares, where the window reports it.
        peer.send("control", {"t": "mouse_click", "button": "left", "down": True, "x": x + 40, "y": y + 50})
        peer.send("control", {"t": "mouse_click", "button": "left", "down": False})
        click = self.window.wait(lambda event: event["event"] == "click", "click")
        self.assertEqual((click["button"], click["x"], click["y"]), ("left", x + 40, y + 50))
        # A click into the EDIT control, and keys typed there: "Hi 7" (shift held for the capital).
        peer.send("control", {"t": "mouse_click", "button": "left", "down": True, "x": x + 20,
                              "y": y + height - self.EDIT_HEIGHT // 2})
        peer.send("control", {"t": "mouse_click", "button": "left", "down": False})
        for message in ({"code": "ShiftLeft", "down": True}, {"code": "KeyH", "down": True, "shift": True},
                        {"code": "KeyH", "down": False, "shift": True}, {"code": "ShiftLeft", "down": False},
                        {"code": "KeyI", "down": True}, {"code": "KeyI", "down": False},
                        {"code": "Space", "down": True}, {"code": "Space", "down": False},
                        {"code": "Digit7", "down": True}, {"code": "Digit7", "down": False}):
            peer.send("control", {"t": "key", **message})
        self.window.wait(lambda event: event == {"event": "text", "text": "Hi 7"}, "the text Hi 7")
        self.assertEqual(peer.ping("control")["t"], "pong")

    def test_clipboard_both_ways(self):
        peer = self.peer("controller", connect=LABELS)
        self.agent.wait_for("📋 Clipboard monitor started")
        # From the controller to the Windows clipboard.
        peer.send("control", {"type": "clipboard_text", "content": "from the controller ✓"})
        self.agent.wait_for("✅ Clipboard text set on agent")
        self.window.wait(lambda event: event == {"event": "clipboard", "text": "from the controller ✓"},
                         "the controller's text on the clipboard")
        # From a Windows program's copy to the controller, once.
        self.window.copy("from windows ✓")
        message = peer.wait_message("data", lambda m: m.get("type") == "clipboard_text", timeout=15)
        self.assertEqual(message["content"], "from windows ✓")
        time.sleep(1.5)
        self.assertEqual([m for m in peer.messages("data") if m.get("type") == "clipboard_text"], [])


class WindowsFiles(AgentTest):
    """The file manager on Wine's drives: the drive list, Windows path joining, a listing of C:\\ and a file written by a
    Windows path and fetched by another spelling of it."""

    def test_drives_listing_and_a_file_by_windows_paths(self):
        import base64
        import os
        peer = self.peer("controller", connect=["control", "file", "data"])
        peer.send("file", {"op": "drives"})
        drives = peer.wait_message("file", lambda m: m.get("op") == "drives")["entries"]
        self.assertEqual([(d["name"], d["path"], d["dir"]) for d in drives], [("C:", "C:\\", True), ("Z:", "Z:\\", True)])
        peer.send("file", {"op": "list", "path": "C:\\"})
        root = peer.wait_message("file", lambda m: m.get("op") == "list")
        self.assertIn({"name": "users", "path": "C:\\users", "dir": True},
                      [{k: e[k] for k in ("name", "path", "dir")} for e in root["entries"]])
        peer.send("data", {"type": "drives_list"})
        self.assertEqual(peer.wait_message("data", lambda m: m.get("type") == "drives_list_response")["drives"],
                         ["C:\\", "Z:\\"])

        # Written by a Windows path (folders made on the way), listed with its joined path, fetched with slashes.
        content = os.urandom(150_000)
        target = "C:\\dravonik-files\\sub\\up.bin"
        for c in range(4):
            peer.send("file", {"op": "put", "path": target, "fid": 5, "c": c, "t": 4,
                               "data": base64.b64encode(content[c * 48000:(c + 1) * 48000]).decode()})
        self.assertEqual(peer.wait_message("file", lambda m: m.get("fid") == 5, 30), {"op": "ack", "fid": 5, "path": target})
        on_disk = os.path.join(self.HOST.prefix, "drive_c", "dravonik-files", "sub", "up.bin")
        with open(on_disk, "rb") as written:
            self.assertEqual(written.read(), content)
        peer.send("file", {"op": "list", "path": "C:/dravonik-files//sub/"})
        listing = peer.wait_message("file", lambda m: m.get("op") == "list")
        self.assertEqual([(e["name"], e["path"], e["size"]) for e in listing["entries"]],
                         [("up.bin", target, len(content))])
        peer.send("file", {"op": "get", "path": "c:/dravonik-files/sub/up.bin", "fid": 6})
        received = b""
        while True:
            reply = peer.wait_message("file", lambda m: m.get("fid") == 6 or m.get("op") == "err", 30)
            if reply["op"] != "put":
                break
            received += base64.b64decode(reply["data"])
        self.assertEqual(reply, {"op": "ack", "fid": 6, "path": "c:/dravonik-files/sub/up.bin"})
        self.assertEqual(received, content)
        peer.send("file", {"op": "rm", "path": "C:\\dravonik-files"})
        self.assertEqual(peer.wait_message("file", lambda m: m.get("op") == "ack"), {"op": "ack", "path": "C:\\dravonik-files"})
        self.assertFalse(os.path.exists(os.path.join(self.HOST.prefix, "drive_c", "dravonik-files")))


def load_tests(loader, tests, pattern):
    shared = [case(name) for case, name in SHARED]
    if loader.testNamePatterns:  # -k
        shared = [test for test in shared if any(fnmatch.fnmatchcase(test.id(), p) for p in loader.testNamePatterns)]
    suite = unittest.TestSuite(shared)
    suite.addTests(loader.loadTestsFromTestCase(WindowsDesktop))
    suite.addTests(loader.loadTestsFromTestCase(WindowsFiles))
    return suite


if __name__ == "__main__":
    harness.main(tools=["WINDOW"])
