#!/usr/bin/python3
"""The sign-in dialog against the local backend, driven as a person would use it: the Win32 dialog under Wine, the Qt
dialog on a private Xvfb, and on Linux the terminal sign-in without a display, fed through a pipe.

The program under test (tests/tools/login_dialog_main.cpp) shows the dialog and drives it from a second thread on
commands from here; every state the test reaches is also kept as a screenshot of the X display (PNG files in the
output folder, their paths printed).

    login_dialog_test.py [--wine STATE-FOLDER] dravonik-login-dialog OUTPUT-FOLDER

Under Wine the prefix and display are the ones `scripts/wine-env start STATE-FOLDER` made. The backend is the test
run's (DRAVONIK_TEST_BACKEND) or, without one, a private one on loopback.
"""
import http.server
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
import window_host

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PENDING = "Your account is pending approval.\nPlease wait for an administrator to approve your account."
EMPTY_FIELDS = "Please enter email and password"
TITLE = "🔐 Dravonik Agent - Login"

WINE_STATE = None
PROGRAM = None
OUTPUT = None
DISPLAY = None
BACKEND = None


def data_folder(testcase):
    """A folder of the test's own for the credentials (removed at its end)."""
    folder = tempfile.mkdtemp(prefix="dravonik-dialog-")
    testcase.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def program_command(data, backend_url, display=True, extra=()):
    """The command line and environment of the program under test, with the display or without one."""
    arguments = ["--data-folder", ("Z:" + data) if WINE_STATE else data, *extra]
    env = dict(os.environ, SUPABASE_URL=backend_url, SUPABASE_ANON_KEY=BACKEND.anon_key)
    if WINE_STATE:
        env.update(WINEPREFIX=os.path.join(WINE_STATE, "prefix"), WINEARCH="win64", WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=DISPLAY)
        return ["wine", PROGRAM, *arguments], env
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("WAYLAND_DISPLAY", None)
    if display:
        env["DISPLAY"] = DISPLAY
    else:
        env.pop("DISPLAY", None)
    return [PROGRAM, *arguments], env


class DialogProgram(window_host.DrivenProgram):
    """One run of the dialog program: commands in, answers out, and its result at the end."""

    def __init__(self, testcase, backend_url, driven=True, display=True, stdin_text=None):
        self.data = data_folder(testcase)
        command, env = program_command(self.data, backend_url, display, ["--drive"] if driven else [])
        super().__init__(testcase, command, env, result_key="result", stdin_text=stdin_text)

    def result(self, timeout=40):
        """The dialog's result (None when it returned none); the program then ends."""
        try:
            message = self.results.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no result; output: {self.lines}") from None
        if message is None:
            raise AssertionError(f"the program ended without a result; output: {self.lines}")
        self.ends()
        return message["result"]

    def stored_credentials(self):
        """The per-user credentials file, parsed, or None."""
        path = os.path.join(self.data, "user", "DravonikAgent", ".credentials")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as stored:
            return json.load(stored)


