#!/usr/bin/python3
"""A controller that floods the control channel: the real agent streams a private X server (Xvfb) to the aiortc
controller while the controller sends thousands of input events, pings and malformed messages a second. Frames keep
coming during the flood, the agent keeps answering, and its memory stays within a bound. Loopback-only network
namespace, real backend."""
import sys
import threading
import time

import harness
from harness import AgentTest
from streaming_test import Painter, Screen

LABELS = ["video", "control", "data"]
RATE = 3000  # messages a second the controller tries to send
SECONDS = 10
# The agent's resident memory may grow by this much over the flood (its working set while streaming is about
# 100 MiB); a backlog of unhandled messages grows far past it.
RSS_GROWTH_BOUND = 64 * 1024 * 1024
# Longest pause between two frames while the screen changes every 100 ms.
FRAME_GAP_BOUND = 2.0


def flood_messages():
    """One round of what the flood sends: input events of every kind, pings numbered by the message, and messages
    that are no input at all."""
    return [
        {"t": "mouse_move", "x": 100, "y": 200},
        {"t": "mouse_move", "x": 0.5, "y": 0.25, "rel": True},
        {"t": "mouse_click", "button": "left", "down": True, "x": 10, "y": 10},
        {"t": "mouse_click", "button": "left", "down": False},
        {"t": "key", "code": "ShiftLeft", "down": True},
        {"t": "key", "code": "ShiftLeft", "down": False},
        {"t": "mouse_scroll", "delta": 0},
        lambda n: {"t": "ping", "ts": n},
        {"t": "no_such_event", "x": 1},
        {"type": "set_mode", "mode": "h264"},
        {"x": [1, 2, {"y": None}]},
    ]


def resident_bytes(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for process {pid}")


class ControlFlood(AgentTest):
    def agent_env(self):
        self.screen = Screen(self.folder.name)
        self.addCleanup(self.screen.stop)
        self.screen.show_pattern()
        return {"DISPLAY": self.screen.display}

    def test_a_flooded_control_channel_starves_nothing(self):
        peer = self.peer("controller", connect=LABELS)
        peer.wait_frames("video", 1, timeout=30)
        painter = Painter(self.screen.display)
        self.addCleanup(painter.close)
        pid = self.agent.process.pid

        # The screen changes all the time, before and during the flood; the memory before is taken once streaming
        # has settled.
        stop = threading.Event()
        colours = [0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF]

        def paint():
            n = 0
            while not stop.wait(0.1):
                n += 1
                painter.paint(colours[n % len(colours)])
        painter_thread = threading.Thread(target=paint, daemon=True)
        painter_thread.start()
        self.addCleanup(painter_thread.join, 10)
        self.addCleanup(stop.set)
        time.sleep(3)
        before = resident_bytes(pid)
        frames_before = len(peer.frames("video"))

        messages = flood_messages()
        started = time.monotonic()
        # The controller keeps little queued on its side, so that it still reads what the agent sends meanwhile.
        flood = peer.flood("control", messages, RATE, SECONDS, max_buffered=64 * 1024)
        peak = before
        while not flood.done():
            peak = max(peak, resident_bytes(pid))
            time.sleep(0.25)
        sent = flood.result(timeout=5)
        flood_end = time.monotonic()

        after_flood = resident_bytes(pid)
        peak = max(peak, after_flood)
        rate = sent / (flood_end - started)
        print(f"flood: {sent} messages in {flood_end - started:.1f} s ({rate:.0f}/s); agent RSS "
              f"{before / 2**20:.0f} MiB before, {peak / 2**20:.0f} MiB at most", file=sys.stderr)
        # Whatever the agent had queued is handled soon after: a fresh ping is answered.
        peer.ping("control", ts=-1, timeout=20)
        pongs = sum(1 for m in peer.messages("control") if m.get("t") == "pong")
        print(f"{pongs} of {sent // len(messages)} pings answered", file=sys.stderr)
        self.assertGreater(rate, 1000, "the flood was no flood")
        self.assertLess(peak - before, RSS_GROWTH_BOUND,
                        f"RSS {before / 2**20:.0f} MiB before the flood, {peak / 2**20:.0f} MiB at its peak")

        # Frames kept coming all through the flood.
        arrivals = [frame.arrival for frame in peer.frames("video")[frames_before:] if frame.arrival >= started]
        during = [t for t in arrivals if t <= flood_end]
        self.assertGreater(len(during), SECONDS, f"{len(during)} frames in {SECONDS} s of flood")
        gaps = [b - a for a, b in zip([started] + during, during + [flood_end])]
        self.assertLess(max(gaps), FRAME_GAP_BOUND, f"longest pause between frames: {max(gaps):.1f} s")

        # The connection serves on afterwards.
        self.assertEqual(peer.state, "connected")
        peer.wait_frames("video", len(peer.frames("video")) + 1, timeout=10)


if __name__ == "__main__":
    harness.main()
