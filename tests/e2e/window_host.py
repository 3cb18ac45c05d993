"""Where the window tests show their windows and sign in: the Wine prefix's X display or a private Xvfb, and the
suite's local backend or a private one.

    wine_state, program, output = window_host.arguments(__doc__)
    with window_host.Host(wine_state, "dravonik-window-xvfb-") as display:
        ...
"""
import os
import shutil
import subprocess
import sys
import tempfile

import isolation

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def arguments(usage):
    """[--wine STATE] PROGRAM OUTPUT: the Wine state folder (or None), the program and the output folder (emptied)."""
    argv = sys.argv[1:]
    wine_state = None
    if argv[:1] == ["--wine"]:
        wine_state = os.path.abspath(argv[1])
        argv = argv[2:]
    if len(argv) != 2:
        sys.exit(usage)
    program, output = os.path.abspath(argv[0]), os.path.abspath(argv[1])
    shutil.rmtree(output, ignore_errors=True)
    return wine_state, program, output


def read_display(state):
    with open(os.path.join(state, "display"), encoding="ascii") as display:
        return ":" + display.read().strip()


class Host:
    """Entering gives the X display (":N"); DRAVONIK_TEST_BACKEND names a backend until the exit."""

    def __init__(self, wine_state, xvfb_prefix):
        self.wine_state = wine_state
        self.xvfb_prefix = xvfb_prefix
        self.xvfb_state = None
        self.private = None

    def __enter__(self):
        try:
            if self.wine_state:
                display = read_display(self.wine_state)
            else:
                self.xvfb_state = tempfile.mkdtemp(prefix=self.xvfb_prefix)
                subprocess.run([os.path.join(REPO, "scripts", "xvfb-env"), "start", self.xvfb_state, "800x600x24"],
                               check=True, timeout=60)
                display = read_display(self.xvfb_state)
            if not os.environ.get("DRAVONIK_TEST_BACKEND"):
                self.private = isolation.PrivateBackend()  # on 127.0.0.1
                os.environ["DRAVONIK_TEST_BACKEND"] = self.private.settings_file
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return display

    def __exit__(self, *_):
        if self.private:
            self.private.stop()
        if self.xvfb_state:
            subprocess.run([os.path.join(REPO, "scripts", "xvfb-env"), "stop", self.xvfb_state], timeout=60)
            shutil.rmtree(self.xvfb_state, ignore_errors=True)
        return False
