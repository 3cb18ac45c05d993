#!/usr/bin/python3
"""The management window on a private Xvfb, driven as a person would use it: every state with its texts, button order,
importance and theme colours (read back from what the widgets paint), sign-in against the local backend, sign-out,
each action's progress and result dialog, and the agent run inside the process.

The program under test (tests/tools/management_window_main.cpp) shows the platform's window with the process's own
sign-in and run-once agent, an in-memory service and a scripted updater, and drives it from a second thread on
commands from here; each state is kept as a screenshot (PNG files in the output folder, their paths printed).

    management_window_test.py [--wine STATE-FOLDER] dravonik-management-window OUTPUT-FOLDER

Under Wine (the Win32 window) the prefix and display are the ones `scripts/wine-env start STATE-FOLDER` made; the
system's message boxes there answer with "Yes" and "No", and the agent is not run inside the window's process.
"""
import os
import queue
import shutil
import sys
import tempfile
import unittest

import harness
import window_host

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINE_STATE = None
PROGRAM = None
OUTPUT = None
DISPLAY = None
BACKEND = None

INDIGO = [99, 102, 241, 255]
HOVER = [79, 70, 229, 255]
BACKGROUND = [15, 23, 42, 255]
COMMON = [("🔄  Tjek opdateringer", "normal"), ("🚪  Log ud / Skift konto", "normal"), ("❌  Afslut", "normal")]
BUTTONS = {
    "signed-out": [("🔑  Log ind", "high"), ("❌  Afslut", "normal")],
    "service-absent": [("📦  Installer som Service", "high"), ("▶️  Kør én gang (denne session)", "normal"), *COMMON],
    "running": [("⏹️  Stop Service", "normal"), ("🗑️  Afinstaller Service", "normal"), *COMMON],
    "installed-stopped": [("▶️  Start Service", "high"), ("🗑️  Afinstaller Service", "normal"), *COMMON],
    "run-once": [("⏹️  Stop Agent", "danger"), ("❌  Afslut", "normal")],
}


def screenshot(name):
    return window_host.screenshot(OUTPUT, DISPLAY, WINE_STATE, name)


