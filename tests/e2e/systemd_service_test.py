#!/usr/bin/python3
"""The Linux agent as a systemd user service, against a user manager that the test starts itself (`systemd --user`
with a runtime, home and configuration folder of its own): the unit file checked by systemd-analyze, install, start,
serve, status, stop and uninstall, the upgrade question from another path, and the recovery setting read back.

    systemd_service_test.py dravonik-agent dravonik-login dravonik-service-probe

A user manager needs a system booted with systemd (/run/systemd/system). Where there is none (a container), the test
runs in a mount namespace of its own with an empty /run/systemd over the real one; without the rights for that, or
without systemd, it is skipped with the reason.
"""
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

MARK = "DRAVONIK_SYSTEMD_NAMESPACE"
AGENT = LOGIN = PROBE = None
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} "
UNIT = "dravonik-agent.service"


def missing_prerequisite():
    for tool in ("systemd", "systemctl", "systemd-analyze"):
        if not shutil.which(tool):
            return f"no {tool} (Debian's systemd package)"
    return None


class UserManager:
    """`systemd --user` with its own folders under `root`."""

    def __init__(self, root):
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("APPDATA", "ProgramData", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS")}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_STATE_HOME=os.path.join(self.home, ".local", "state"))
        self.process = subprocess.Popen(["systemd", "--user"], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while self.systemctl("is-system-running").stdout.strip() not in ("running", "degraded"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the user manager did not come up")
            time.sleep(0.2)

    def systemctl(self, *arguments):
        return subprocess.run(["systemctl", "--user", *arguments], env=self.env, capture_output=True, text=True,
                              timeout=30)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class SystemdService(unittest.TestCase):
    def setUp(self):
        self.backend = harness.Backend()
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.manager = UserManager(self.folder.name)
        self.addCleanup(self.manager.stop)
        self.machine = os.path.join(self.folder.name, "machine")
        # A device of this test's own (the one derived from the machine's identity may belong to another account).
        os.makedirs(os.path.join(self.machine, "Dravonik"))
        with open(os.path.join(self.machine, "Dravonik", "device.id"), "w", encoding="utf-8") as stored:
            stored.write("device_" + secrets.token_hex(16))
        # The service's environment comes from the user manager.
        self.assertEqual(self.manager.systemctl("set-environment", "SUPABASE_URL=" + self.backend.url,
                                                "SUPABASE_ANON_KEY=" + self.backend.anon_key,
                                                "ProgramData=" + self.machine).returncode, 0)
        self.env = dict(self.manager.env, SUPABASE_URL=self.backend.url, SUPABASE_ANON_KEY=self.backend.anon_key,
                        ProgramData=self.machine)
        email, password, _ = self.backend.create_user("systemd")
        signed = subprocess.run([LOGIN, email, password], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(signed.returncode, 0, signed)

    def agent(self, *arguments, program=None, answer=""):
        done = subprocess.run([program or AGENT, *arguments], env=self.env, input=answer.encode(),
                              capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode()

    def status(self):
        code, out = self.agent("-status")
        self.assertEqual(code, 0, out)
        return out

    def wait_status(self, state, timeout=30):
        deadline = time.monotonic() + timeout
        while f"Status:  {state}\n" not in (out := self.status()):
            if time.monotonic() > deadline:
                log = self.log_lines()[-8:] if os.path.exists(self.log_path()) else ["(no log)"]
                self.fail(f"no {state} within {timeout} s: {out}" +
                          self.manager.systemctl("status", "--no-pager", UNIT).stdout + "\n".join(log))
            time.sleep(0.2)
        return out

    def unit_file(self):
        return os.path.join(self.manager.env["XDG_CONFIG_HOME"], "systemd", "user", UNIT)

    def log_path(self):
        return os.path.join(self.manager.env["XDG_STATE_HOME"], "DravonikAgent", "agent.log")

    def log_lines(self):
        with open(self.log_path(), encoding="utf-8") as log:
            return log.read().splitlines()

    def device_row(self):
        with open(os.path.join(self.machine, "Dravonik", "device.id"), encoding="utf-8") as stored:
            device_id = stored.read().strip()
        return self.backend.rows("remote_devices", device_id="eq." + device_id)[0]

    def test_install_verify_start_serve_stop_uninstall(self):
        code, out = self.agent("-install")
        self.assertEqual((code, out), (0, "✅ Service installed successfully!\n\n"
                                          "   Service Name: dravonik-agent\n"
                                          "   Display Name: Dravonik Agent\n"
                                          f"   Executable:   {AGENT}\n"
                                          "   Start Type:   Automatic\n\n"
                                          "To start the service, run:\n"
                                          "   dravonik-agent -start\n\n"
                                          "Or use systemctl --user (dravonik-agent.service)\n"))
        verified = subprocess.run(["systemd-analyze", "--user", "verify", self.unit_file()], env=self.manager.env,
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertNotIn(UNIT, verified.stderr)
        self.assertEqual(self.manager.systemctl("is-enabled", UNIT).stdout.strip(), "enabled")
        probed = subprocess.run([PROBE, "dravonik-agent"], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(probed.stdout, f"command-line: {AGENT}\nrecovery: 5 reset 0\n")
        self.assertEqual(self.status(), "Service: dravonik-agent\nStatus:  STOPPED\nPID:     0\n")

        code, out = self.agent("-start")
        self.assertEqual((code, out), (0, "✅ Service started successfully!\n\n"
                                          "Check status with: dravonik-agent -status\n"
                                          "View logs in: agent.log\n"))
        running = self.wait_status("RUNNING ✅")
        pid = int(re.search(r"PID:     (\d+)\n", running).group(1))
        self.assertGreater(pid, 0)
        deadline = time.monotonic() + 20
        while not any("🔄 Session polling started" in line for line in self.log_lines()):
            self.assertLess(time.monotonic(), deadline, "\n".join(self.log_lines()))
            time.sleep(0.2)
        self.assertTrue(self.device_row()["is_online"])

        code, out = self.agent("-stop")
        self.assertEqual((code, out), (0, "✅ Service stopped successfully!\n"))
        self.wait_status("STOPPED")
        self.assertFalse(self.device_row()["is_online"])
        self.assertEqual(self.agent("-stop"), (0, "Service is already stopped.\n"))

        lines = self.log_lines()
        expected = ["🔧 Kører som systemd user service", "Starter som systemd user service...",
                    "🔥 Ingen firewall regler nødvendige på denne platform", "📱 Registering device...",
                    "👂 Listening for incoming connections...", "Service kører", "Service modtog STOP kommando"]
        position = 0
        for text in expected:
            while position < len(lines) and text not in lines[position]:
                position += 1
            self.assertLess(position, len(lines), f"no {text!r} after the lines before it:\n" + "\n".join(lines))
            self.assertRegex(lines[position], "^" + STAMP)

        code, out = self.agent("-uninstall")
        self.assertEqual((code, out), (0, "✅ Service uninstalled successfully!\n"))
        self.assertFalse(os.path.exists(self.unit_file()))
        self.assertEqual(self.status(), "Service: dravonik-agent\nStatus:  NOT INSTALLED\n\n"
                                        "Install with: dravonik-agent -install\n")

    def test_reinstall_from_another_path_asks_to_upgrade(self):
        self.assertEqual(self.agent("-install")[0], 0)
        self.assertEqual(self.agent("-install"), (1, "❌ Kunne ikke installere service: service dravonik-agent already "
                                                     "exists - use -uninstall first\n"))
        # A copy in a folder whose name systemd would otherwise read as quotes, specifiers and variables.
        folder = os.path.join(self.folder.name, "O'Brien's 100% \"$HOME\" Æble")
        os.makedirs(folder)
        other = os.path.join(folder, "dravonik-agent")
        shutil.copy(AGENT, other)
        question = ("⚠️  Service already exists with different executable:\n"
                    f"   Current: {AGENT}\n   New:     {other}\n\n"
                    "Do you want to upgrade to the new version? [y/N] ")
        self.assertEqual(self.agent("-install", program=other, answer="n\n"),
                         (1, question + "❌ Kunne ikke installere service: service upgrade cancelled\n"))
        code, out = self.agent("-install", program=other, answer="y\n")
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith(question + "🔄 Upgrading service...\n✅ Service uninstalled successfully!\n"
                                                  "✅ Service installed successfully!\n"), out)
        verified = subprocess.run(["systemd-analyze", "--user", "verify", self.unit_file()], env=self.manager.env,
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        # The manager runs it from exactly that path.
        self.assertEqual(self.agent("-start")[0], 0)
        pid = int(re.search(r"PID:     (\d+)\n", self.wait_status("RUNNING ✅")).group(1))
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), other)
        code, out = self.agent("-uninstall")
        self.assertEqual((code, out), (0, "Stopping service...\n✅ Service uninstalled successfully!\n"))


def main():
    global AGENT, LOGIN, PROBE
    AGENT, LOGIN, PROBE = (os.path.abspath(path) for path in sys.argv[1:4])
    rest = sys.argv[4:]
    reason = missing_prerequisite()
    if reason is None and not os.path.isdir("/run/systemd/system") and not os.environ.get(MARK):
        # Not booted with systemd: the same test again in a mount namespace with a /run/systemd of its own.
        if os.geteuid() != 0:
            reason = "not booted with systemd, and no rights for a mount namespace that looks so"
        else:
            script = 'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec "$@"'
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                       sys.executable, *sys.argv]
            sys.exit(subprocess.run(command, env=dict(os.environ, **{MARK: "1"})).returncode)
    if reason:
        globals()["SystemdService"] = unittest.skip(reason)(SystemdService)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
