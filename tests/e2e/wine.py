"""Windows programs under Wine for the end-to-end tests: a Wine prefix, its wineserver and an Xvfb display of their
own, made in a state folder for one run of a test program and taken down at its end.

The wineserver makes the sockets of every Wine process: it is started here, inside the caller's network namespace
(isolation.main), so that the Windows agent's ICE stays there too. The X display is reached through its unix socket,
which works across namespaces.

    host = WineHost(state_folder)
    host.start()
    machine = host.machine(folder, backend)        # as harness.Machine, with Wine's own folders
    subprocess.run(host.command("program.exe", "argument"), env=machine.env)
    host.stop()
"""
import glob
import os
import secrets
import shutil
import subprocess

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
XVFB_ENV = os.path.join(REPO, "scripts", "xvfb-env")
WIDTH, HEIGHT = 1024, 768


class WineMachine:
    """The Windows machine of one test: Wine's per-user and machine-wide folders (APPDATA and ProgramData inside the
    prefix), a device ID of its own in ProgramData (where the agent reads it when the registry holds none) and the
    environment of its programs."""

    def __init__(self, host, backend):
        drive = os.path.join(host.prefix, "drive_c")
        users = [path for path in glob.glob(os.path.join(drive, "users", "*")) if os.path.basename(path) != "Public"]
        if len(users) != 1:
            raise RuntimeError(f"no single Wine user in {drive}: {users}")
        self.user = os.path.join(users[0], "AppData", "Roaming")
        self.machine = os.path.join(drive, "ProgramData")
        self.device_id = "device_" + secrets.token_hex(16)
        os.makedirs(os.path.join(self.machine, "Dravonik"), exist_ok=True)
        with open(os.path.join(self.machine, "Dravonik", "device.id"), "w", encoding="utf-8") as stored:
            stored.write(self.device_id)
        # Wine sets APPDATA, ProgramData and the like itself; the backend settings pass through.
        self.env = dict(host.env, SUPABASE_URL=backend.url, SUPABASE_ANON_KEY=backend.anon_key)


class WineHost:
    """Runs the Windows programs of a test run under Wine (see the module text)."""

    name = "wine"
    start_timeout = 30  # the first start in a prefix also builds GStreamer's plugin registry

    def __init__(self, state):
        self.state = os.path.abspath(state)
        self.prefix = os.path.join(self.state, "prefix")
        self.xvfb = os.path.join(self.state, "xvfb")
        self.display = None
        self.env = None
        self._server = None

    def start(self):
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(self.state, exist_ok=True)
        subprocess.run([XVFB_ENV, "start", self.xvfb, f"{WIDTH}x{HEIGHT}x24"], check=True, capture_output=True,
                       timeout=60)
        with open(os.path.join(self.xvfb, "display"), encoding="ascii") as display:
            self.display = ":" + display.read().strip()
        env = {key: value for key, value in os.environ.items() if key not in ("APPDATA", "ProgramData", "DISPLAY")}
        self.env = dict(env, WINEPREFIX=self.prefix, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=self.display)
        with open(os.path.join(self.state, "wineboot.log"), "wb") as log:
            subprocess.run(["wineboot", "-i"], env=self.env, stdout=log, stderr=log, check=True, timeout=120)
        # A new prefix goes on setting itself up (services, devices) after wineboot returns.
        subprocess.run(["timeout", "60", "wineserver", "-w"], env=self.env, check=False)
        # One wineserver for the whole run, and Wine's own background processes started now, away from the output of
        # the programs that tests read (started by one of them they would inherit its pipe).
        self._server = subprocess.Popen(["wineserver", "-p", "-f"], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)

    def stop(self):
        if self.env:
            subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        if self._server:
            self._server.wait(timeout=30)
            self._server = None
        subprocess.run([XVFB_ENV, "stop", self.xvfb], capture_output=True, timeout=60)
        if self.env and not os.environ.get("DRAVONIK_KEEP_WINE"):
            shutil.rmtree(self.prefix, ignore_errors=True)
        self.env = None

    def machine(self, folder, backend):
        return WineMachine(self, backend)

    def command(self, program, *arguments):
        return ["wine", program, *arguments]
