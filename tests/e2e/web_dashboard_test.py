#!/usr/bin/python3
"""The web dashboard (web/) as a person uses it, in Debian's headless Chromium driven by playwright-core
(web/e2e/browser.mjs), against the local backend that serves it and the real agent on a private X server, in a
loopback-only network namespace: sign-in, the device online, a session whose canvas shows the X screen, input and
clipboard reaching X clients, files both ways, stream settings (H.264 on the same canvas), disconnect, other accounts.
Screenshots of the sign-in page, the device list and a live session go to the output folder.

    web_dashboard_test.py AGENT LOGIN OUTPUT-FOLDER [unittest arguments]
"""
import hashlib
import json
import os
import queue
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import harness
from harness import AgentTest
from remote_control_test import Recorder
from streaming_test import Screen, WIDTH, HEIGHT, TILE, squares

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WEB = os.path.join(REPO, "web")
DRIVER = os.path.join(WEB, "e2e", "browser.mjs")


def sha256(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def setUpModule():
    # The backend serves web/dist as it is on disk: build it from the current sources (esbuild, well under a second).
    subprocess.run(["node", os.path.join(WEB, "build.mjs")], cwd=WEB, check=True, timeout=120)


class Browser:
    """web/e2e/browser.mjs: one JSON command a line in, one answer a line out."""

    def __init__(self, folder):
        self.log = open(os.path.join(folder, "browser.log"), "ab")
        self.process = subprocess.Popen(["node", DRIVER], cwd=WEB, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, text=True)
        self.answers = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.number = 0

    def _read(self):
        for line in self.process.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def __call__(self, op, **arguments):
        """Runs `op`; waiting operations take their time limit in milliseconds as `ms`."""
        timeout = arguments.get("ms", 20000) / 1000 + 40
        self.number += 1
        self.process.stdin.write(json.dumps({"id": self.number, "op": op, **arguments}) + "\n")
        self.process.stdin.flush()
        try:
            answer = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"browser: no answer to {op} within {timeout} s") from None
        if answer is None:
            raise AssertionError(f"browser: the driver ended during {op}")
        if "error" in answer:
            page_log = self.answers_log()
            raise AssertionError(f"browser: {op} {arguments}: {answer['error']}\npage log:\n{page_log}")
        return answer["result"]

    def answers_log(self):
        try:
            self.number += 1
            self.process.stdin.write(json.dumps({"id": self.number, "op": "log"}) + "\n")
            self.process.stdin.flush()
            answer = self.answers.get(timeout=10)
            return "\n".join(answer.get("result") or []) if answer else ""
        except (OSError, queue.Empty):
            return ""

    def close(self):
        try:
            self("close")
        except AssertionError:
            pass
        self.process.stdin.close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=5)
        self.process.stdout.close()
        self.log.close()


# Samples the canvas at the centres of the X screen's tiles; returns the canvas size and [x, y, r, g, b] per sample.
SAMPLE = """(() => {
  const canvas = document.getElementById("screen");
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  const samples = [];
  for (let y = %(tile)d / 2; y < %(height)d; y += %(tile)d * 3) {
    for (let x = %(tile)d / 2; x < %(width)d; x += %(tile)d * 3) {
      const cx = Math.floor(x * canvas.width / %(width)d), cy = Math.floor(y * canvas.height / %(height)d);
      const at = (cy * canvas.width + cx) * 4;
      samples.push([x, y, data[at], data[at + 1], data[at + 2]]);
    }
  }
  return {width: canvas.width, height: canvas.height, samples};
})()""" % {"tile": TILE, "width": WIDTH, "height": HEIGHT}


def red_or_blue(r, g, b):
    if r > 160 and g < 90 and b < 90:
        return "red"
    if b > 160 and r < 90 and g < 90:
        return "blue"
    return "other"


