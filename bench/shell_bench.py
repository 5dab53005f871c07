"""Start-up time, idle memory (PSS) and page-call round trip of the real application, against a
bare WebKitGTK window that serves the same page bundle and answers calls with no application."""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

BUILD = os.environ.get("BUILD_DIR", "build")
RUNS = int(os.environ.get("RUNS", "5"))

SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  await q.invoke("test_report", { value: "first" });
  // The page clock is coarse (1 ms), so each sample is the mean of a batch of 100 calls; the
  // figure is the median of 20 such batches (2,000 calls).
  const batches = [];
  for (let b = 0; b < 20; b++) {
    const t = performance.now();
    for (let i = 0; i < 100; i++) await q.invoke("test_echo", { value: i });
    batches.push((performance.now() - t) / 100);
  }
  batches.sort((a, b) => a - b);
  await new Promise((r) => setTimeout(r, 3000));
  await q.invoke("test_report", { value: { median: batches[10] } });
})();
"""


def pss_kib(pid):
    total = 0
    pids = [pid]
    try:
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
        pids += [int(p) for p in out.split()]
    except Exception:
        pass
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(binary):
    display = harness.Display()
    sandbox = harness.Sandbox()
    # Reduced motion: without a GPU the themes' animated decorations keep the web process busy
    # repainting, which would time the page's painting instead of the page channel.
    settings = os.path.join(sandbox.root, "config", "gtk-3.0")
    os.makedirs(settings)
    with open(os.path.join(settings, "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-enable-animations=0\n")
    try:
        t0 = time.monotonic()
        p = harness.start(sandbox, display, SCRIPT, binary=binary)
        while not sandbox.reports():  # a fine poll: the start-up figure is what is measured
            time.sleep(0.002)
        startup = time.monotonic() - t0
        r = sandbox.wait_report(lambda r: isinstance(r["value"], dict), timeout=120)
        pss = pss_kib(p.pid)
        harness.stop(p)
        return startup, pss, r["value"]["median"]
    finally:
        display.close()
        sandbox.close()


def main():
    rows = {}
    for name, binary in (("quorvane", os.path.join(BUILD, "tests", "quorvane-test")),
                         ("bare", os.path.join(BUILD, "bench", "bare_webview"))):
        runs = [measure(binary) for _ in range(RUNS)]
        rows[name] = [statistics.median(x) for x in zip(*runs)]
    q, b = rows["quorvane"], rows["bare"]
    print("%-28s %12s %12s %8s" % ("", "quorvane", "bare floor", "ratio"))
    print("%-28s %10.0f ms %10.0f ms %8.2f" % ("start to first call answered", q[0] * 1000, b[0] * 1000, q[0] / b[0]))
    print("%-28s %9.1f MiB %9.1f MiB %8.2f" % ("PSS once idle (app + WebKit)", q[1] / 1024, b[1] / 1024, q[1] / b[1]))
    print("%-28s %10.3f ms %10.3f ms %8.2f" % ("page call round trip median", q[2], b[2], q[2] / b[2]))


if __name__ == "__main__":
    main()
