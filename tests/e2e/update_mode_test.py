#!/usr/bin/python3
"""Update mode end to end: a newer build of the agent, started with --update-from, replaces the installed executable
and starts it from its place; an installed executable that stays in use keeps its place and version.

The newer build is the agent itself with its version text changed (v2.65.0 -> v2.66.0, the same length), so the
replaced file and what it reports tell the two apart. With --wine the Windows build runs under Wine, and
--holder names the Windows program that keeps the installed executable in use."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
AGENT = WINE_STATE = HOLDER = None
OLD_VERSION, NEW_VERSION = b"v2.65.0", b"v2.66.0"
STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\] (.*)$")


def windows_path(path):
    return "Z:" + path.replace("/", "\\") if WINE_STATE else path


def command(program, *arguments):
    if WINE_STATE:
        return [os.path.join(REPO, "scripts", "wine-run"), WINE_STATE, program, *arguments]
    return [program, *arguments]


def environment():
    env = {key: value for key, value in os.environ.items() if key != "DISPLAY" or WINE_STATE}
    if WINE_STATE:
        # The copies find the DLLs of the build beside the tested program.
        env["WINEPATH"] = windows_path(os.path.dirname(AGENT))
    return env


def reported_version(program):
    done = subprocess.run(command(program, "-help"), capture_output=True, env=environment(), timeout=90)
    first = (done.stdout + done.stderr).decode("utf-8", "replace").splitlines()
    return first[0] if first else ""


def lines(log_path):
    with open(log_path, encoding="utf-8") as log:
        text = log.read()
    found = []
    for line in text.splitlines():
        match = STAMP.match(line)
        assert match, f"not an update log line: {line!r}"
        found.append(match.group(1))
    return found


class UpdateMode(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="dravonik-update-")
        suffix = ".exe" if WINE_STATE else ""
        self.old = os.path.join(self.folder, "install", "dravonik-agent" + suffix)
        self.new = os.path.join(self.folder, "updates", "v2.66.0", "dravonik-agent-v2.66.0" + suffix)
        os.makedirs(os.path.dirname(self.old))
        os.makedirs(os.path.dirname(self.new))
        with open(AGENT, "rb") as agent:
            self.old_bytes = agent.read()
        self.assertIn(OLD_VERSION, self.old_bytes)
        self.new_bytes = self.old_bytes.replace(OLD_VERSION, NEW_VERSION)
        for path, data in ((self.old, self.old_bytes), (self.new, self.new_bytes)):
            with open(path, "wb") as out:
                out.write(data)
            os.chmod(path, 0o755)
        self.holders = []

    def tearDown(self):
        for holder in self.holders:
            if holder.poll() is None:
                holder.kill()
                holder.wait(timeout=30)
            holder.stdin.close()
            holder.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def hold(self):
        """Another Windows process holding the installed executable open for reading, sharing reading only, until its
        input ends."""
        holder = subprocess.Popen(command(HOLDER, windows_path(self.old)), env=environment(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.holders.append(holder)
        self.assertEqual(holder.stdout.readline().strip(), b"held")
        return holder

    def run_update(self):
        output = os.path.join(self.folder, "update-mode.out")
        with open(output, "wb") as out:
            # The agent it starts inherits this output file, not a pipe the test would wait on.
            updater = subprocess.Popen(command(self.new, "--update-from", windows_path(self.old)), env=environment(),
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            self.assertEqual(updater.wait(timeout=90), 0)
        return lines(self.old + ".update.log")

    def started_from(self, path, seconds=10):
        """Whether a process runs the program at the path (Linux: its executable; Wine: its command line)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if WINE_STATE:
                        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                            found = windows_path(path).lower().encode() in cmdline.read().lower()
                    else:
                        found = os.readlink(f"/proc/{pid}/exe") == path
                except OSError:
                    continue
                if found:
                    return int(pid)
            time.sleep(0.02)
        return None

    def test_replaces_the_installed_executable_and_starts_it(self):
        self.assertIn("v2.65.0", reported_version(self.old))
        found = self.run_update()
        old, new = windows_path(self.old), windows_path(self.new)
        self.assertEqual(found, ["Update mode started", f"Old exe: {old}", f"New exe: {new}",
                                 "Waiting for old exe to exit...", "Old exe is unlocked", "Deleting old exe...",
                                 "Old exe deleted", f"Copying {new} to {old}", "Copy complete",
                                 "Starting agent from original location...", "Update complete!"])
        with open(self.old, "rb") as replaced:
            self.assertEqual(replaced.read(), self.new_bytes)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.old))),
                         sorted([os.path.basename(self.old), os.path.basename(self.old) + ".update.log"]))
        # The agent started from there runs on (its window), or has already said why it cannot: either way its own
        # lines follow update mode's in the output they share.
        started = self.started_from(self.old, seconds=3)
        if started:
            os.kill(started, 9)
        else:
            with open(os.path.join(self.folder, "update-mode.out"), encoding="utf-8", errors="replace") as out:
                others = [line for line in out.read().splitlines() if line and not STAMP.match(line)]
            self.assertTrue(others, "nothing ran from the installed executable's place")
        self.assertIn("v2.66.0", reported_version(self.old))

    def test_an_executable_in_use_keeps_its_place(self):
        if not HOLDER:
            self.skipTest("Linux lets a file in use be replaced: this needs the Windows holder (--holder)")
        holder = self.hold()
        found = self.run_update()
        old, new = windows_path(self.old), windows_path(self.new)
        # The wait gives up silently; deleting and replacing are refused, and nothing is started.
        self.assertEqual(found[:5], ["Update mode started", f"Old exe: {old}", f"New exe: {new}",
                                     "Waiting for old exe to exit...", "Deleting old exe..."])
        self.assertEqual(len(found), 8, found)
        self.assertTrue(found[5].startswith(f"WARNING: Failed to delete old exe: remove {old}: "), found[5])
        self.assertEqual(found[6], f"Copying {new} to {old}")
        self.assertTrue(found[7].startswith("ERROR: Failed to create destination: "), found[7])
        self.assertIsNone(holder.poll(), "the holder should still hold the file")
        holder.stdin.close()
        self.assertEqual(holder.wait(timeout=60), 0)
        with open(self.old, "rb") as kept:
            self.assertEqual(kept.read(), self.old_bytes)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.old))),
                         sorted([os.path.basename(self.old), os.path.basename(self.old) + ".update.log"]))
        self.assertIn("v2.65.0", reported_version(self.old))


def main():
    global AGENT, WINE_STATE, HOLDER
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", help="Wine state folder: run the Windows build under Wine")
    parser.add_argument("--holder", help="Windows program that holds a file open without delete or write sharing")
    parser.add_argument("agent")
    options, rest = parser.parse_known_args()
    AGENT, WINE_STATE = os.path.abspath(options.agent), options.wine and os.path.abspath(options.wine)
    HOLDER = options.holder and os.path.abspath(options.holder)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
