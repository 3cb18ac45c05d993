#!/usr/bin/python3
"""The Windows service under Wine's service control manager: install, start, serve (registration, heartbeat, session
polling), status, stop and uninstall; the upgrade question when another path is registered; a service name taken by
another program; a stop that the service does not answer.

    wine_service_test.py STATE-FOLDER dravonik-agent.exe dravonik-login.exe dravonik-service-probe.exe

Runs in a loopback-only network namespace with its own backend, whose settings reach the service through the
system's environment in the registry (as they would on Windows). A service lives only
while the run's wineserver does; each test removes the service it made (an auto-start service would start again with
every Wine start).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import isolation  # noqa: E402
import wine  # noqa: E402

SYSTEM_ENVIRONMENT = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} "
HOST = AGENT = LOGIN = PROBE = ACCOUNT = None
# Another folder for the agent, with blanks, apostrophes and letters beyond ASCII in its path.
OTHER_FOLDER = "Program Files\\O'Brien's Æblegård"


class WineService(unittest.TestCase):
    def setUp(self):
        self.backend = harness.Backend()
        self.machine = HOST.machine(None, self.backend)
        self.addCleanup(self.remove_service)

    # --- helpers

    def agent(self, *arguments, program=None, answer=None):
        """Runs the agent with `arguments`; with `answer` ("y" or "n") the upgrade question is answered on screen."""
        process = subprocess.Popen(HOST.command(program or AGENT, *arguments), env=self.machine.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            if answer:
                self.answer_question(answer, process)
            out, _ = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        return process.returncode, out.decode("utf-8", "replace").replace("\r\n", "\n")

    def answer_question(self, key, process):
        """Presses `key` in the message box titled "Dravonik Agent" once it shows."""
        env = dict(os.environ, DISPLAY=HOST.display)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and process.poll() is None:
            found = subprocess.run(["xdotool", "search", "--name", "^Dravonik Agent$"], env=env,
                                   capture_output=True, text=True)
            windows = found.stdout.split()
            if windows:
                time.sleep(0.3)  # let the box take the focus
                subprocess.run(["xdotool", "windowactivate", "--sync", windows[-1]], env=env, capture_output=True)
                subprocess.run(["xdotool", "key", "--window", windows[-1], key], env=env, check=True)
                return
            time.sleep(0.2)
        self.fail("no upgrade question on screen")

    def status(self):
        code, out = self.agent("-status")
        self.assertEqual(code, 0, out)
        return out

    def wait_status(self, state, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            out = self.status()
            if f"Status:  {state}\n" in out:
                return out
            self.assertLess(time.monotonic(), deadline, f"no {state} within {timeout} s: {out}")
            time.sleep(0.5)

    def wait_process_end(self, timeout=20):
        """Waits until no process of the service is left."""
        deadline = time.monotonic() + timeout
        while service_processes():
            self.assertLess(time.monotonic(), deadline, f"the service's process still runs after {timeout} s")
            time.sleep(0.2)

    def probe(self):
        done = subprocess.run(HOST.command(PROBE, "DravonikAgent"), env=self.machine.env, capture_output=True,
                              timeout=60)
        return done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

    def log_lines(self):
        path = os.path.join(self.machine.user, "DravonikAgent", "agent.log")
        with open(path, encoding="utf-8") as log:
            return log.read().splitlines()

    def device_id(self):
        """The device ID the service logged (the service's machine-wide folder is not the one of this machine)."""
        for line in self.log_lines():
            if "🔑 Device ID: " in line:
                return line.split("🔑 Device ID: ")[1]
        self.fail("no device ID in the log:\n" + "\n".join(self.log_lines()))

    def device_row(self):
        rows = self.backend.rows("remote_devices", device_id="eq." + self.device_id())
        return rows[0] if rows else None

    def remove_service(self):
        subprocess.run(HOST.command("sc", "delete", "DravonikAgent"), env=self.machine.env, capture_output=True,
                       timeout=60)

    def sign_in(self):
        """Signs the machine's one account in (the device, once registered, is that account's)."""
        global ACCOUNT
        if ACCOUNT is None:
            ACCOUNT = self.backend.create_user("service")[:2]
        email, password = ACCOUNT
        signed = subprocess.run(HOST.command(LOGIN, email, password), env=self.machine.env, capture_output=True,
                                timeout=60)
        self.assertEqual(signed.returncode, 0, signed)

    def other_copy(self):
        """The agent in OTHER_FOLDER on drive C: (links to the build's files); its Windows path."""
        folder = os.path.join(HOST.prefix, "drive_c", *OTHER_FOLDER.split("\\"))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        build = os.path.dirname(AGENT)
        for name in os.listdir(build):
            if name.endswith((".exe", ".dll")) or name == "gstreamer-1.0":
                os.symlink(os.path.join(build, name), os.path.join(folder, name))
        return "C:\\" + OTHER_FOLDER + "\\dravonik-agent.exe"

    # --- tests

    def test_install_start_serve_status_stop_uninstall(self):
        self.sign_in()
        code, out = self.agent("-install")
        self.assertEqual(code, 0, out)
        executable = re.search(r"   Executable:   (.*)\n", out).group(1)
        self.assertEqual(out, "✅ Service installed successfully!\n\n"
                              "   Service Name: DravonikAgent\n"
                              "   Display Name: Dravonik Agent\n"
                              f"   Executable:   {executable}\n"
                              "   Start Type:   Automatic\n\n"
                              "To start the service, run:\n"
                              "   dravonik-agent.exe -start\n\n"
                              "Or use Windows Services (services.msc)\n")
        self.assertEqual(self.status(), "Service: DravonikAgent\nStatus:  STOPPED\nPID:     0\n")
        # Wine's service manager keeps the failure actions but cannot give them back; where it can, they are these.
        probed = self.probe()
        self.assertIn(f"command-line: {executable}\n", probed)
        if "recovery-error:" not in probed:
            self.assertIn("recovery: 5,10,30 reset 86400\n", probed)

        code, out = self.agent("-start")
        self.assertEqual((code, out), (0, "✅ Service started successfully!\n\n"
                                          "Check status with: dravonik-agent.exe -status\n"
                                          "View logs in: agent.log\n"))
        running = self.wait_status("RUNNING ✅")
        self.assertGreater(int(re.search(r"PID:     (\d+)\n", running).group(1)), 0)
        # It serves: the session listener polls, and the device is registered and online.
        deadline = time.monotonic() + 20
        while not any("🔄 Session polling started" in line for line in self.log_lines()):
            self.assertLess(time.monotonic(), deadline, "\n".join(self.log_lines()))
            time.sleep(0.3)
        row = self.device_row()
        self.assertTrue(row and row["is_online"], row)

        code, out = self.agent("-stop")
        self.assertEqual((code, out), (0, "✅ Service stopped successfully!\n"))
        self.wait_status("STOPPED")
        self.assertEqual(self.status(), "Service: DravonikAgent\nStatus:  STOPPED\nPID:     0\n")
        self.assertFalse(self.device_row()["is_online"])
        self.wait_process_end()
        code, out = self.agent("-stop")
        self.assertEqual((code, out), (0, "Service is already stopped.\n"))

        code, out = self.agent("-uninstall")
        self.assertEqual((code, out), (0, "✅ Service uninstalled successfully!\n"))
        self.assertEqual(self.status(), "Service: DravonikAgent\nStatus:  NOT INSTALLED\n\n"
                                        "Install with: dravonik-agent.exe -install\n")

        # The service's log: the file alone (nothing on a console), its steps in order.
        lines = self.log_lines()
        self.assertEqual(lines[0], "=== LOG FILE OPENED ===")
        expected = [
            "🔧 Kører som Windows Service",
            "Starter som Windows Service...",
            f"🔥 Tjekker firewall regler for: {executable}",
            "📱 Registering device...",
            f"✅ Device registered: {self.device_id()}",
            "👂 Listening for incoming connections...",
            # "Ingen skrivebords adgang" under Wine, whose services have no desktop (as in session 0).
            "krivebords adgang",
            "Service kører",
            "Service modtog STOP kommando",
        ]
        position = 0
        for text in expected:
            while position < len(lines) and text not in lines[position]:
                position += 1
            self.assertLess(position, len(lines), f"no {text!r} after the lines before it:\n" + "\n".join(lines))
            self.assertRegex(lines[position], "^" + STAMP)

    def test_reinstall_asks_to_upgrade(self):
        self.sign_in()
        code, out = self.agent("-install")
        self.assertEqual(code, 0, out)
        old = re.search(r"   Executable:   (.*)\n", out).group(1)
        # The same path again: no question.
        code, out = self.agent("-install")
        self.assertEqual((code, out), (1, "❌ Kunne ikke installere service: service DravonikAgent already exists - "
                                          "use -uninstall first\n"))

        new = self.other_copy()
        question = ("⚠️  Service already exists with different executable:\n"
                    f"   Current: {old}\n"
                    f"   New:     {new}\n\n")
        code, out = self.agent("-install", program=os.path.join(HOST.prefix, "drive_c", *OTHER_FOLDER.split("\\"),
                                                                "dravonik-agent.exe"), answer="n")
        self.assertEqual((code, out), (1, question + "❌ Kunne ikke installere service: service upgrade cancelled\n"))
        self.assertIn(f"command-line: {old}\n", self.probe())

        code, out = self.agent("-install", program=os.path.join(HOST.prefix, "drive_c", *OTHER_FOLDER.split("\\"),
                                                                "dravonik-agent.exe"), answer="y")
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith(question + "🔄 Upgrading service...\n✅ Service uninstalled successfully!\n"
                                                  "✅ Service installed successfully!\n"), out)
        self.assertIn(f"   Executable:   {new}\n", out)
        # Registered quoted, as it has blanks; the service manager starts it from there.
        self.assertIn(f'command-line: "{new}"\n', self.probe())
        self.assertEqual(self.agent("-start")[0], 0)
        self.wait_status("RUNNING ✅")
        code, out = self.agent("-uninstall")
        self.assertEqual((code, out), (0, "Stopping service...\n✅ Service uninstalled successfully!\n"))
        self.wait_process_end()

    def test_name_taken_by_another_program(self):
        other = "C:\\windows\\system32\\notepad.exe"
        made = subprocess.run(HOST.command("sc", "create", "DravonikAgent", "binPath=", other), env=self.machine.env,
                              capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made)
        code, out = self.agent("-install", answer="n")
        self.assertEqual(code, 1, out)
        self.assertIn(f"   Current: {other}\n", out)
        self.assertTrue(out.endswith("❌ Kunne ikke installere service: service upgrade cancelled\n"), out)
        self.assertIn(f"command-line: {other}\n", self.probe())
        # The other program is no service: starting it fails with the service manager's reason.
        code, out = self.agent("-start")
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith("❌ Kunne ikke starte service: failed to start service: "), out)

    def test_stop_that_the_service_does_not_answer(self):
        self.sign_in()
        self.assertEqual(self.agent("-install")[0], 0)
        self.assertEqual(self.agent("-start")[0], 0)
        self.wait_status("RUNNING ✅")
        # The service's process, frozen: it takes no control request any more.
        service = service_processes()
        self.assertEqual(len(service), 1, service)
        os.kill(service[0], signal.SIGSTOP)
        try:
            code, out = self.agent("-stop")
            self.assertEqual(code, 1, out)
            self.assertTrue(out.startswith("❌ Kunne ikke stoppe service: failed to stop service: "), out)
        finally:
            os.kill(service[0], signal.SIGCONT)
        # Awake again, it takes the stop that waited and ends.
        self.wait_status("STOPPED")
        self.wait_process_end()


