"""Idle CPU of the real application, per theme, while its window is shown and focused, shown but
left unfocused, and minimised, beside a bare WebKitGTK window that shows a static page (the floor)
and the same window showing the page bundle.

The figure is the CPU time (user + system, from /proc) of the application's process and every
process under it (the WebKit web and network processes) over IDLE_SECONDS (10 s), in per cent of
one core, measured once the page has drawn and the window state has settled. Nothing happens on
the page meanwhile: no input, no calls. Runs under Xvfb with openbox, software rendering only."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

BUILD = os.environ.get("BUILD_DIR", "build")
SECONDS = float(os.environ.get("IDLE_SECONDS", "10"))
SETTLE = float(os.environ.get("IDLE_SETTLE", "3"))
# The page pauses its decorations once the window has been without focus this long (plus margin).
UNFOCUSED_WAIT = float(os.environ.get("IDLE_UNFOCUSED_WAIT", "12"))
THEMES = os.environ.get("IDLE_THEMES", "noel light night dark-gradient paper ocean").split()
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Sets the wanted theme (reloading once), then reports every change of visibility and focus.
SCRIPT = r"""
(() => {
  const q = window.__QUORVANE__;
  if (!q || q.label !== "main") return;
  const wanted = "%s";
  if (wanted) {
    localStorage.setItem("noelSwitched2026", "1");
    if (localStorage.getItem("theme") !== wanted) {
      localStorage.setItem("theme", wanted);
      location.reload();
      return;
    }
  }
  const root = document.documentElement;
  const report = (event) => q.invoke("test_report", { value: {
    event, theme: root.getAttribute("data-theme"),
    visibility: document.visibilityState, focus: document.hasFocus(),
    paused: root.classList.contains("decorations-paused"),
  } });
  document.addEventListener("visibilitychange", () => report("visibility"));
  window.addEventListener("focus", () => report("focus"));
  window.addEventListener("blur", () => report("blur"));
  // Ready once the page has drawn its theme (or at once for a page without one).
  (async () => {
    const deadline = Date.now() + 60000;
    while (wanted && root.getAttribute("data-theme") !== wanted && Date.now() < deadline)
      await new Promise((r) => setTimeout(r, 100));
    await document.fonts.ready;
    report("ready");
  })();
})();
"""


def x(display, *args):
    return subprocess.run(args, env={**os.environ, "DISPLAY": display.name}, capture_output=True, text=True)


def descendants(pid):
    """The process and every process under it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, frontier = {pid}, [pid]
    while frontier:
        parent = frontier.pop()
        for child, p in parents.items():
            if p == parent and child not in found:
                found.add(child)
                frontier.append(child)
    return found


def ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except OSError:
        return None


def busy(pid, seconds):
    """Per cent of one core used by the process tree over the given seconds."""
    before = {p: ticks(p) for p in descendants(pid)}
    t0 = time.monotonic()
    time.sleep(seconds)
    after = {p: ticks(p) for p in descendants(pid)}
    elapsed = time.monotonic() - t0
    used = sum(t - (before.get(p) or 0) for p, t in after.items() if t is not None)
    return 100.0 * used / CLOCK_TICKS / elapsed


def window_of(display, pid, name, timeout=60):
    """The visible top-level window of the process with the given title (a regular expression)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = x(display, "xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", name).stdout.split()
        if out:
            return out[0]
        time.sleep(0.2)
    raise AssertionError("no visible window named %s" % name)


def last_state(sandbox):
    states = [r["value"] for r in sandbox.reports() if isinstance(r.get("value"), dict)]
    return states[-1] if states else {}


def settle_on(sandbox, condition, timeout=15):
    harness.wait_for(lambda: condition(last_state(sandbox)), timeout)
    time.sleep(SETTLE)
    return last_state(sandbox)


def measure(binary, title, theme, extra=None, states=("visible", "unfocused", "minimised")):
    display = harness.Display(window_manager=True)
    sandbox = harness.Sandbox()
    other = None
    try:
        p = harness.start(sandbox, display, SCRIPT % theme, binary=binary, extra=extra)
        sandbox.wait_report(lambda r: isinstance(r["value"], dict) and r["value"]["event"] == "ready", timeout=120)
        window = window_of(display, p.pid, title)
        x(display, "xdotool", "windowsize", "--sync", window, "1280", "820")
        x(display, "xdotool", "windowactivate", "--sync", window)
        figures = {}
        if "visible" in states:
            s = settle_on(sandbox, lambda s: s.get("focus"))
            figures["visible"] = (busy(p.pid, SECONDS), s)
        if "unfocused" in states:
            # Another client takes the focus; the window stays on screen, uncovered.
            other = subprocess.Popen(["xmessage", "-geometry", "+2000+1200", "idle"],
                                     env={**os.environ, "DISPLAY": display.name},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            other_window = window_of(display, other.pid, "^idle$|xmessage")
            x(display, "xdotool", "windowactivate", "--sync", other_window)
            harness.wait_for(lambda: not last_state(sandbox).get("focus"), 15)
            time.sleep(UNFOCUSED_WAIT)
            figures["unfocused"] = (busy(p.pid, SECONDS), last_state(sandbox))
            x(display, "xdotool", "windowactivate", "--sync", window)
        if "minimised" in states:
            x(display, "xdotool", "windowminimize", "--sync", window)
            s = settle_on(sandbox, lambda s: s.get("visibility") == "hidden")
            figures["minimised"] = (busy(p.pid, SECONDS), s)
        harness.stop(p)
        return figures
    finally:
        if other:
            other.kill()
            other.wait()
        display.close()
        sandbox.close()


def cell(figures, state):
    if state not in figures:
        return "%10s" % "-"
    value, s = figures[state]
    note = ""
    if state == "minimised" and s.get("visibility") != "hidden":
        note = "*"  # the page never learned it was hidden
    return "%9.1f%%%s" % (value, note or " ")


def main():
    app = os.path.join(BUILD, "tests", "quorvane-test")
    bare = os.path.join(BUILD, "bench", "bare_webview")
    runs = [("quorvane, " + theme, (app, "^Quorvane$", theme)) for theme in THEMES]
    runs.append(("bare window, static page",
                 (bare, "^bare_webview$", "", {"BARE_WEBVIEW_STATIC": "1"}, ("visible", "minimised"))))
    runs.append(("bare window, page bundle (noel)", (bare, "^bare_webview$", "noel", None, ("visible", "minimised"))))
    print("Idle CPU over %.0f s, per cent of one core (app + WebKit processes), software rendering:" % SECONDS)
    print("%-34s %10s %10s %10s" % ("", "visible", "unfocused", "minimised"), flush=True)
    for name, args in runs:
        try:
            figures = measure(*args)
        except AssertionError as e:
            print("%-34s failed: %s" % (name, str(e)[:200]), flush=True)
            continue
        print("%-34s %s %s %s" % (name, cell(figures, "visible"), cell(figures, "unfocused"), cell(figures, "minimised")),
              flush=True)
    print("(* the page was not told it was hidden)")


if __name__ == "__main__":
    main()
