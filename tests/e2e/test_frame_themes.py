"""The built page in the real application, once per theme: the frame draws, the root carries the
theme, and a screenshot of each is kept as a test artifact and checked for a non-blank render."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

THEMES = ["light", "night", "dark-gradient", "paper", "ocean", "noel"]

SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q || q.label !== "main") return;
  const wanted = "THEME";
  localStorage.setItem("noelSwitched2026", "1");
  if (localStorage.getItem("theme") !== wanted) {
    localStorage.setItem("theme", wanted);
    location.reload();
    return;
  }
  const root = document.documentElement;
  const drawn = () => root.getAttribute("data-theme") === wanted &&
    document.querySelectorAll(".page-entry").length >= 6 &&
    getComputedStyle(root).getPropertyValue("--ink").trim() !== "";
  const deadline = Date.now() + DEADLINE_MS;
  while (!drawn() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  await document.fonts.ready;
  await q.invoke("test_report", { value: {
    theme: root.getAttribute("data-theme"),
    pages: [...document.querySelectorAll(".page-entry")].length,
    ink: getComputedStyle(root).getPropertyValue("--ink").trim(),
    font: getComputedStyle(document.body).fontFamily,
  } });
})();
"""


def artifact_dir():
    build = os.environ.get("QUORVANE_BUILD_DIR", "build")
    path = os.path.join(build, "artifacts", "frame-themes")
    os.makedirs(path, exist_ok=True)
    return path


def spread(rgb):
    """Standard deviation of the image's grey levels (sampled): 0 for a blank screen."""
    grey = [sum(rgb[i:i + 3]) / 765 for i in range(0, len(rgb) - 2, 3 * 97)]
    mean = sum(grey) / len(grey)
    return (sum((g - mean) ** 2 for g in grey) / len(grey)) ** 0.5


class FrameThemes(harness.AppTestCase):
    def test_every_theme_renders(self):
        for theme in THEMES:
            with self.subTest(theme=theme):
                self.tearDown()
                self.setUp()
                self.launch(script=SCRIPT.replace("THEME", theme).replace("DEADLINE_MS", str(harness.DEADLINE * 1000)))
                report = self.sandbox.wait_report(lambda r: r["window"] == "main",
                                                  timeout=2 * harness.DEADLINE)["value"]
                self.assertEqual(report["theme"], theme)
                self.assertEqual(report["pages"], 6)
                self.assertTrue(report["ink"])
                self.assertIn("Inter Variable", report["font"])
                # The window may reach the screen a little after the page is ready.
                shot = []
                harness.wait_for(lambda: shot.append(harness.screenshot(self.display)) or spread(shot[-1][2]) > 0.02)
                png = os.path.join(artifact_dir(), theme + ".png")
                harness.write_png(png, *shot[-1])
                self.assertGreater(spread(shot[-1][2]), 0.02, png)


if __name__ == "__main__":
    harness.main()
