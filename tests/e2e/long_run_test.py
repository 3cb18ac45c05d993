#!/usr/bin/python3
"""A long run of the real agent: many sessions one after the other, each connected, streamed for a moment and ended
(closed by the controller, or its controller gone without a word and taken over with a kick, or noticed as lost), in a
loopback-only network namespace with a private X server. What the agent holds after the last session (threads, open
descriptors, resident memory) matches what it held after the first few."""
import os
import sys
import time

from controller import send_kick
import harness
from harness import AgentTest
from streaming_test import Screen

SESSIONS = int(os.environ.get("DRAVONIK_LONG_RUN_SESSIONS", "200"))
WARM_UP = 5  # sessions before the first measure: pools, caches and the encoder's buffers are filled by then
# What the agent may hold more after the last session than after the warm-up. A session used to leave a thread, about
# 11 descriptors and more than a megabyte behind, so these bounds are far below what a leak per session adds up to.
EXTRA_THREADS = 2
EXTRA_DESCRIPTORS = 4
EXTRA_RESIDENT_KIB = 24 * 1024


def footprint(pid):
    """(threads, open descriptors, resident KiB) of a process."""
    threads = len(os.listdir(f"/proc/{pid}/task"))
    descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    resident = 0
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                resident = int(line.split()[1])
    return threads, descriptors, resident


class LongRun(AgentTest):
    def agent_env(self):
        self.screen = Screen(self.folder.name)
        self.addCleanup(self.screen.stop)
        self.screen.show_pattern()
        return {"DISPLAY": self.screen.display}

    def settled_footprint(self, within=None, seconds=5.0):
        """The lowest figures of a short while (connections are torn down in the background); with `within`, returns
        as soon as they are within that bound."""
        pid = self.agent.process.pid
        lowest = footprint(pid)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not (within and within(lowest)):
            time.sleep(0.2)
            lowest = tuple(min(a, b) for a, b in zip(lowest, footprint(pid)))
        return lowest

    def test_many_sessions_leave_nothing_behind(self):
        abandoned = None  # a controller gone without a word, whose session the next one takes over
        first = None
        for number in range(SESSIONS):
            peer = self.peer("dashboard" if number % 2 else "controller")
            if abandoned is not None:
                send_kick(self.account, abandoned.session_id)
            peer.connect(["video", "control"])
            peer.wait_state("connected", timeout=30)
            if abandoned is not None:
                # The kick ends the old connection before the agent takes the new offer.
                self.agent.wait_for("Kicked by new controller", timeout=10)
                self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=10)
                abandoned = None
            peer.recv_binary("video", timeout=20)
            self.assertEqual(peer.ping("control", ts=number)["ts"], number)
            ending = number % 10
            if ending == 9:
                peer.abandon()
                abandoned = peer
                continue
            if ending == 4 and number < 50:
                # Gone without a word and nobody takes over: the agent notices the loss by itself (this takes a
                # while, so only a few sessions end this way).
                peer.abandon()
            else:
                peer.close()
            self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=60)
            if number + 1 == WARM_UP:
                first = self.settled_footprint()
                print(f"after {WARM_UP} sessions: {first[0]} threads, {first[1]} descriptors, {first[2]} KiB",
                      file=sys.stderr)
        if abandoned is not None:
            self.agent.wait_for("✅ Connection cleaned up - ready for new connections", timeout=60)

        bound = (first[0] + EXTRA_THREADS, first[1] + EXTRA_DESCRIPTORS, first[2] + EXTRA_RESIDENT_KIB)
        last = self.settled_footprint(within=lambda now: all(a <= b for a, b in zip(now, bound)), seconds=20)
        print(f"after {SESSIONS} sessions: {last[0]} threads, {last[1]} descriptors, {last[2]} KiB", file=sys.stderr)
        self.assertLessEqual(last[0], bound[0], "threads")
        self.assertLessEqual(last[1], bound[1], "open descriptors")
        self.assertLessEqual(last[2], bound[2], "resident memory (KiB)")


if __name__ == "__main__":
    harness.main()
