#!/usr/bin/python3
"""How fast a connection request becomes a live connection: the real agent against the real local backend, in a
loopback-only network namespace, ten connections per signalling path. Prints the medians of
  offer row written -> answer read by the controller, and -> connection state "connected",
and the agent's own share (discovery hand-over to the answer being stored), taken from its log time stamps.
With --wine the programs are the Windows agent and sign-in, run under Wine with a prefix and display made in
STATE-FOLDER, so that the two agents can be compared.

    bench/session_bench.py [--wine STATE-FOLDER] <dravonik-agent> <dravonik-login> [connections]
"""
import datetime
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from controller import Account, Peer  # noqa: E402
from harness import Agent, Backend  # noqa: E402


def stamp(line):
    """The time stamp of an agent log line, in seconds."""
    day, clock = line.split(" ")[:2]
    return datetime.datetime.strptime(day + " " + clock, "%Y/%m/%d %H:%M:%S.%f").timestamp()


def measure(agent, account, device_id, role, count):
    figures = {"answer": [], "connected": [], "agent": [], "answer candidates": []}
    for _ in range(count):
        times = {}

        def on_event(event):
            if event["event"] in ("offer", "answer") and event["event"] not in times:
                times[event["event"]] = time.monotonic()
            elif event["event"] == "state" and event["state"] == "connected" and "connected" not in times:
                times["connected"] = time.monotonic()

        peer = Peer(account, device_id, role, poll_interval=0.005, on_event=on_event)
        session_id = peer.connect(["video", "control", "file"])
        peer.wait_state("connected", timeout=20)
        taken = agent.wait_for("📞 Incoming session")
        answered = agent.wait_for("📤 Sent answer")
        agent.wait_for("✅ WebRTC CONNECTED!")
        assert session_id in taken, taken
        figures["answer"].append(times["answer"] - times["offer"])
        figures["connected"].append(times["connected"] - times["offer"])
        figures["agent"].append(stamp(answered) - stamp(taken))
        figures["answer candidates"].append(peer.answer_sdp.count("a=candidate:"))
        peer.close()
        agent.wait_for("✅ Connection cleaned up - ready for new connections")
    return figures


def run(host, agent_path, login_path, count):
    backend = Backend()
    with tempfile.TemporaryDirectory() as folder:
        machine = host.machine(folder, backend)
        email, password, _ = backend.create_user("bench")
        subprocess.run(host.command(login_path, email, password), env=machine.env, check=True, capture_output=True,
                       timeout=60)
        agent = Agent(host.command(agent_path, "--console"), machine.env)
        try:
            agent.wait_for("🔄 Session polling started", host.start_timeout)
            account = Account.sign_in(backend.url, backend.anon_key, email, password)
            for role in ("controller", "dashboard"):
                figures = measure(agent, account, machine.device_id, role, count)
                median = {name: statistics.median(values) for name, values in figures.items()}
                print(f"{host.name:5} {role:10} median of {count}: offer -> answer {median['answer'] * 1000:7.1f} ms, "
                      f"offer -> connected {median['connected'] * 1000:7.1f} ms, "
                      f"agent hand-over -> answer stored {median['agent'] * 1000:6.1f} ms, "
                      f"candidates in the answer {max(figures['answer candidates'])}")
        finally:
            agent.stop()


if __name__ == "__main__":
    bench_host, arguments = harness.host_from_arguments(sys.argv[1:])
    harness.run_on(bench_host, lambda: run(bench_host, os.path.abspath(arguments[0]), os.path.abspath(arguments[1]),
                                           int(arguments[2]) if len(arguments) > 2 else 10))