def service_processes():
    """Unix process ids of agents started by Wine's service manager (no arguments after the program)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except OSError:
            continue
        words = [word for word in words if word]
        if words and words[-1].lower().endswith(b"dravonik-agent.exe") and len(words) <= 2:
            found.append(int(entry))
    return found


def main():
    global HOST, AGENT, LOGIN, PROBE
    state, AGENT, LOGIN, PROBE, *rest = sys.argv[1:]
    AGENT, LOGIN, PROBE = (os.path.abspath(path) for path in (AGENT, LOGIN, PROBE))
    HOST = wine.WineHost(state)

    def hosted():
        try:
            HOST.start()
            # Services get the system's environment, as on Windows: the backend's settings go there.
            backend = harness.Backend()
            for name, value in (("SUPABASE_URL", backend.url), ("SUPABASE_ANON_KEY", backend.anon_key)):
                subprocess.run(HOST.command("reg", "add", SYSTEM_ENVIRONMENT, "/v", name, "/d", value, "/f"),
                               env=HOST.env, capture_output=True, check=True, timeout=60)
            # Wine's service manager takes that environment once, at its start: start Wine again.
            subprocess.run(["wineserver", "-k"], env=HOST.env, capture_output=True, timeout=60)
            HOST._server.wait(timeout=30)
            HOST._server = subprocess.Popen(["wineserver", "-p", "-f"], env=HOST.env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["wine", "cmd", "/c", "exit"], env=HOST.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
            unittest.main(argv=sys.argv[:1] + rest, verbosity=2)
        finally:
            HOST.stop()
    isolation.main(hosted)


if __name__ == "__main__":
    main()