class WindowProgram(window_host.DrivenProgram):
    """One run of the window program: commands in, answers out."""

    def __init__(self, testcase, data, *extra):
        env = dict(os.environ, SUPABASE_URL=BACKEND.url, SUPABASE_ANON_KEY=BACKEND.anon_key, DISPLAY=DISPLAY)
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("WAYLAND_DISPLAY", None)
        command = [PROGRAM, "--data-folder", data, *extra]
        if WINE_STATE:
            env.update(WINEPREFIX=os.path.join(WINE_STATE, "prefix"), WINEARCH="win64", WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
            command = ["wine", PROGRAM, "--data-folder", "Z:" + data, *extra]
        super().__init__(testcase, command, env)

    def closed(self):
        try:
            answer = self.answers.get(timeout=40)
        except queue.Empty:
            raise AssertionError(f"the window did not close; output: {self.lines}") from None
        assert answer == {"closed": True}, answer
        self.ends()


class ManagementWindow(unittest.TestCase):
    def data_folder(self):
        """The per-user and machine-wide folders of the test's own machine, with a device ID of its own."""
        folder = tempfile.mkdtemp(prefix="dravonik-window-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        harness.Machine(folder, BACKEND)
        return folder

    def check_state(self, program, name, user, service, status=""):
        """The window in one of its states: labels, buttons in order with their importance and colours."""
        program.do("no_dialog")
        if WINE_STATE:
            # Wine's window sees the pointer leave only after it has seen it arrive: over a button and off again.
            program.do("state")
            program.do("hover", text=BUTTONS[name][-1][0])
        state = program.do("state")
        self.assertEqual((state["title"], state["size"], state["resizable"]), ("Dravonik Agent", [450, 500], False))
        self.assertEqual(state["labels"], {"title": "🖥️ Dravonik Agent", "version": "Version v2.65.0", "user": user,
                                           "service": service, "status": status,
                                           "releases": state["labels"]["releases"],
                                           "dashboard": state["labels"]["dashboard"]})
        self.assertIn("GitHub Releases", state["labels"]["releases"])
        self.assertIn("Web Dashboard", state["labels"]["dashboard"])
        self.assertEqual(state["title_font"], {"pixels": 24, "bold": True})
        self.assertEqual(state["version_font"], {"pixels": 12})
        self.assertEqual(state["text_pixels"], 14)
        self.assertEqual(state["background"], BACKGROUND)
        self.assertEqual([(b["text"], b["importance"]) for b in state["buttons"]], BUTTONS[name])
        for button in state["buttons"]:
            if button["importance"] == "danger":
                self.assertEqual(button["colour"], [244, 67, 54, 255], button)
            else:
                # Normal and high importance share the indigo; under the pointer both turn darker.
                self.assertEqual(button["colour"], INDIGO, button)
                self.assertEqual(program.do("hover", text=button["text"])["colour"], HOVER, button)
        screenshot(name)
        return state

    def expect_dialog(self, program, title, text=None, kind="message", answer="OK", shot=None):
        if WINE_STATE:
            answer = {"Ja": "Yes", "Nej": "No"}.get(answer, answer)
        dialog = program.do("dialog", title=title)
        self.assertEqual(dialog["kind"], kind, dialog)
        if text is not None:
            self.assertEqual(dialog["text"], text)
        if shot:
            screenshot(shot)
        if answer:
            program.do("answer", button=answer)
        return dialog

    def sign_in(self, program, email, password):
        program.do("press", text="🔑  Log ind")
        form = program.do("dialog", title="Log ind")
        program.do("type", field="email", text=email)
        program.do("type", field="password", text=password)
        program.do("answer", button="Log ind")
        return form

    def test_states_actions_and_theme(self):
        data = self.data_folder()
        program = WindowProgram(self, data, "--service", "absent", "--service-delay", "1.5", "--update", "available")
        self.check_state(program, "signed-out", "Ikke logget ind", "Service: ❌ Ikke installeret")

        # The sign-in form; empty fields never reach the backend; a wrong password shows the backend's message.
        program.do("press", text="🔑  Log ind")
        form = self.expect_dialog(program, "Log ind", kind="login", answer=None, shot="sign-in-form")
        self.assertEqual((form["size"], form["buttons"], form["password_masked"]), ([350, 200], ["Annuller", "Log ind"],
                                                                                    True))
        if not WINE_STATE:
            self.assertEqual((form["email_placeholder"], form["password_placeholder"]),
                             ("navn@eksempel.dk", "Adgangskode"))
        program.do("type", field="email", text="someone@example.com")
        program.do("answer", button="Log ind")
        self.expect_dialog(program, "Fejl", "Indtast email og adgangskode", shot="sign-in-empty-password")
        email, password, _ = BACKEND.create_user("window")
        self.sign_in(program, email, "not-" + password)
        error = self.expect_dialog(program, "Fejl", shot="sign-in-wrong-password")
        if not WINE_STATE:
            self.assertEqual(error["icon"], "error")
        self.assertEqual(error["text"], "Invalid login credentials")

        self.sign_in(program, email, password)
        self.expect_dialog(program, "Login lykkedes", f"✅ Velkommen, {email}!\n\nDu kan nu bruge Kør én gang eller "
                           "installere som Windows service.", shot="signed-in")
        user = "Logget ind som: " + email
        self.check_state(program, "service-absent", user, "Service: ❌ Ikke installeret")

        # Install, stop, start and uninstall, each with its progress and its result.
        program.do("press", text="📦  Installer som Service")
        progress = self.expect_dialog(program, "Installerer service...", kind="progress", answer=None,
                                      shot="install-progress")
        self.assertEqual(progress["buttons"], [])
        if not WINE_STATE:
            self.assertTrue(progress["endless"])
        self.expect_dialog(program, "Installation færdig", "✅ Service installeret og startet!\n\nDravonik Agent kører "
                           "nu.\n\n• Starter automatisk med Windows\n• Virker på login skærm\n• Kør denne app for at "
                           "administrere servicen", shot="install-done")
        self.check_state(program, "running", user, "Service: ✅ Kører")

        program.do("press", text="⏹️  Stop Service")
        self.expect_dialog(program, "Stopper service...", kind="progress", answer=None, shot="stop-progress")
        self.expect_dialog(program, "Service stoppet", "✅ Service stoppet.\n\nFjernforbindelser er ikke mulige før "
                           "servicen startes igen.", shot="stop-done")
        self.check_state(program, "installed-stopped", user, "Service: ⏸️ Stoppet")

        program.do("press", text="▶️  Start Service")
        self.expect_dialog(program, "Starter service...", kind="progress", answer=None, shot="start-progress")
        self.expect_dialog(program, "Service startet", "✅ Service startet!\n\nDravonik Agent kører nu og er klar til "
                           "forbindelser.", shot="start-done")
        self.check_state(program, "running", user, "Service: ✅ Kører")

        program.do("press", text="🗑️  Afinstaller Service")
        self.expect_dialog(program, "Afinstaller Service", "Er du sikker på at du vil afinstallere servicen?",
                           answer="Ja", shot="uninstall-confirm")
        self.expect_dialog(program, "Afinstallerer...", kind="progress", answer=None, shot="uninstall-progress")
        self.expect_dialog(program, "Afinstallation færdig", "✅ Service afinstalleret.\n\nDravonik Agent kører ikke "
                           "længere som service.", shot="uninstall-done")
        self.check_state(program, "service-absent", user, "Service: ❌ Ikke installeret")

        # The update check: a newer release, its download's progress, and the download's failure.
        program.do("press", text="🔄  Tjek opdateringer")
        self.expect_dialog(program, "Ny version tilgængelig", "🆕 Ny version tilgængelig: v9.0.0 (nuværende: v2.65.0)"
                           "\n\nDownload og installer nu?", answer="Ja", shot="update-available")
        self.expect_dialog(program, "Downloader opdatering...", kind="progress", answer=None)
        self.expect_dialog(program, "Fejl", "Download fejlede: download checksum mismatch", shot="update-failed")

        if WINE_STATE:
            self.sign_out_and_quit(program, data, user, "")
            return
        # The agent run inside the process, against the local backend, and stopped again.
        program.do("press", text="▶️  Kør én gang (denne session)")
        self.expect_dialog(program, "Agent startet", "✅ Agent kører nu!\n\nDu kan minimere dette vindue.\nKlik 'Stop "
                           "Agent' for at stoppe.", shot="run-once-started")
        self.check_state(program, "run-once", user, "Tilstand: Interaktiv (Kør én gang)", "🟢 Agent kører")
        program.do("press", text="⏹️  Stop Agent")
        self.expect_dialog(program, "Agent stoppet", "Agenten er stoppet.", shot="run-once-stopped")
        self.check_state(program, "service-absent", user, "Tilstand: Stoppet", "🔴 Agent stoppet")
        self.assertTrue(any("✅ Device registered:" in line for line in program.lines), program.lines)

        self.sign_out_and_quit(program, data, user, "🔴 Agent stoppet")

    def sign_out_and_quit(self, program, data, user, status):
        """Sign-out clears the stored credentials; then the window's exit button."""
        credentials = os.path.join(data, "user", "DravonikAgent", ".credentials")
        self.assertTrue(os.path.exists(credentials))
        program.do("press", text="🚪  Log ud / Skift konto")
        self.expect_dialog(program, "Log ud", "Er du sikker på at du vil logge ud?", answer="Ja", shot="sign-out-confirm")
        self.expect_dialog(program, "Succes", "✅ Logget ud!", shot="signed-out-again")
        # The agent's line keeps the end of its run.
        self.check_state(program, "signed-out", "Ikke logget ind", "Service: ❌ Ikke installeret", status)
        self.assertFalse(os.path.exists(credentials))

        program.do("press", text="❌  Afslut")
        program.closed()

    def test_update_check_failure_and_closing_while_the_agent_runs(self):
        data = self.data_folder()
        program = WindowProgram(self, data, "--service", "running", "--update", "fail")
        self.check_state(program, "signed-out", "Ikke logget ind", "Service: ✅ Kører")
        email, password, _ = BACKEND.create_user("window-update")
        self.sign_in(program, email, password)
        self.expect_dialog(program, "Login lykkedes")
        self.check_state(program, "running", "Logget ind som: " + email, "Service: ✅ Kører")
        program.do("press", text="🔄  Tjek opdateringer")
        self.expect_dialog(program, "Fejl", "Opdateringstjek fejlede: no releases: connection refused",
                           shot="update-check-failed")
        program.do("close")
        program.closed()


def main():
    global WINE_STATE, PROGRAM, OUTPUT, DISPLAY, BACKEND
    WINE_STATE, PROGRAM, OUTPUT = window_host.arguments(__doc__)
    with window_host.Host(WINE_STATE, "dravonik-window-xvfb-") as DISPLAY:
        BACKEND = harness.Backend()
        suite = unittest.TestLoader().loadTestsFromTestCase(ManagementWindow)
        outcome = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if outcome.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
