"""Start-up of the real application: the fatal paths, the shown window and the single instance."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

READY = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (q) await q.invoke("test_report", { value: "ready" });
})();
"""


PACKAGES = {"xdotool": "xdotool", "xprop": "x11-utils"}


def x(display, *args):
    harness.require_tool(args[0], PACKAGES[args[0]])
    return subprocess.run(args, env={**os.environ, "DISPLAY": display.name}, capture_output=True, text=True)


def main_window(display, pid):
    found = []

    def visible():
        found[:] = x(display, "xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Quorvane$").stdout.split()
        return bool(found)

    if not harness.wait_for(visible):
        raise AssertionError("the main window never became visible")
    return found[0]


def hidden(display, window):
    return "_NET_WM_STATE_HIDDEN" in x(display, "xprop", "-id", window, "_NET_WM_STATE").stdout


def wait_for(condition):
    return harness.wait_for(condition)


class FatalPaths(harness.AppTestCase):
    def test_injected_faults_exit_101_with_their_texts(self):
        cases = {
            "context": ["injected context failure", "the generated application context failed during its creation"],
            "build": ["Quorvane failed to launch: injected plugin failure"],
            "setup": ["Failed to setup app: error encountered during setup hook: injected island window failure"],
        }
        for fault, texts in cases.items():
            with self.subTest(fault=fault):
                p = self.launch(extra={"QUORVANE_TEST_FAULT": fault})
                out, err = p.communicate(timeout=harness.DEADLINE)
                self.assertEqual(p.returncode, 101, err)
                for text in texts:
                    self.assertIn(text, err)

    def test_no_display_fails_the_build(self):
        p = self.launch(extra={"DISPLAY": ""})
        out, err = p.communicate(timeout=harness.DEADLINE)
        self.assertEqual(p.returncode, 101)
        self.assertIn("Quorvane failed to launch: ", err)


class SingleInstance(harness.AppTestCase):
    window_manager = True

    def test_second_launch_brings_the_first_window_forward(self):
        first = self.launch(READY)
        self.sandbox.wait_report(lambda r: r["value"] == "ready")
        window = main_window(self.display, first.pid)
        x(self.display, "xdotool", "windowminimize", "--sync", window)
        self.assertTrue(wait_for(lambda: hidden(self.display, window)), "could not minimize the window")

        second = self.launch(args=["quorvane://n/abc"])
        out, err = second.communicate(timeout=harness.DEADLINE)
        self.assertEqual(second.returncode, 0, err)
        self.assertEqual(out, "")
        self.assertTrue(wait_for(lambda: not hidden(self.display, window)), "the window stayed minimized")
        self.assertTrue(wait_for(lambda: x(self.display, "xdotool", "getactivewindow").stdout.strip() == window),
                        "the window did not get the focus")
        self.assertIsNone(first.poll())
        # The first window's own link handler takes the link (a "links-taken" report); only one page ran.
        self.assertEqual(len([r for r in self.sandbox.reports() if r["value"] == "ready"]), 1,
                         "the second launch must not open a page of its own")

    def test_a_stale_socket_is_replaced(self):
        first = self.launch(READY)
        self.sandbox.wait_report(lambda r: r["value"] == "ready")
        harness.stop(first)
        sock = os.path.join(self.sandbox.root, "runtime", "local.quorvane.desktop.sock")
        self.assertTrue(os.path.exists(sock), "the killed instance should leave its socket behind")
        again = self.launch(READY)
        harness.wait_for(lambda: len([r for r in self.sandbox.reports() if r["value"] == "ready"]) >= 2)
        self.assertEqual(len([r for r in self.sandbox.reports() if r["value"] == "ready"]), 2)
        self.assertIsNone(again.poll())


if __name__ == "__main__":
    harness.main()
