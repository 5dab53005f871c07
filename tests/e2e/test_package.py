"""The Debian package: made by cpack from the build folder, unpacked into a temporary root as
dpkg would install it, and started from there. The installed application shows its window and
takes a quorvane:// link from a second launch; a test build placed beside it starts the speech
worker that the package installed, not the one of the build tree."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BUILD = os.environ.get("QUORVANE_BUILD_DIR", "build")
PACKAGE_TIME = 600  # cpack strips and compresses both programs; generous for a loaded two-core machine

# The test build beside the installed application: starts the worker, reports once it is connected,
# and on a link from a second launch reports the link and stops the worker again.
SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  const report = (value) => q.invoke("test_report", { value });
  const caught = async (p) => { try { await p; return null; } catch (e) { return String(e); } };
  q.listen("app-link", async () => {
    const links = await q.invoke("take_app_links");
    await report({ event: "app-link", links, stop: await caught(q.invoke("stop_worker", {})) });
  });
  let told = false;
  q.listen("worker-message", async (e) => {
    if (e.payload.type === "connected" && !told) {
      told = true;
      await report({ event: "connected" });
    }
  });
  q.listen("worker-status", (e) => report({ event: "status", text: e.payload }));
  // The page starts the worker itself at load.
})().catch((e) => window.__QUORVANE__.invoke("test_report", { value: { event: "error", error: String(e) } }));
"""


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def executable_of(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid)
    except OSError:
        return None


def workers_of(pid):
    """The speech workers among the children of `pid` (WebKit's own helpers are children too)."""
    return [(child, executable_of(child)) for child in children(pid)
            if os.path.basename(executable_of(child) or "") == "quorvane-worker"]


def end_worker(pid, program):
    """Ends a worker left behind by a failed check (killing the application orphans it), as long as
    that process id still names it."""
    if executable_of(pid) != program:
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Package(harness.AppTestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_tool("cpack", "cmake")
        harness.require_tool("dpkg-shlibdeps", "dpkg-dev")
        harness.require_tool("xdotool", "xdotool")
        cls.work = tempfile.mkdtemp(prefix="quorvane-package-")
        started = time.monotonic()
        made = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                               "-B", cls.work], capture_output=True, text=True, timeout=PACKAGE_TIME)
        cls.package_seconds = time.monotonic() - started
        sys.stderr.write("cpack made the package in %.1f s\n" % cls.package_seconds)
        if made.returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
        debs = glob.glob(os.path.join(cls.work, "quorvane_*.deb"))
        if len(debs) != 1:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("expected one package, found %r" % os.listdir(cls.work))
        cls.deb = debs[0]
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=harness.DEADLINE)
        cls.app = os.path.join(cls.root, "usr", "bin", "quorvane")
        cls.worker = os.path.join(cls.root, "usr", "share", "quorvane", "worker-dist", "quorvane-worker",
                                  "quorvane-worker")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True, check=True,
                              timeout=harness.DEADLINE).stdout.strip()

    def test_package_holds_the_installed_layout(self):
        self.assertEqual(self.field("Package"), "quorvane")
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+$")
        depends = self.field("Depends")
        for library in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libpulse0", "libespeak-ng1"):
            self.assertIn(library, depends)
        for program in (self.app, self.worker):
            self.assertTrue(os.access(program, os.X_OK), program)
        share = os.path.join(self.root, "usr", "share")
        self.assertTrue(os.path.isfile(os.path.join(share, "quorvane", "asr", "server.py")))
        self.assertTrue(os.path.isfile(os.path.join(share, "icons", "hicolor", "scalable", "apps", "quorvane.svg")))
        with open(os.path.join(share, "applications", "quorvane.desktop")) as f:
            entry = f.read().splitlines()
        for line in ("Exec=quorvane %u", "Icon=quorvane", "MimeType=x-scheme-handler/quorvane;"):
            self.assertIn(line, entry)

    def test_installed_application_shows_its_window_and_takes_links(self):
        first = self.launch(binary=self.app)

        def visible_window():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(first.pid), "--name",
                                    "^Quorvane$"], env=self.display.env(), capture_output=True, text=True)
            return found.stdout.split()

        self.assertTrue(harness.wait_for(visible_window), "the installed application showed no window")
        second = self.launch(binary=self.app, args=["quorvane://n/from-the-menu"])
        out, err = second.communicate(timeout=harness.DEADLINE)
        self.assertEqual(second.returncode, 0, err)
        self.assertIsNone(first.poll(), "the first instance keeps running")

    def test_installed_worker_is_the_one_started(self):
        # The test build, placed where the package put the application, finds its parts the same way.
        test_app = os.path.join(os.path.dirname(self.app), "quorvane-test")
        shutil.copy2(harness.APP, test_app)
        self.addCleanup(os.remove, test_app)
        app = self.launch(SCRIPT, binary=test_app)
        workers = []
        self.assertTrue(harness.wait_for(lambda: workers.extend(workers_of(app.pid)) or workers),
                        "the application started no worker")
        for pid, program in workers:
            self.addCleanup(end_worker, pid, program)
        self.assertEqual([program for _, program in workers], [os.path.realpath(self.worker)])
        self.sandbox.wait_report(lambda r: r["value"].get("event") == "connected")

        second = self.launch(binary=test_app, args=["quorvane://n/link-from-the-menu"])
        out, err = second.communicate(timeout=harness.DEADLINE)
        self.assertEqual(second.returncode, 0, err)
        linked = self.sandbox.wait_report(lambda r: r["value"].get("event") == "app-link")["value"]
        self.assertEqual(linked["links"], ["quorvane://n/link-from-the-menu"])
        self.assertIsNone(linked["stop"])
        self.assertTrue(harness.wait_for(lambda: not workers_of(app.pid)), "the worker outlived stop_worker")
        with open(os.path.join(self.sandbox.root, "data", "local.quorvane.desktop", "logs", "worker.log")) as f:
            self.assertIn("[WORKER START]", f.read())


if __name__ == "__main__":
    harness.main()
