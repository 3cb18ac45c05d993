#!/usr/bin/python3
"""A controller that floods the control channel: headless Chromium, whose WebRTC stack sends tens of thousands of
messages a second, connects to the real agent as the web dashboard and floods it with input events, pings and
malformed messages while the agent streams a private X server (Xvfb) that changes all the time. Frames keep coming
during the flood, the agent's memory stays within a bound, and it answers again right after. A flood of messages that
the agent throws away at once leaves its memory where it was. Loopback-only network namespace, real backend."""
import json
import sys
import threading
import time

import harness
from harness import AgentTest
from streaming_test import Painter, Screen

SECONDS = 10
# The agent's resident memory may grow by this much over the flood, and by the second figure over its second half.
# Measured on the 2-core development machine at the 35,000 to 50,000 messages a second that Chromium sends there:
# some 30 MiB and 8 to 14 MiB; before the agent bounded its queue of received messages, some 70 MiB and 35 MiB.
RSS_GROWTH_BOUND = 64 * 2**20
RSS_LATE_GROWTH_BOUND = 24 * 2**20
# Longest pause between two frames while the screen changes every 100 ms.
FRAME_GAP_BOUND = 2.0

FLOOD = [json.dumps(message) for message in (
    {"t": "mouse_move", "x": 100, "y": 200},
    {"t": "mouse_move", "x": 0.5, "y": 0.25, "rel": True},
    {"t": "mouse_click", "button": "left", "down": True, "x": 10, "y": 10},
    {"t": "mouse_click", "button": "left", "down": False},
    {"t": "key", "code": "ShiftLeft", "down": True},
    {"t": "key", "code": "ShiftLeft", "down": False},
    {"t": "mouse_scroll", "delta": 0},
    {"t": "ping", "ts": 1},
    {"t": "no_such_event", "x": 1},
    {"type": "set_mode", "mode": "h264"},
    {"x": [1, 2, {"y": None}]},
)] + ["{not json"]
# Messages that the agent throws away at once, so that only the WebRTC stack's receiving side holds the flood back.
# Its SCTP decoder queues received messages without a bound: before the agent dropped SCTP packets past its own bound
# there, the agent grew from some 43 MiB to 315 to 600 MiB over 15 s at 80,000 to 120,000 messages a second (all of it
# in use, in the decoder's queue, and never given back to the system afterwards); with it, by some 5 MiB at the
# 29,000 a second that the peer's SCTP then sends.
GARBAGE = ["{not json", "[", "{\"t\": 1", "\u00ff\u00fe", "null}"]
GARBAGE_SECONDS = 15
GARBAGE_RSS_GROWTH_BOUND = 32 * 2**20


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

    def paint_continuously(self):
        painter = Painter(self.screen.display)
        self.addCleanup(painter.close)
        colours = [0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF]
        self.repeat(0.1, lambda n: painter.paint(colours[n % len(colours)]))

    def connect(self):
        """Chromium as the dashboard, connected to the agent, with the first frame in."""
        return self.dashboard_page(["video", "control", "data"])

    def flood(self, page, texts, seconds):
        """Floods the control channel with `texts`; returns the messages sent, the seconds taken and the samples
        taken meanwhile: (seconds into the flood, agent's resident bytes, binary messages on the video channel)."""
        pid = self.agent.process.pid
        outcome = {}
        flood = threading.Thread(target=lambda: outcome.update(
            sent=page.call("dashboard.flood", "control", texts, seconds, timeout=seconds + 60)))
        started = time.monotonic()
        flood.start()
        samples = []
        while flood.is_alive():
            samples.append((time.monotonic() - started, resident_bytes(pid), page.call("dashboard.binaryCount",
                                                                                     "video")))
            time.sleep(0.25)
        flood.join()
        return outcome["sent"], time.monotonic() - started, samples

    def answers_again(self, page):
        """Right after a flood the agent answers again (a ping that meets what is still queued may be dropped, so it
        is sent again until one is answered)."""
        import chromium
        deadline = time.monotonic() + 20
        while True:
            try:
                page.call("dashboard.ping", "control", 7, 1000)
                break
            except chromium.BrowserError:
                self.assertLess(time.monotonic(), deadline, "no pong after the flood")
        self.assertEqual(page.call("dashboard.status")["connectionState"], "connected")

    def test_a_flooded_control_channel_starves_nothing(self):
        page = self.connect()
        self.paint_continuously()
        time.sleep(3)
        before = resident_bytes(self.agent.process.pid)
        sent, elapsed, samples = self.flood(page, FLOOD, SECONDS)
        peak = max(rss for _, rss, _ in samples)
        half = [rss for at, rss, _ in samples if at <= elapsed / 2]
        print(f"flood: {sent} messages in {elapsed:.1f} s ({sent / elapsed:.0f}/s); agent RSS "
              f"{before / 2**20:.0f} MiB before, {max(half) / 2**20:.0f} MiB in the first half, "
              f"{peak / 2**20:.0f} MiB at most", file=sys.stderr)
        self.assertGreater(sent / elapsed, 5000, "the flood was no flood")
        self.assertLess(peak - before, RSS_GROWTH_BOUND, "memory grew with the flood")
        self.assertLess(peak - max(half), RSS_LATE_GROWTH_BOUND, "memory still grew late in the flood")

        # Frames kept coming all through the flood.
        moments = [at for (at, _, count), (_, _, earlier) in zip(samples[1:], samples) if count > earlier]
        gaps = [b - a for a, b in zip([0.0] + moments, moments + [samples[-1][0]])]
        self.assertGreater(len(moments), 3, f"frames arrived at {moments}")
        self.assertLess(max(gaps), FRAME_GAP_BOUND, f"frames arrived at {moments}")
        self.answers_again(page)

    def test_a_garbage_flood_leaves_no_memory_behind(self):
        page = self.connect()
        pid = self.agent.process.pid
        time.sleep(3)
        before = resident_bytes(pid)
        sent, elapsed, samples = self.flood(page, GARBAGE, GARBAGE_SECONDS)
        peak = max(rss for _, rss, _ in samples)
        self.answers_again(page)
        after = resident_bytes(pid)
        print(f"garbage flood: {sent} messages in {elapsed:.1f} s ({sent / elapsed:.0f}/s); agent RSS "
              f"{before / 2**20:.0f} MiB before, {peak / 2**20:.0f} MiB at most, {after / 2**20:.0f} MiB after; "
              + " ".join(f"{at:.0f}s:{rss / 2**20:.0f}" for at, rss, _ in samples[::4]), file=sys.stderr)
        self.assertGreater(sent / elapsed, 5000, "the flood was no flood")
        self.assertLess(peak - before, GARBAGE_RSS_GROWTH_BOUND, "memory grew with the flood")
        self.assertLess(after - before, GARBAGE_RSS_GROWTH_BOUND, "memory stayed grown after the flood")


if __name__ == "__main__":
    harness.main()
