#!/usr/bin/python3
"""The agent's command line, run as a user runs it: help text, flag errors and exit codes, mode selection."""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

HELP = """Dravonik Agent - v2.65.0 (2025-12-19)

Usage:
  dravonik-agent.exe              Run interactively (with system tray)
  dravonik-agent.exe -install     Install as Windows Service (requires Admin)
  dravonik-agent.exe -uninstall   Uninstall Windows Service (requires Admin)
  dravonik-agent.exe -start       Start the Windows Service
  dravonik-agent.exe -stop        Stop the Windows Service
  dravonik-agent.exe -status      Show service status
  dravonik-agent.exe -help        Show this help

Service Mode:
  When installed as a service, the agent runs at system startup
  and can capture the login screen (Session 0 support).

Examples:
  # Install and start service (run as Administrator):
  dravonik-agent.exe -install
  dravonik-agent.exe -start

  # Check status:
  dravonik-agent.exe -status
"""

# On Linux the service is a systemd user unit, and the program has no ".exe".
LINUX_HELP = """Dravonik Agent - v2.65.0 (2025-12-19)

Usage:
  dravonik-agent              Run interactively (with system tray)
  dravonik-agent -install     Install as systemd user service
  dravonik-agent -uninstall   Uninstall systemd user service
  dravonik-agent -start       Start the systemd user service
  dravonik-agent -stop        Stop the systemd user service
  dravonik-agent -status      Show service status
  dravonik-agent -help        Show this help

Service Mode:
  When installed as a service, the agent runs whenever the user's
  systemd manager runs (systemctl --user, dravonik-agent.service).

Examples:
  # Install and start service:
  dravonik-agent -install
  dravonik-agent -start

  # Check status:
  dravonik-agent -status
"""

FLAG_LIST = """  -console
    \tRun in console mode without system tray (full logging)
  -help
    \tShow help
  -install
    \tInstall as Windows Service
  -logout
    \tLog out and clear saved credentials
  -silent
    \tRun without GUI prompts
  -start
    \tStart the Windows Service
  -status
    \tShow service status
  -stop
    \tStop the Windows Service
  -uninstall
    \tUninstall Windows Service
"""

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} "

AGENT = None
WINE_STATE = None


def help_text():
    return HELP if WINE_STATE else LINUX_HELP


def flag_list():
    return FLAG_LIST if WINE_STATE else FLAG_LIST.replace("Windows Service", "systemd user service")


def run(*args, env=None):
    command = [AGENT, *args]
    if WINE_STATE:
        command = [os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "wine-run"), WINE_STATE, *command]
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run(command, capture_output=True, env=full_env, timeout=90)
    if WINE_STATE and done.returncode == -signal.SIGKILL:
        # The wineserver kills a process's Unix side when it has not gone within about half a second of its last
        # thread ending; on a busy machine that happens after a normal exit, and the Windows exit code is lost. The
        # commands here change nothing, so they run once more.
        done = subprocess.run(command, capture_output=True, env=full_env, timeout=90)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def unix_path(path):
    """Where a path that the program printed lies on this machine (Wine maps C: into its prefix, Z: to the root)."""
    if not WINE_STATE:
        return path
    drive, rest = path[0].lower(), path[2:].replace("\\", "/")
    if drive == "z":
        return rest
    return os.path.join(WINE_STATE, "prefix", "dosdevices", drive + ":") + rest


