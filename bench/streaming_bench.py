#!/usr/bin/python3
"""Streaming figures on a 1920 x 1080 screen that changes all the time: the real agent captures a private X server and
streams to the aiortc controller through the real backend, in a loopback-only network namespace, first as JPEG frames
on the video channel, then as H.264 on the video track (the controller's "set_mode"). Prints for each frames per
second decoded, change-to-decoded latency (median and 95th percentile: from the moment the test changed the screen
until the first frame showing it was decoded), agent CPU time per frame, bytes per frame and the bit rate.

    bench/streaming_bench.py <dravonik-agent> <dravonik-login> [seconds]
"""
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import isolation  # noqa: E402
import streaming_test  # noqa: E402
from controller import Account, Peer  # noqa: E402
from harness import Agent, Backend, Machine  # noqa: E402

COLOURS = [0xff0000, 0x00ff00, 0x0000ff, 0xffffff]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def colour_at(frame):
    """The colour of the decoded picture inside a foreground square of the pattern (a tiny scaled copy suffices: the
    pattern's squares are 32 pixels wide, and the probe runs in the controller's event loop for every picture)."""
    small = frame.reformat(width=frame.width // 8, height=frame.height // 8, format="rgb24").to_ndarray()
    return [int(v) for v in small[(streaming_test.TILE + 8) // 8, 1]]


def measure(agent, peer, screen, seconds, label, settle=0.0):
    """Changes the screen for `seconds` and returns the figures of what reached the controller meanwhile: JPEG frames
    on channel `label`, or decoded H.264 pictures of the track when `label` is None."""
    changes = []
    stop = threading.Event()
    painter = streaming_test.Painter(screen.display)

    def change():
        n = 0
        while not stop.is_set():
            n += 1
            colour = COLOURS[n % len(COLOURS)]
            painter.paint(colour)
            changes.append((time.monotonic(), (colour >> 16, (colour >> 8) & 255, colour & 255)))
            if n % 4 == 0:
                peer.send("control", {"t": "ping", "ts": n})
            time.sleep(max(0.0, 0.025 - (time.monotonic() - changes[-1][0])))

    changer = threading.Thread(target=change)
    changer.start()
    time.sleep(settle)
    if label:
        before_frames, before_bytes = len(peer.frames(label)), peer.binary_count(label)[1]
    else:
        before_frames, before_units = len(peer.probes), len(peer.units())
    before_cpu = cpu_seconds(agent.process.pid)
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(agent.process.pid) - before_cpu
    if label:
        frames = peer.frames(label)[before_frames:]
        sent_bytes = peer.binary_count(label)[1] - before_bytes
    else:
        frames = list(peer.probes)[before_frames:]
        sent_bytes = sum(unit.size for unit in peer.units()[before_units:])
    stop.set()
    changer.join()
    painter.close()

    # Latency: for each frame, from the last change to the colour it shows up to its arrival (JPEG) or the end of its
    # decoding (H.264); JPEG frames are decoded afterwards, and their decoding time is added.
    latencies, decoding = [], []
    for frame in frames:
        if label:
            decode_started = time.monotonic()
            pixel = [int(v) for v in frame.pixels()[streaming_test.TILE + 8, 8]]  # inside a foreground square
            decoding.append(time.monotonic() - decode_started)
            arrival = frame.arrival + decoding[-1]
        else:
            arrival, pixel = frame
        shown = [at for at, rgb in changes if at < arrival and max(abs(a - b) for a, b in zip(pixel, rgb)) < 40]
        if shown:
            latencies.append(arrival - shown[-1])
    latencies.sort()
    return {"elapsed": elapsed, "frames": len(frames), "changes": len(changes), "cpu": cpu, "bytes": sent_bytes,
            "latencies": latencies, "decoding": statistics.median(decoding) if decoding else 0.0}


def report(what, figures, target):
    latencies, frames = figures["latencies"], max(1, figures["frames"])
    p95 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.95))] if latencies else float("nan")
    median = statistics.median(latencies) if latencies else float("nan")
    decoding = f", JPEG decoding {figures['decoding'] * 1000:.1f} ms included" if figures["decoding"] else ""
    return (f"{what}, 1920x1080, {figures['elapsed']:.1f} s of a screen changing every 25 ms: "
            f"{figures['frames'] / figures['elapsed']:.1f} frames/s decoded ({target}), change-to-decoded median "
            f"{median * 1000:.0f} ms, p95 {p95 * 1000:.0f} ms ({figures['changes']} changes{decoding}), agent CPU "
            f"{figures['cpu'] / frames * 1000:.1f} ms/frame, {figures['bytes'] / frames / 1024:.1f} KB/frame, "
            f"{figures['bytes'] * 8 / figures['elapsed'] / 1e6:.2f} Mbit/s")


@contextlib.contextmanager
def connected_agent(agent_path, login_path, backend, folder, display, **peer_options):
    """The agent, signed in with a new account of `backend` and capturing `display`, and a controller connected to it
    that has its first frame: (agent, peer). Both are stopped at the end."""
    machine = Machine(folder, backend)
    machine.env["DISPLAY"] = display
    email, password, _ = backend.create_user("bench")
    subprocess.run([login_path, email, password], env=machine.env, check=True, capture_output=True, timeout=30)
    agent = Agent([agent_path, "--console"], machine.env)
    peer = None
    try:
        agent.wait_for("🔄 Session polling started")
        account = Account.sign_in(backend.url, backend.anon_key, email, password)
        peer = Peer(account, machine.device_id, "controller", **peer_options)
        peer.connect(["video", "control", "stats"])
        peer.wait_state("connected", timeout=20)
        peer.wait_frames("video", 1)
        yield agent, peer
    finally:
        if peer:
            peer.close()
        agent.stop()


def run():
    agent_path, login_path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    streaming_test.WIDTH, streaming_test.HEIGHT = 1920, 1080
    backend = Backend()
    with tempfile.TemporaryDirectory() as folder:
        screen = streaming_test.Screen(folder)
        try:
            with connected_agent(agent_path, login_path, backend, folder, screen.display, keep_binary=16,
                                 probe=colour_at) as (agent, peer):
                # The screen changes colour every 25 ms (faster than any mode's frame interval) and the controller's
                # pings count as input, so the agent stays in its interactive mode.
                jpeg = measure(agent, peer, screen, seconds, "video")
                print(report("JPEG frames on the video channel", jpeg, "the mode's target is 20"))
                status = [line for line in agent.drain() if "📊 Mode:" in line]
                if status:
                    print("last status line: " + status[-1].split(" ", 2)[2])

                # The same with H.264 on the video track (decoded by the controller), once the encoder has settled.
                peer.send("stats", {"type": "set_mode", "mode": "h264"})
                agent.wait_for("🎬 H.264 tilstand aktiveret")
                peer.wait_pictures(1, timeout=20)
                h264 = measure(agent, peer, screen, seconds, None, settle=2)
                print(report("H.264 on the video track", h264, "the mode's target is 25"))
        finally:
            screen.stop()


if __name__ == "__main__":
    isolation.main(run)
