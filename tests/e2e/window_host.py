"""Where the window tests show their windows and sign in: the Wine prefix's X display or a private Xvfb, and the
suite's local backend or a private one.

    wine_state, program, output = window_host.arguments(__doc__)
    with window_host.Host(wine_state, "dravonik-window-xvfb-") as display:
        ...
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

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


def screenshot(output, display, wine_state, name):
    """The X display as a PNG in the output folder, named for the toolkit ("wine-" or "qt-"); prints its path."""
    from PIL import ImageGrab
    os.makedirs(output, exist_ok=True)
    path = os.path.join(output, ("wine" if wine_state else "qt") + "-" + name + ".png")
    ImageGrab.grab(xdisplay=display).save(path)
    print("screenshot:", path, flush=True)
    return path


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


class DrivenProgram:
    """A test program driven over its standard input, one JSON command a line, answering each with one JSON line
    (`do`); lines that carry the key `result_key` are its results instead (`results`). Everything it printed is kept
    in `lines`. `stdin_text`, when given, is its whole input instead."""

    def __init__(self, testcase, command, env, result_key=None, stdin_text=None):
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        testcase.addCleanup(self.stop)
        self.lines = []
        self.answers = queue.Queue()
        self.results = queue.Queue()
        self.result_key = result_key
        if stdin_text is not None:
            self.process.stdin.write(stdin_text.encode())
            self.process.stdin.close()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.lines.append(line)
            try:
                message = json.loads(line)
            except ValueError:
                continue  # the program's own log lines, Wine's messages
            if isinstance(message, dict):
                (self.results if self.result_key in message else self.answers).put(message)
        self.answers.put(None)
        self.results.put(None)

    def do(self, what, timeout=40, **fields):
        """Sends one command and returns its answer (AssertionError on an error answer)."""
        self.process.stdin.write((json.dumps({"do": what, **fields}) + "\n").encode())
        self.process.stdin.flush()
        try:
            answer = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer to {what}; output: {self.lines}") from None
        if answer is None:
            raise AssertionError(f"the program ended before answering {what}; output: {self.lines}")
        if "error" in answer:
            raise AssertionError(f"{what} {fields}: {answer}; output: {self.lines[-20:]}")
        return answer

    def ends(self):
        """Waits for the program to end; AssertionError unless it exits with 0."""
        if not self.process.stdin.closed:
            self.process.stdin.close()
        code = self.process.wait(timeout=30)
        if code != 0:
            raise AssertionError(f"exit code {code}; output: {self.lines}")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)
        self.reader.join(timeout=10)
        for pipe in (self.process.stdin, self.process.stdout):
            if not pipe.closed:
                pipe.close()
