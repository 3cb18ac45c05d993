"""Runs an end-to-end test program in a network namespace with no way out, with a private local backend.

Everything that speaks ICE (the agent, the test controllers, Chromium) must run where no packet can leave the
machine, and 127.0.0.1 inside such a namespace is not the host's, so the backend of the run is started inside it
too (its PostgreSQL talks over a unix socket in its state folder). Closed means: no default route, so only the
namespace's own addresses (loopback, and the veth pair that scripts/netns-run adds) are reachable.

    if __name__ == "__main__":
        isolation.main(unittest.main)

re-executes the program under scripts/netns-run (or `unshare -n` with only lo up), starts
`scripts/local-backend start --dir <tmp> --port 0` there, points DRAVONIK_TEST_BACKEND at its settings, runs the
tests and stops the backend again (DRAVONIK_KEEP_BACKEND=1 keeps its state folder and logs for a look).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MARK = "DRAVONIK_LOOPBACK_NETNS"


RTF_REJECT = 0x0200


def default_routes():
    """The default routes of this process's network namespace, as (interface, family) pairs; the kernel's own
    unreachable IPv6 entries on lo do not count."""
    routes = []
    with open("/proc/net/route", encoding="ascii") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == "00000000" and not int(fields[3], 16) & RTF_REJECT:
                routes.append((fields[0], "ipv4"))
    try:
        with open("/proc/net/ipv6_route", encoding="ascii") as table:
            for fields in (line.split() for line in table):
                if fields[0] == "0" * 32 and fields[1] == "00" and not int(fields[8], 16) & RTF_REJECT:
                    routes.append((fields[9], "ipv6"))
    except FileNotFoundError:
        pass
    return routes


def network_is_closed():
    """True where no packet can leave: a namespace without a default route (loopback, perhaps a veth pair whose
    ends both stay inside)."""
    return not default_routes()


def namespace_command(command):
    """`command` wrapped so that it runs in a new network namespace that has no way out."""
    runner = os.path.join(REPO, "scripts", "netns-run")
    if os.access(runner, os.X_OK):
        return [runner, *command]
    return ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", *command]


def reexec_in_namespace():
    """Runs this very program again inside a closed namespace and exits with its code."""
    env = dict(os.environ, **{MARK: "1"})
    command = namespace_command([sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]])
    child = subprocess.Popen(command, env=env)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda number, _frame: child.send_signal(number))
    sys.exit(child.wait())


class PrivateBackend:
    """`scripts/local-backend` in a temporary state folder on a free port."""

    def __init__(self):
        # The folder itself is the state folder: the script hands it to the postgres user, who must reach it.
        self.dir = tempfile.mkdtemp(prefix="dravonik-backend-")
        self.settings_file = self.dir + ".env"
        script = os.path.join(REPO, "scripts", "local-backend")
        started = subprocess.run([script, "start", "--dir", self.dir, "--port", "0"], capture_output=True,
                                 text=True, timeout=180)
        if started.returncode != 0:
            self.stop()
            raise RuntimeError("local backend did not start:\n" + started.stderr)
        with open(self.settings_file, "w", encoding="utf-8") as settings:
            settings.write(started.stdout)

    def stop(self):
        subprocess.run([os.path.join(REPO, "scripts", "local-backend"), "stop", "--dir", self.dir],
                       capture_output=True, timeout=60)
        if os.environ.get("DRAVONIK_KEEP_BACKEND"):
            print("backend state kept in", self.dir)
            return
        shutil.rmtree(self.dir, ignore_errors=True)
        if os.path.exists(self.settings_file):
            os.remove(self.settings_file)


def main(run):
    """Calls `run()` inside a closed network namespace with a private backend (see the module text)."""
    if not network_is_closed():
        if os.environ.get(MARK):
            sys.exit(f"isolation: the network namespace has a way out: {default_routes()}")
        reexec_in_namespace()
    # A termination (a test time-out) still stops the backend, which would otherwise keep the namespace alive.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    backend = PrivateBackend()
    os.environ["DRAVONIK_TEST_BACKEND"] = backend.settings_file
    try:
        run()
    finally:
        backend.stop()