class CommandLine(unittest.TestCase):
    def test_help_is_the_22_lines(self):
        for flag in ("-help", "--help", "-help=true"):
            code, out, _ = run(flag)
            self.assertEqual(code, 0)
            self.assertEqual(out, help_text())
            self.assertEqual(len(out.splitlines()), 22)

    def test_undefined_flags_exit_2_with_the_flag_list(self):
        for args, error in (
            (["-bogus"], "flag provided but not defined: -bogus"),
            (["--update-from"], "flag provided but not defined: -update-from"),
            (["-install=maybe"], 'invalid boolean value "maybe" for -install: parse error'),
        ):
            code, out, err = run(*args)
            self.assertEqual(code, 2, args)
            self.assertEqual(out, "")
            lines = err.splitlines(keepends=True)
            self.assertEqual(lines[0], error + "\n")
            self.assertTrue(lines[1].startswith("Usage of ") and lines[1].endswith(":\n"), lines[1])
            self.assertEqual("".join(lines[2:]), flag_list())

    def test_h_prints_the_flag_list_and_exits_0(self):
        code, _, err = run("-h")
        self.assertEqual(code, 0)
        self.assertTrue(err.endswith(flag_list()))

    def test_first_command_flag_wins(self):
        # No service is installed here: each command fails with its own line (installing is the service tests' part).
        code, out, _ = run("-start", "-stop", "-status")
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("❌ Kunne ikke starte service: "), out)
        self.assertEqual(len(out.splitlines()), 1)
        code, out, _ = run("-stop", "-status")
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("❌ Kunne ikke stoppe service: "), out)
        # Parsing stops at the first argument that is not a flag.
        code, out, _ = run("-help", "word", "-install")
        self.assertEqual((code, out), (0, help_text()))

    def test_console_mode_opens_the_log_with_its_banner(self):
        # Wine sets APPDATA itself; the Linux agent takes it from the environment.
        with tempfile.TemporaryDirectory() as home:
            code, out, _ = run("--console", "--silent", env={"APPDATA": home, "ProgramData": home, "HOME": home})
            printed = re.search(r"📝 Log fil: (.*)", out).group(1)
            if not WINE_STATE:
                self.assertEqual(printed, os.path.join(home, "DravonikAgent", "agent.log"))
                self.assertEqual(os.stat(printed).st_mode & 0o777, 0o600, "the log is its owner's alone")
            self.assertTrue(printed.replace("\\", "/").endswith("DravonikAgent/agent.log"), printed)
            with open(unix_path(printed), encoding="utf-8") as log:
                lines = log.read().splitlines()
            self.assertEqual(lines[0], "=== LOG FILE OPENED ===")
            banner = [
                "========================================",
                "🖥️  Dravonik Agent Starter...",
                "📦 Version: v2.65.0 (2025-12-19)",
                "📝 Log fil: " + printed,
                "========================================",
                "🔧 Kører i KONSOL tilstand (ingen system tray)",
            ]
            for line, text in zip(lines[1:], banner):
                self.assertRegex(line, "^" + STAMP + re.escape(text) + "$")
            # The same lines reach standard output, without the marker.
            self.assertTrue(out.startswith("\n".join(lines[1:7])), out)

    def test_silent_mode_without_a_sign_in_ends_with_code_0(self):
        if WINE_STATE:
            self.skipTest("under Wine the sign-in dialog has a display and waits for the user")
        # No display: the sign-in dialog cannot open, which ends the mode as a closed dialog does.
        with tempfile.TemporaryDirectory() as home:
            code, out, _ = run("--silent", env={"APPDATA": home, "ProgramData": home, "HOME": home, "DISPLAY": "",
                                                "WAYLAND_DISPLAY": "", "SUPABASE_URL": "http://127.0.0.1:9",
                                                "SUPABASE_ANON_KEY": "anon-key"})
            self.assertEqual(code, 0, out)
            logged = [re.sub("^" + STAMP, "", line) for line in out.splitlines() if re.match(STAMP, line)]
            self.assertIn("🔧 Kører i interaktiv tilstand", logged)
            self.assertIn("🔐 Login påkrævet...", logged, out)
            self.assertEqual(logged[-1], "❌ Login annulleret eller fejlet", out)


def main():
    global AGENT, WINE_STATE
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", help="Wine state folder: run the Windows build under Wine")
    parser.add_argument("agent")
    options, rest = parser.parse_known_args()
    AGENT, WINE_STATE = os.path.abspath(options.agent), options.wine
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