def screenshot(name):
    return window_host.screenshot(OUTPUT, DISPLAY, WINE_STATE, name)


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SlowAuth:
    """An auth service on loopback that refuses every sign-in, each after a pause (`arrived` is set on the first)."""

    def __init__(self, pause=2.0):
        self.arrived = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.arrived.set()
                threading.Event().wait(pause)
                body = json.dumps({"error": "invalid_grant", "error_description": "too late"}).encode()
                self.send_response(400)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class Dialog(unittest.TestCase):
    """The window, its states and its result."""

    def check_window(self, window):
        self.assertEqual(window["title"], TITLE)
        if WINE_STATE:
            self.assertEqual(window["class"], "DravonikAgentLoginClass")
            self.assertEqual(window["rect"], [100, 100, 400, 280])
            style = window["style"]
            self.assertEqual(style & 0x00CF0000, 0x00C80000)  # caption, system menu; no resize/min/max
            self.assertFalse(window["parent"])
            controls = [(c["class"], c["text"], c["id"], c["rect"]) for c in window["controls"]]
            self.assertEqual(controls, [
                ("Static", "Sign in to Dravonik", 0, [20, 15, 340, 25]),
                ("Static", "Email:", 0, [20, 55, 340, 20]),
                ("Edit", "", 101, [20, 75, 340, 25]),
                ("Static", "Password:", 0, [20, 110, 340, 20]),
                ("Edit", "", 102, [20, 130, 340, 25]),
                ("Button", "Sign In", 103, [120, 170, 140, 35]),
                ("Static", "", 104, [20, 215, 340, 20]),
            ])
            by_id = {c["id"]: c for c in window["controls"] if c["id"]}
            for edit in (101, 102):
                self.assertTrue(by_id[edit]["style"] & 0x00010000)  # tab stop
                self.assertTrue(by_id[edit]["style"] & 0x0080)  # automatic horizontal scroll
                self.assertTrue(by_id[edit]["exstyle"] & 0x0200)  # client edge
            self.assertFalse(by_id[101]["style"] & 0x0020)
            self.assertTrue(by_id[102]["style"] & 0x0020)  # password
            self.assertNotEqual(by_id[102]["password_char"], 0)
            self.assertEqual(by_id[103]["style"] & 0x0F, 0x01)  # default push button
            self.assertEqual(window["focus"], 101)
        else:
            texts = {c["name"] or c["text"]: c for c in window["controls"]}
            for text in ("Sign in to Dravonik", "Email:", "Password:"):
                self.assertIn(text, texts)
            self.assertEqual(texts["signIn"]["text"], "Sign In")
            self.assertFalse(texts["email"]["masked"])
            self.assertTrue(texts["password"]["masked"])
            self.assertEqual(texts["status"]["text"], "")
            self.assertEqual(window["focus"], "email")

    def expect_box(self, program, text, icon, name):
        box = program.do("box")
        self.assertEqual((box["title"], box["text"], box["icon"]), ("Dravonik Agent", text, icon))
        screenshot(name)
        program.do("ok")
        return box["state"]

    def test_empty_fields_wrong_password_pending_approval_then_success(self):
        program = DialogProgram(self, BACKEND.url)
        self.check_window(program.do("window"))
        screenshot("1-open")

        # Nothing typed, then an e-mail without a password: a warning, and no request (the status line stays empty).
        program.do("click")
        state = self.expect_box(program, EMPTY_FIELDS, "warning", "2-empty-fields")
        self.assertEqual(state["status"], "")
        program.do("type", field="email", text="someone@example.com")
        program.do("click")
        self.assertEqual(self.expect_box(program, EMPTY_FIELDS, "warning", "3-empty-password")["status"], "")

        # A wrong password: the backend's message in the box and the status line; the fields keep their contents.
        email, password, _ = BACKEND.create_user("dialog")
        program.do("type", field="email", text=email)
        program.do("type", field="password", text="not-" + password)
        program.do("click")
        state = self.expect_box(program, "Invalid login credentials", "warning", "4-wrong-password")
        self.assertEqual(state, {"status": "Invalid login credentials", "email": email, "password": "not-" + password,
                                 "button_enabled": True, "box": True})

        # An account awaiting approval: the two-line message; nothing stored.
        pending, pending_password, _ = BACKEND.create_user("pending", approved=False)
        program.do("type", field="email", text=pending)
        program.do("type", field="password", text=pending_password)
        program.do("click")
        state = self.expect_box(program, PENDING, "warning", "5-pending-approval")
        self.assertEqual(state["status"], PENDING)
        self.assertIsNone(program.stored_credentials())

        # The right password: the dialog closes and returns the sign-in, whose credentials are stored.
        program.do("type", field="email", text=email)
        program.do("type", field="password", text=password)
        screenshot("6-filled-in")
        program.do("click")
        result = program.result()
        screenshot("7-closed")
        self.assertEqual({key: result[key] for key in ("Success", "Email", "Approved", "HasAccessToken", "Message")},
                         {"Success": True, "Email": email, "Approved": True, "HasAccessToken": True,
                          "Message": "Login successful"})
        self.assertEqual(program.stored_credentials()["email"], email)

    def test_closing_the_window_returns_no_result(self):
        email, password, _ = BACKEND.create_user("closing")
        program = DialogProgram(self, BACKEND.url)
        program.do("window")
        program.do("type", field="email", text=email)
        program.do("type", field="password", text="not-" + password)
        program.do("click")
        program.do("box")
        program.do("ok")  # a failed try first: closing afterwards still returns none
        program.do("close")
        self.assertIsNone(program.result())
        self.assertIsNone(program.stored_credentials())

    def test_closing_while_signing_in(self):
        auth = SlowAuth()
        self.addCleanup(auth.stop)
        program = DialogProgram(self, auth.url)
        program.do("window")
        program.do("type", field="email", text="someone@example.com")
        program.do("type", field="password", text="secret")
        program.do("click")
        self.assertTrue(auth.arrived.wait(20), "no sign-in request")
        if not WINE_STATE:
            # The Qt window goes on answering while it signs in; the Win32 one waits for the answer.
            self.assertEqual(program.do("state"), {"status": "Signing in...", "button_enabled": False, "box": False,
                                                   "email": "someone@example.com", "password": "secret"})
            screenshot("9-signing-in")
        program.do("close")
        self.assertIsNone(program.result())

    def test_unreachable_backend_is_a_connection_error(self):
        program = DialogProgram(self, f"http://127.0.0.1:{closed_port()}")
        program.do("window")
        program.do("type", field="email", text="someone@example.com")
        program.do("type", field="password", text="secret")
        program.do("click")
        box = program.do("box")
        self.assertEqual((box["title"], box["icon"]), ("Dravonik Agent", "error"))
        self.assertTrue(box["text"].startswith("Could not connect to server:\nconnection failed: "), box["text"])
        self.assertEqual(box["state"]["status"], "Connection error")
        self.assertTrue(box["state"]["button_enabled"])
        screenshot("8-connection-error")
        program.do("ok")
        program.do("close")
        self.assertIsNone(program.result())