class WebDashboard(AgentTest):
    """OUTPUT (the screenshots' folder) comes from the command line."""

    def agent_env(self):
        self.screen = Screen(self.folder.name)
        self.addCleanup(self.screen.stop)
        self.screen.show_pattern()
        return {"DISPLAY": self.screen.display}

    def setUp(self):
        super().setUp()
        self.url = self.backend.url + "/dashboard/"
        os.makedirs(self.OUTPUT, exist_ok=True)
        self.browser = self.open_browser()

    def open_browser(self):
        """A browser of its own (a new, empty profile) showing the dashboard's sign-in page."""
        profile = tempfile.mkdtemp(prefix="dravonik-web-profile-")
        self.addCleanup(shutil.rmtree, profile, True)
        browser = Browser(self.folder.name)
        self.addCleanup(browser.close)
        browser("launch", profile=profile, origin=self.backend.url)
        browser("goto", url=self.url)
        browser("waitFor", selector="#signin-form")
        return browser

    def sign_in(self, email, password, browser=None):
        browser = browser or self.browser
        browser("fill", selector="#email", value=email)
        browser("fill", selector="#password", value=password)
        browser("click", selector="#signin")

    def error_text(self, browser=None):
        browser = browser or self.browser
        hidden = browser("evaluate", expression="document.getElementById('error').hidden")
        return None if hidden else browser("text", selector="#error-text")

    def xclip(self, *arguments, data=None):
        command = ["xclip", "-display", self.screen.display, "-selection", "clipboard", *arguments]
        if data is None:
            return subprocess.run(command, capture_output=True, timeout=10).stdout
        owner = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(data)
        owner.stdin.close()
        self.addCleanup(owner.wait, 10)
        self.addCleanup(owner.kill)
        return owner

    def canvas_matches(self, expected):
        """Waits until nearly every sample of the canvas has the colour `expected(x, y)` gives; returns the samples."""
        def matching():
            shown = self.browser("evaluate", expression=SAMPLE)
            colours = [(red_or_blue(r, g, b), expected(x, y)) for x, y, r, g, b in shown["samples"]]
            good = sum(1 for seen, wanted in colours if seen == wanted)
            return shown if good >= 0.97 * len(colours) else None
        return self.wait_until(matching, "the X screen's picture on the canvas", timeout=30, interval=0.5)

    def test_a_session_from_sign_in_to_disconnect(self):
        browser = self.browser
        device = self.machine.device_id
        row = f'tr[data-device-id="{device}"]'
        browser("screenshot", path=os.path.join(self.OUTPUT, "1-sign-in.png"))

        # Signed in, the device is listed online; the list refreshes by itself.
        self.sign_in(*self.credentials)
        browser("waitFor", selector=f"{row} td.online")
        browser("waitText", selector="#account-email", text=self.credentials[0])
        self.assertEqual(browser("text", selector=f"{row} td:nth-child(2)").split(" / ")[0], "Linux")
        browser("screenshot", path=os.path.join(self.OUTPUT, "2-devices.png"))

        # Connect: the canvas shows the picture drawn on the X screen (red and blue squares of TILE pixels).
        browser("click", selector=f"{row} button.connect")
        browser("waitText", selector="#session-state", text="Connected", ms=30000)
        shown = self.canvas_matches(lambda x, y: "red" if squares(x, y) else "blue")
        self.assertGreater(shown["width"], 0)
        sessions = self.backend.rows("remote_sessions", device_id="eq." + device)
        self.assertEqual([s["status"] for s in sessions], ["connected"])
        browser("waitText", selector="#stats", text="quality")
        browser("waitText", selector="#stats", text="RTT")
        browser("screenshot", path=os.path.join(self.OUTPUT, "3-session.png"))

        # A click and typed text on the canvas reach an X client at the same place on the screen.
        recorder = Recorder(self.screen.display)
        self.addCleanup(recorder.stop)
        recorder.wait(lambda e: e["type"] == "MapNotify", what="the xev window on the screen")
        point = browser("point", selector="#screen", x=0.25, y=0.5)
        browser("mouse", action="move", **point)
        browser("mouse", action="down")
        browser("mouse", action="up")
        press = recorder.wait(lambda e: e["type"] == "ButtonPress" and e.get("button") == 1, what="left press")
        self.assertLessEqual(abs(press["root"][0] - WIDTH // 4), 2, press)
        self.assertLessEqual(abs(press["root"][1] - HEIGHT // 2), 2, press)
        recorder.wait(lambda e: e["type"] == "ButtonRelease" and e.get("button") == 1, what="left release")
        browser("mouse", action="wheel", dy=100)
        recorder.wait(lambda e: e["type"] == "ButtonPress" and e.get("button") == 5, what="wheel down")
        browser("press", key="Shift+KeyH")  # a capital as a person types it: Shift held
        browser("type", text="i there")
        recorder.wait(lambda e: e["type"] == "KeyRelease" and e.get("keysym") == "e" and
                      sum(1 for k in recorder.since(0) if k["type"] == "KeyPress" and k.get("keysym") == "e") >= 2,
                      what="the whole text typed")
        typed = "".join(e.get("string", "") for e in recorder.since(0) if e["type"] == "KeyPress")
        self.assertEqual(typed, "Hi there")
        recorder.stop()

        # Clipboard: text copied on the X side shows up in the dashboard; text sent from the dashboard reaches X.
        self.xclip("-i", data="from the x side ✓".encode())
        browser("waitText", selector="#remote-clipboard", text="from the x side ✓")
        browser("fill", selector="#local-clipboard", value="from the browser ✓")
        browser("click", selector="#send-clipboard")
        self.agent.wait_for("✅ Clipboard text set on agent")
        self.assertEqual(self.xclip("-o").decode(), "from the browser ✓")

        # Files: a download and an upload through the file panel, checked by their SHA-256.
        share = os.path.join(self.folder.name, "share")
        os.makedirs(share)
        remote_file = os.path.join(share, "report.bin")
        with open(remote_file, "wb") as out:
            out.write(secrets.token_bytes(150_000))
        browser("waitFor", selector='#entries li[data-path="/"]')  # the drives, listed as the session starts
        self.assertEqual(browser("text", selector='#entries li[data-path="/"] a'), "/")
        browser("fill", selector="#path", value=share)
        browser("click", selector="#open-path")
        link = f'#entries li[data-path="{remote_file}"] a'
        browser("waitFor", selector=link)
        saved = browser("download", selector=link, path=os.path.join(self.folder.name, "downloaded.bin"))
        self.assertEqual(saved["name"], "report.bin")
        self.assertEqual(sha256(saved["path"]), sha256(remote_file))
        local_file = os.path.join(self.folder.name, "upload.bin")
        with open(local_file, "wb") as out:
            out.write(secrets.token_bytes(300_000))
        browser("setFile", selector="#upload", path=local_file)
        browser("waitText", selector="#transfer-text", text="Uploaded upload.bin")
        self.assertEqual(sha256(os.path.join(share, "upload.bin")), sha256(local_file))
        browser("waitFor", selector=f'#entries li[data-path="{os.path.join(share, "upload.bin")}"]')
        self.assertIsNone(self.error_text())

        # Stream settings: H.264 on the video track, drawn on the same canvas (JPEG frames stop in that mode).
        browser("evaluate", expression="document.getElementById('mode').value = 'h264'")
        browser("click", selector="#apply-stream")
        self.agent.wait_for_all(["📊 Stream params updated: Q=80% FPS=30 Scale=100% H264=2000kbps",
                                 "🎬 H.264 tilstand aktiveret"])
        time.sleep(1)
        self.screen.show_pattern()  # the pattern again, now that xev is gone
        self.canvas_matches(lambda x, y: "red" if squares(x, y) else "blue")
        self.screen.set("-bitmap", self.screen.pattern, "-fg", "#0000ff", "-bg", "#ff0000")  # colours swapped
        self.canvas_matches(lambda x, y: "blue" if squares(x, y) else "red")
        self.assertGreater(browser("evaluate", expression="document.getElementById('video').videoWidth"), 0)
        browser("waitText", selector="#stats", text="mode h264")

        # Disconnect: back to the list, the session ended in the backend, the agent serves on.
        browser("click", selector="#disconnect")
        browser("waitFor", selector="#view-devices")
        self.agent.wait_for("🖱️ Local cursor restored")
        self.assertEqual([s["status"] for s in self.backend.rows("remote_sessions", device_id="eq." + device)],
                         ["ended"])
        self.assertIsNone(self.error_text())
        browser("click", selector="#sign-out")
        browser("waitFor", selector="#signin-form")

    def test_other_accounts_and_errors(self):
        browser = self.browser
        device = self.machine.device_id
        # Wrong password: said plainly.
        self.sign_in(self.credentials[0], "not the password")
        browser("waitText", selector="#error-text", text="Invalid login credentials")

        # Another approved account sees no device of the first.
        email, password, _ = self.backend.create_user("other")
        self.sign_in(email, password)
        browser("waitFor", selector="#no-devices")
        self.assertEqual(browser("evaluate", expression="document.querySelectorAll('#devices tbody tr').length"), 0)
        browser("click", selector="#sign-out")
        browser("waitFor", selector="#signin-form")

        # An account not approved yet is told so.
        email, password, _ = self.backend.create_user("waiting", approved=False)
        self.sign_in(email, password)
        browser("waitText", selector="#pending-text", text="not been approved")
        browser("screenshot", path=os.path.join(self.OUTPUT, "4-approval-pending.png"))
        browser("click", selector="#sign-out")
        browser("waitFor", selector="#signin-form")

        # The owner: a device that never answers is given up with the reason shown.
        self.sign_in(*self.credentials)
        silent = "device_" + secrets.token_hex(8)
        self.account.call("POST", "/rest/v1/remote_devices", {
            "device_id": silent, "device_name": "Silent", "platform": "Linux", "arch": "amd64",
            "owner_id": self.account.user_id, "is_online": True,
            "last_seen": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())})
        browser("waitFor", selector=f'tr[data-device-id="{silent}"] td.online')
        asked = time.monotonic()
        browser("click", selector=f'tr[data-device-id="{silent}"] button.connect')
        browser("waitText", selector="#error-text", text="the agent did not answer within 20 seconds", ms=40000)
        print(f"no answer: given up after {time.monotonic() - asked:.1f} s", file=sys.stderr)
        self.assertEqual([s["status"] for s in self.backend.rows("remote_sessions", device_id="eq." + silent)],
                         ["ended"])
        # Once it says it is offline, the list shows so and offers no connection (the list refreshes by itself).
        self.account.call("PATCH", "/rest/v1/remote_devices", {"is_online": False},
                          query={"device_id": "eq." + silent})
        browser("waitFor", selector=f'tr[data-device-id="{silent}"] td.offline')
        self.assertTrue(browser("evaluate", expression=(
            f'document.querySelector(\'tr[data-device-id="{silent}"] button.connect\').disabled')))

        # A second browser takes the device over from the first, which says so.
        browser("click", selector="#error-close")
        browser("click", selector=f'tr[data-device-id="{device}"] button.connect')
        browser("waitText", selector="#session-state", text="Connected", ms=30000)
        second = self.open_browser()
        self.sign_in(*self.credentials, browser=second)
        second("click", selector=f'tr[data-device-id="{device}"] button.connect')
        browser("waitText", selector="#error-text", text="another controller took the device over", ms=30000)
        second("waitText", selector="#session-state", text="Connected", ms=30000)
        self.assertIsNone(self.error_text(second))

        # A connection that is lost (the agent killed) is reported.
        killed = time.monotonic()
        self.agent.process.kill()
        second("waitText", selector="#error-text", text="the connection to the agent was lost", ms=45000)
        print(f"agent killed: the loss shown after {time.monotonic() - killed:.1f} s", file=sys.stderr)
        second("waitFor", selector="#view-devices")


if __name__ == "__main__":
    harness.main(tools=("OUTPUT",))
