"""The folder dialogs in the real window, in every theme: the dimmed backdrop covers the whole
window, the dialog sits in the middle of it, a press beside the dialog lands on the backdrop (and
closes it), Escape closes it, and an empty name gets the page's own Vietnamese line instead of the
web view's form check."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

THEMES = ["light", "night", "dark-gradient", "paper", "ocean", "noel"]
MESSAGE = "Tên thư mục không được trống hoặc trùng."

SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q || q.label !== "main") return;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const until = async (what, cond) => {
    const end = Date.now() + DEADLINE_MS;
    while (!cond()) {
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(50);
    }
  };
  const root = document.documentElement;
  const dialog = () => document.querySelector('[role="dialog"]');
  const openCreate = async () => {
    document.querySelector('.folder-caption [aria-label="Tạo thư mục"]').click();
    await until("the dialog", dialog);
    await frames();
  };
  const rect = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  try {
    await until("the frame", () => document.querySelector('.folder-caption [aria-label="Tạo thư mục"]'));
    const results = [];
    for (const theme of THEMES) {
      while (root.getAttribute("data-theme") !== theme) {
        document.querySelector(".theme-button").click();
        await frames();
      }
      await openCreate();
      const box = dialog();
      const backdrop = box.parentElement;
      const d = box.getBoundingClientRect();
      // Beside the dialog, halfway to the window's right edge, and left of it over the sidebar.
      const right = document.elementFromPoint(Math.round((d.right + innerWidth) / 2), Math.round(innerHeight / 2));
      const left = document.elementFromPoint(Math.round(d.left / 2), Math.round(innerHeight / 2));
      const entry = {
        theme, viewport: [innerWidth, innerHeight], backdrop: rect(backdrop), dialog: rect(box),
        rightOfDialog: right === backdrop, leftOfDialog: left === backdrop,
        focusInField: document.activeElement === box.querySelector("input"),
      };
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
      await frames();
      entry.escapeCloses = !dialog();
      if (dialog()) dialog().querySelector("button[type=button]").click();
      await until("the dialog to close", () => !dialog());
      // A press on the backdrop beside the dialog closes it.
      await openCreate();
      const beside = document.elementFromPoint(Math.round((dialog().getBoundingClientRect().right + innerWidth) / 2), 40);
      beside.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));
      await frames();
      entry.pressBesideCloses = !dialog();
      if (dialog()) dialog().querySelector("button[type=button]").click();
      await until("the dialog to close", () => !dialog());
      results.push(entry);
    }
    // An empty name, saved with the button as a user would.
    await openCreate();
    const field = dialog().querySelector("input");
    [...dialog().querySelectorAll("button")].find((b) => b.textContent.trim() === "Lưu").click();
    await until("the empty name's message", () => !dialog() || dialog().querySelector('[role="alert"]'));
    const alert = dialog() && dialog().querySelector('[role="alert"]');
    const empty = { open: !!dialog(), alert: alert ? alert.textContent : null, validationMessage: field.validationMessage };
    await q.invoke("test_report", { value: { results, empty } });
  } catch (e) {
    await q.invoke("test_report", { value: { error: String(e) } });
  }
})();
"""


class FolderDialogs(harness.AppTestCase):
    window_manager = True

    def test_dialogs_cover_the_window_in_every_theme(self):
        script = (SCRIPT.replace("THEMES", json.dumps(THEMES))
                  .replace("DEADLINE_MS", str(harness.DEADLINE * 1000)))
        self.launch(script=script)
        report = self.sandbox.wait_report(lambda r: r["window"] == "main", timeout=3 * harness.DEADLINE)["value"]
        self.assertNotIn("error", report, report)
        for entry in report["results"]:
            with self.subTest(theme=entry["theme"]):
                width, height = entry["viewport"]
                left, top, w, h = entry["backdrop"]
                self.assertLessEqual(abs(left) + abs(top), 1, entry)
                self.assertLessEqual(abs(w - width) + abs(h - height), 1, "the backdrop covers the whole window: %r" % entry)
                dl, dt, dw, dh = entry["dialog"]
                self.assertLessEqual(abs(dl + dw / 2 - width / 2), 2, "centred across: %r" % entry)
                self.assertLessEqual(abs(dt + dh / 2 - height / 2), 2, "centred down: %r" % entry)
                self.assertTrue(entry["rightOfDialog"] and entry["leftOfDialog"], "beside the dialog is the backdrop: %r" % entry)
                self.assertTrue(entry["focusInField"], entry)
                self.assertTrue(entry["escapeCloses"], entry)
                self.assertTrue(entry["pressBesideCloses"], entry)
        self.assertEqual(len(report["results"]), len(THEMES))
        self.assertEqual(report["empty"], {"open": True, "alert": MESSAGE, "validationMessage": ""})


if __name__ == "__main__":
    harness.main()