class TerminalSignIn(unittest.TestCase):
    """Without a display the Linux agent asks on the terminal; here its standard input is a pipe."""

    def run_prompt(self, text):
        program = DialogProgram(self, BACKEND.url, driven=False, display=False, stdin_text=text)
        result = program.result()
        return result, "\n".join(program.lines)

    def test_tries_until_signed_in(self):
        email, password, _ = BACKEND.create_user("terminal")
        pending, pending_password, _ = BACKEND.create_user("terminal-pending", approved=False)
        result, output = self.run_prompt(f"\n\n{email}\n\n{email}\nwrong\n{pending}\n{pending_password}\n"
                                         f"{email}\n{password}\n")
        self.assertEqual(result["Email"], email)
        self.assertTrue(result["Success"])
        expected = ["Sign in to Dravonik", EMPTY_FIELDS, EMPTY_FIELDS, "Signing in...", "Invalid login credentials",
                    "Signing in...", PENDING, "Signing in...", "Login successful!"]
        at = 0
        for text in expected:
            found = output.find(text, at)
            self.assertGreaterEqual(found, 0, f"{text!r} after position {at} in:\n{output}")
            at = found + len(text)
        self.assertIn("Email: Password: ", output)  # the password is read from the pipe, nothing echoed

    def test_password_not_echoed_on_a_terminal(self):
        import pty
        import select
        email, password, _ = BACKEND.create_user("terminal-tty")
        command, env = program_command(data_folder(self), BACKEND.url, display=False)
        terminal, program_side = pty.openpty()
        process = subprocess.Popen(command, env=env, stdin=program_side, stdout=program_side, stderr=program_side)
        os.close(program_side)
        self.addCleanup(os.close, terminal)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        seen = b""

        def read_until(text, timeout=30):
            nonlocal seen
            deadline = time.monotonic() + timeout
            while text.encode() not in seen:
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, f"no {text!r} in {seen!r}")
                if select.select([terminal], [], [], left)[0]:
                    try:
                        chunk = os.read(terminal, 4096)
                    except OSError:  # the program has ended
                        chunk = b""
                    self.assertTrue(chunk, f"the program ended before {text!r}: {seen!r}")
                    seen += chunk

        read_until("Email: ")
        os.write(terminal, (email + "\n").encode())
        read_until("Password: ")
        os.write(terminal, (password + "\n").encode())
        read_until('"result"')
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertIn(email.encode(), seen)  # the terminal echoes the e-mail address
        self.assertNotIn(password.encode(), seen)
        self.assertIn(b"Login successful!", seen)

    def test_end_of_input_returns_no_result(self):
        email, _, _ = BACKEND.create_user("terminal-eof")
        result, output = self.run_prompt(f"{email}\n")
        self.assertIsNone(result)
        self.assertNotIn("Signing in...", output)


def main():
    global WINE_STATE, PROGRAM, OUTPUT, DISPLAY, BACKEND
    WINE_STATE, PROGRAM, OUTPUT = window_host.arguments(__doc__)
    with window_host.Host(WINE_STATE, "dravonik-dialog-xvfb-") as DISPLAY:
        BACKEND = harness.Backend()
        loader = unittest.TestLoader()
        suite = loader.loadTestsFromTestCase(Dialog)
        if not WINE_STATE:
            suite.addTests(loader.loadTestsFromTestCase(TerminalSignIn))
        outcome = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if outcome.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
