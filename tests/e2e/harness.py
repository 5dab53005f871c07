"""Runs the real application under a private X server, with its own HOME, XDG folders and
runtime folder, so end-to-end tests can run side by side."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

APP = os.environ.get("QUORVANE_TEST_APP", "build/tests/quorvane-test")


class Display:
    """An Xvfb server on a free display number, optionally with a window manager."""

    def __init__(self, window_manager=False):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "2560x1600x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.name = ":" + f.readline().strip()
        self.wm = None
        if window_manager:
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": self.name},
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)

    def close(self):
        for p in (self.wm, self.xvfb):
            if p:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()


class Sandbox:
    """Private folders for one application run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quorvane-e2e-")
        for d in ("home", "data", "cache", "config", "runtime"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        self.report = os.path.join(self.root, "report.jsonl")

    def env(self, display, script=None, extra=None):
        env = dict(os.environ)
        env.update({
            "DISPLAY": display.name,
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "QUORVANE_TEST_REPORT": self.report,
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        if script is not None:
            path = os.path.join(self.root, "script.js")
            with open(path, "w") as f:
                f.write(script)
            env["QUORVANE_TEST_SCRIPT"] = path
        if extra:
            env.update(extra)
        return env

    def reports(self):
        if not os.path.exists(self.report):
            return []
        with open(self.report) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_report(self, predicate=lambda r: True, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.reports():
                if predicate(r):
                    return r
            time.sleep(0.1)
        raise AssertionError("no report arrived; got %r" % self.reports())

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def wait_for(condition, timeout=20):
    """True once the condition holds, False when the time runs out."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def start(sandbox, display, script=None, args=(), extra=None, binary=None):
    return subprocess.Popen([binary or APP, *args], env=sandbox.env(display, script, extra),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGKILL)
    return process.communicate(timeout=30)


class AppTestCase(unittest.TestCase):
    window_manager = False

    def setUp(self):
        self.display = Display(self.window_manager)
        self.sandbox = Sandbox()
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            stop(p)
        self.display.close()
        self.sandbox.close()

    def launch(self, script=None, args=(), extra=None, binary=None):
        p = start(self.sandbox, self.display, script, args, extra, binary)
        self.processes.append(p)
        return p


def main():
    unittest.main(verbosity=2)
