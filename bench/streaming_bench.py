#!/usr/bin/python3
"""Streaming figures on a 1920 x 1080 screen that changes all the time: the real agent captures a private X server and
streams to the aiortc controller through the real backend, in a loopback-only network namespace. Prints frames per
second delivered, change-to-arrival latency (median and 95th percentile: from the moment the test changed the screen
to the arrival of the first frame showing it), agent CPU time per frame and bytes per frame.

    bench/streaming_bench.py <dravonik-agent> <dravonik-login> [seconds]
"""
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


def run():
    agent_path, login_path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    streaming_test.WIDTH, streaming_test.HEIGHT = 1920, 1080
    backend = Backend()
    with tempfile.TemporaryDirectory() as folder:
        screen = streaming_test.Screen(folder)
        machine = Machine(folder, backend)
        machine.env["DISPLAY"] = screen.display
        email, password, _ = backend.create_user("bench")
        subprocess.run([login_path, email, password], env=machine.env, check=True, capture_output=True, timeout=30)
        agent = Agent([agent_path, "--console"], machine.env)
        peer = None
        try:
            agent.wait_for("🔄 Session polling started")
            account = Account.sign_in(backend.url, backend.anon_key, email, password)
            peer = Peer(account, machine.device_id, "controller", keep_binary=16)
            peer.connect(["video", "control", "stats"])
            peer.wait_state("connected", timeout=20)
            peer.wait_frames("video", 1)

            # The screen changes colour every 25 ms (faster than the active mode's frame interval) and the controller's
            # pings count as input, so the agent stays in its interactive mode.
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

            before_frames = len(peer.frames("video"))
            before_bytes = peer.binary_count("video")[1]
            before_cpu = cpu_seconds(agent.process.pid)
            started = time.monotonic()
            changer = threading.Thread(target=change)
            changer.start()
            time.sleep(seconds)
            stop.set()
            changer.join()
            painter.close()
            elapsed = time.monotonic() - started
            cpu = cpu_seconds(agent.process.pid) - before_cpu
            frames = peer.frames("video")[before_frames:]
            sent_bytes = peer.binary_count("video")[1] - before_bytes

            # Latency: for each frame, from the last change to the colour it shows up to its arrival.
            latencies = []
            for frame in frames:
                pixel = [int(v) for v in frame.pixels()[streaming_test.TILE + 8, 8]]  # inside a foreground square
                shown = [at for at, rgb in changes
                         if at < frame.arrival and max(abs(a - b) for a, b in zip(pixel, rgb)) < 40]
                if shown:
                    latencies.append(frame.arrival - shown[-1])
            latencies.sort()
            p95 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.95))] if latencies else float("nan")
            print(f"1920x1080, {elapsed:.1f} s of a screen changing every 25 ms: {len(frames) / elapsed:.1f} frames/s "
                  f"delivered (the mode's target is 20), change-to-arrival median "
                  f"{statistics.median(latencies) * 1000 if latencies else float('nan'):.0f} ms, p95 {p95 * 1000:.0f} ms "
                  f"({len(changes)} changes), agent CPU {cpu / max(1, len(frames)) * 1000:.1f} "
                  f"ms/frame, {sent_bytes / max(1, len(frames)) / 1024:.1f} KB/frame")
            status = [line for line in agent.drain() if "📊 Mode:" in line]
            if status:
                print("last status line: " + status[-1].split(" ", 2)[2])
        finally:
            if peer:
                peer.close()
            agent.stop()
            screen.stop()


if __name__ == "__main__":
    isolation.main(run)
