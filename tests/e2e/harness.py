"""Runs the real application under a private X server, with its own HOME, XDG folders and
runtime folder, so end-to-end tests can run side by side."""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

APP = os.environ.get("QUORVANE_TEST_APP", "build/tests/quorvane-test")
# Every wait is a deadline polling its condition, long enough for a loaded two-core machine.
DEADLINE = 60
# The desktop stand-ins need Debian's D-Bus bindings (python3-dbus, python3-gi), which belong to the
# system interpreter rather than to whichever python3 comes first on PATH.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

_PAGE_SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q || (%(main_only)s && q.label !== "main")) return;
  const report = (value) => q.invoke("test_report", { value });
  const caught = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
  const call = (name, args) => caught(q.invoke(name, args === undefined ? {} : args));
  try {
%(body)s
  } catch (e) { await report({ event: "script-error", error: String(e) }); }
})();
"""


def page_script(body, main_only=False):
    """A test script for the page: `body` runs with `q` (the bridge), `report(value)`,
    `caught(promise)` and `call(name, args)` ({ok} or {err}); an exception is reported as a
    "script-error" event. With main_only it runs in the main window only."""
    return _PAGE_SCRIPT % {"main_only": "true" if main_only else "false", "body": body}


class MissingTool(AssertionError):
    """A program the test runs is not installed: reported as one line naming its Debian package."""


def require_tool(program, package):
    """The path of `program`; the test fails with one line naming `package` when it is missing."""
    path = shutil.which(program)
    if not path:
        raise MissingTool("%s is not installed: install the Debian package %s (scripts/bootstrap does)"
                          % (program, package))
    return path


def require_modules(python, modules, package):
    """`python` can import every one of `modules`, or the test fails naming `package`."""
    code = "; ".join("import " + m for m in modules)
    if subprocess.run([python, "-c", code], capture_output=True).returncode != 0:
        raise MissingTool("%s cannot import %s: install the Debian package %s (scripts/bootstrap does)"
                          % (python, ", ".join(modules), package))


def wait_for(condition, timeout=DEADLINE):
    """True once the condition holds, False when the time runs out."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def end_process(process, grace=DEADLINE):
    """Terminates a helper process, killing it if it outstays `grace` seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Display:
    """An Xvfb server on a free display number, optionally with a window manager."""

    def __init__(self, window_manager=False):
        xvfb = require_tool("Xvfb", "xvfb")
        if window_manager:
            require_tool("openbox", "openbox")
            require_tool("xprop", "x11-utils")
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            [xvfb, "-displayfd", str(write_fd), "-screen", "0", "2560x1600x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()  # written once the server accepts clients
        self.name = ":" + number
        self.wm = None
        if not number:
            self.close()
            raise AssertionError("Xvfb did not start")
        if window_manager:
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for(self.window_manager_running):
                self.close()
                raise AssertionError("openbox did not take over the display")

    def env(self):
        return {**os.environ, "DISPLAY": self.name}

    def window_manager_running(self):
        # An EWMH window manager announces itself on the root window.
        found = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                               capture_output=True, text=True)
        return "window id #" in found.stdout

    def close(self):
        for p in (self.wm, self.xvfb):
            if p:
                end_process(p, grace=10)


def screenshot(display):
    """The whole screen as (width, height, RGB bytes), read with xwd."""
    xwd = require_tool("xwd", "x11-apps")
    raw = subprocess.run([xwd, "-root", "-silent"], env=display.env(), capture_output=True, check=True,
                         timeout=DEADLINE).stdout
    (header_size, _, image_format, _, width, height, _, byte_order, _, _, _, bits_per_pixel,
     bytes_per_line, _, red, green, blue, _, _, colors) = struct.unpack(">20I", raw[:80])
    step = bits_per_pixel // 8
    masks = (red, green, blue)
    if image_format != 2 or step not in (3, 4) or any(m not in (0xff, 0xff00, 0xff0000, 0xff000000) for m in masks):
        raise AssertionError("an xwd image this test cannot read: format %d, %d bits a pixel, masks %r"
                             % (image_format, bits_per_pixel, masks))
    data = raw[header_size + 12 * colors:]
    if bytes_per_line != width * step:
        data = b"".join(data[y * bytes_per_line:y * bytes_per_line + width * step] for y in range(height))
    data = data[:width * height * step]
    rgb = bytearray(width * height * 3)
    for channel, mask in enumerate(masks):
        at = ((mask & -mask).bit_length() - 1) // 8  # the mask's byte, least significant first
        if byte_order == 1:  # most significant byte first
            at = step - 1 - at
        rgb[channel::3] = data[at::step]
    return width, height, bytes(rgb)


def write_png(path, width, height, rgb):
    """An 8-bit RGB PNG of the pixels."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    row = width * 3
    scanlines = b"".join(b"\0" + rgb[y * row:(y + 1) * row] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(scanlines, 6)) + chunk(b"IEND", b""))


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
            lines = f.read().split("\n")[:-1]  # a line still being written is left for the next look
        return [json.loads(line) for line in lines if line.strip()]

    def wait_report(self, predicate=lambda r: True, timeout=DEADLINE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.reports():
                if predicate(r):
                    return r
            time.sleep(0.1)
        raise AssertionError("no report arrived; got %r" % self.reports())

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start(sandbox, display, script=None, args=(), extra=None, binary=None):
    return subprocess.Popen([binary or APP, *args], env=sandbox.env(display, script, extra),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGKILL)
    return process.communicate(timeout=DEADLINE)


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


class _Result(unittest.TextTestResult):
    def _exc_info_to_string(self, err, test):
        if err[0] is not None and issubclass(err[0], MissingTool):
            return str(err[1]) + "\n"
        return super()._exc_info_to_string(err, test)


def main():
    unittest.main(testRunner=unittest.TextTestRunner(resultclass=_Result, verbosity=2))
