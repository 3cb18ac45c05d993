#!/usr/bin/python3
"""Console mode against the local backend: the start sequence's lines in order and the device row online."""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from harness import Agent, Backend, Machine

STAMP = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} "
AGENT = LOGIN = None


class ConsoleMode(unittest.TestCase):
    def setUp(self):
        self.backend = Backend()
        self.folder = tempfile.TemporaryDirectory()
        self.machine = Machine(self.folder.name, self.backend)

    def tearDown(self):
        self.folder.cleanup()

    def test_serves_with_saved_credentials(self):
        email, password, user_id = self.backend.create_user("console")
        signed = subprocess.run([LOGIN, email, password], env=self.machine.env, capture_output=True, timeout=30)
        self.assertEqual(signed.returncode, 0, signed)

        agent = Agent([AGENT, "--console"], self.machine.env)
        try:
            agent.wait_for("✅ Agent kører! Venter på forbindelser...")
        finally:
            agent.stop()
        logged = [re.sub(STAMP, "", line) for line in agent.lines if re.match(STAMP, line)]
        expected = [
            "🔧 Kører i KONSOL tilstand (ingen system tray)",
            "🖥️  KONSOL TILSTAND - Fuld Logging Aktiveret",
            "Tryk Ctrl+C for at stoppe agenten",
            "🔥 Ingen firewall regler nødvendige på denne platform",
            "✅ Logget ind som: " + email,
            "🖥️  Nuværende skrivebord: Default",
            "📁 Credentials path: ",
            "🔑 Device ID: " + self.machine.device_id,
            "✅ Using saved credentials for: " + email,
            "📱 Registering device...",
            "✅ Device registered: " + self.machine.device_id,
            "   Name: ",
            "   Platform: linux",
            "   Arch: ",
            "✅ Agent kører! Venter på forbindelser...",
        ]
        position = 0
        for text in expected:
            while position < len(logged) and not logged[position].startswith(text):
                position += 1
            self.assertLess(position, len(logged), f"{text!r} missing or out of order in:\n" + "\n".join(logged))
        # The registration's own report goes to standard output without a time stamp.
        self.assertIn("✅ Device registered successfully!", agent.lines)

        row, = self.backend.rows("remote_devices", device_id="eq." + self.machine.device_id)
        self.assertEqual(row["owner_id"], user_id)
        self.assertTrue(row["is_online"])
        self.assertEqual(row["platform"], "Linux")

    def test_development_sign_in_renews_what_the_backend_refuses(self):
        # A local backend made anew signs with other keys: the stored sign-in of the old one is refused (401
        # "JWSInvalidSignature"), and the development sign-in replaces it instead of leaving it to fail.
        email, password, _ = self.backend.create_user("renewed")
        signed = subprocess.run([LOGIN, email, password], env=self.machine.env, capture_output=True, timeout=30,
                                text=True)
        self.assertEqual(signed.returncode, 0, signed)
        copies = glob.glob(os.path.join(self.folder.name, "**", ".credentials"), recursive=True)
        self.assertTrue(copies)
        for path in copies:  # the per-user and the machine-wide copy
            with open(path, encoding="utf-8") as stored:
                credentials = json.load(stored)
            header, claims, _ = credentials["access_token"].split(".")
            credentials["access_token"] = f"{header}.{claims}.c2lnbmVkIGVsc2V3aGVyZQ"
            with open(path, "w", encoding="utf-8") as stored:
                json.dump(credentials, stored)

        again = subprocess.run([LOGIN, "--if-needed", email, password], env=self.machine.env, capture_output=True,
                               timeout=30, text=True)
        self.assertEqual(again.returncode, 0, again)
        self.assertIn("signing in again", again.stdout)
        kept = subprocess.run([LOGIN, "--if-needed", email, password], env=self.machine.env, capture_output=True,
                              timeout=30, text=True)
        self.assertEqual((kept.returncode, kept.stdout), (0, ""), "a sign-in the backend accepts is kept")

        agent = Agent([AGENT, "--console"], self.machine.env)
        try:
            agent.wait_for("✅ Agent kører! Venter på forbindelser...")
        finally:
            agent.stop()

    def test_refuses_without_credentials(self):
        done = subprocess.run([AGENT, "--console"], env=self.machine.env, capture_output=True, timeout=30)
        text = done.stdout.decode()
        self.assertIn("❌ Ikke logget ind! Kør uden --console først for at logge ind via GUI", text)
        self.assertEqual(done.returncode, 0)


if __name__ == "__main__":
    AGENT, LOGIN = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
