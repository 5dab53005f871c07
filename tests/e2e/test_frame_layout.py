"""The frame's layout in the real window at its default size (1280 x 820) and at its minimum
(1000 x 680), under a window manager: the product name stays clear of the theme button, every
theme label on the settings page fits on one line, and the collapsed sidebar's folder list neither
scrolls sideways nor cuts its icons. Screenshots of each size are kept as test artifacts."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SIZES = [(1280, 820), (1000, 680)]

SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q || q.label !== "main") return;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, cond) => {
    const end = Date.now() + DEADLINE_MS;
    while (!cond()) {
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(50);
    }
  };
  // Waits for the sidebar's width transition to start and end before measuring.
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const settle = async () => {
    await frame();
    await until("the transitions to end", () =>
      !document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === "running"));
  };
  const dialog = () => document.querySelector('[role="dialog"]');
  const type = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const box = (el) => el.getBoundingClientRect();
  try {
    await until("the frame", () => document.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    for (const name of ["Công việc", "Dự án khách hàng lớn"]) {
      document.querySelector('.folder-caption [aria-label="Tạo thư mục"]').click();
      await until("the dialog", dialog);
      type(dialog().querySelector("input"), name);
      dialog().requestSubmit();
      await until("the dialog to close", () => !dialog());
    }
    document.querySelector('.page-entry[aria-label="Cài đặt"]').click();
    await until("the settings page", () => document.querySelector(".appearance-picker"));
    await q.invoke("test_report", { value: { ready: true } });
    for (const [width] of SIZES) {
      await until("a window " + width + " wide", () => innerWidth === width);
      await settle();
      const name = document.querySelector(".brand-name"), button = document.querySelector(".theme-button");
      const picker = [...document.querySelectorAll(".appearance-picker button")].map((b) => {
        const range = document.createRange();
        range.selectNodeContents(b);
        // One line box per line of the label.
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        return { label: b.textContent, lines, inside: box(b).right <= box(b.parentElement).right + 0.5 };
      });
      const scroller = document.querySelector(".page-scroll");
      const expanded = {
        nameRight: box(name).right, buttonLeft: box(button).left,
        nameCut: name.scrollWidth > name.clientWidth + 1,
        picker, pageSideways: scroller ? scroller.scrollWidth > scroller.clientWidth + 1 : null,
      };
      document.querySelector(".collapse-toggle").click();
      await until("the collapsed sidebar", () => document.querySelector(".sidebar-collapsed"));
      await settle();
      const list = document.querySelector(".folder-scroll"), frame = box(list);
      const icons = [...list.querySelectorAll(".folder-entry svg")].map((svg) => {
        const r = box(svg);
        return { left: r.left, right: r.right, inside: r.left >= frame.left - 0.5 && r.right <= frame.right + 0.5 };
      });
      const collapsed = { scrollWidth: list.scrollWidth, clientWidth: list.clientWidth, icons };
      await q.invoke("test_report", { value: { width, height: innerHeight, expanded, collapsed } });
      document.querySelector(".collapse-toggle").click();
      await until("the expanded sidebar", () => !document.querySelector(".sidebar-collapsed"));
      await settle();
    }
  } catch (e) {
    await q.invoke("test_report", { value: { error: String(e) } });
  }
})();
"""


def artifact_dir():
    path = os.path.join(os.environ.get("QUORVANE_BUILD_DIR", "build"), "artifacts", "frame-layout")
    os.makedirs(path, exist_ok=True)
    return path


class FrameLayout(harness.AppTestCase):
    window_manager = True

    def x(self, *args):
        return subprocess.run(args, env=self.display.env(), capture_output=True, text=True, check=True).stdout

    def main_window(self, pid):
        found = []
        harness.wait_for(lambda: found.extend(
            self.x("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Quorvane$").split()) or found)
        self.assertTrue(found, "the main window never showed")
        return found[0]

    def test_default_and_minimum_sizes(self):
        script = (SCRIPT.replace("SIZES", json.dumps(SIZES))
                  .replace("DEADLINE_MS", str(harness.DEADLINE * 1000)))
        p = self.launch(script=script)
        ready = self.sandbox.wait_report(lambda r: r["value"].get("ready") or "error" in r["value"])["value"]
        self.assertNotIn("error", ready, ready)
        window = self.main_window(p.pid)
        self.x("xdotool", "windowmove", "--sync", window, "0", "0")
        for width, height in SIZES:
            self.x("xdotool", "windowsize", "--sync", window, str(width), str(height))
            report = self.sandbox.wait_report(
                lambda r: r["value"].get("width") == width or "error" in r["value"], timeout=2 * harness.DEADLINE)["value"]
            self.assertNotIn("error", report, report)
            shot = harness.screenshot(self.display)
            harness.write_png(os.path.join(artifact_dir(), "%dx%d.png" % (width, height)), *shot)
            with self.subTest(size="%dx%d" % (width, height)):
                expanded, collapsed = report["expanded"], report["collapsed"]
                self.assertLessEqual(expanded["nameRight"], expanded["buttonLeft"],
                                     "the product name runs into the theme button: %r" % expanded)
                self.assertFalse(expanded["nameCut"], expanded)
                self.assertEqual([(t["label"], t["lines"]) for t in expanded["picker"]],
                                 [(t["label"], 1) for t in expanded["picker"]])
                self.assertTrue(all(t["inside"] for t in expanded["picker"]), expanded["picker"])
                self.assertFalse(expanded["pageSideways"], expanded)
                self.assertLessEqual(collapsed["scrollWidth"], collapsed["clientWidth"],
                                     "the collapsed folder list scrolls sideways: %r" % collapsed)
                self.assertGreaterEqual(len(collapsed["icons"]), 4, collapsed)
                self.assertTrue(all(i["inside"] for i in collapsed["icons"]), collapsed)


if __name__ == "__main__":
    harness.main()
