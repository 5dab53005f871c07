"""The built page in the real application, once per theme: the frame draws, the root carries the
theme, and a screenshot of each is kept as a test artifact and checked for a non-blank render."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

THEMES = ["light", "night", "dark-gradient", "paper", "ocean", "noel"]

SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q || q.label !== "main") return;
  const wanted = "%s";
  localStorage.setItem("noelSwitched2026", "1");
  if (localStorage.getItem("theme") !== wanted) {
    localStorage.setItem("theme", wanted);
    location.reload();
    return;
  }
  await new Promise((r) => setTimeout(r, 1500));
  const root = document.documentElement;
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


def spread(png):
    """Standard deviation of the image's grey levels (sampled): 0 for a blank screen."""
    ppm = subprocess.run(["convert", png, "ppm:-"], capture_output=True, check=True).stdout
    fields, at = [], 0
    while len(fields) < 4:  # magic, width, height, maximum
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    pixels = ppm[at + 1:]
    grey = [sum(pixels[i:i + 3]) / 765 for i in range(0, len(pixels) - 2, 3 * 97)]
    mean = sum(grey) / len(grey)
    return (sum((g - mean) ** 2 for g in grey) / len(grey)) ** 0.5


class FrameThemes(harness.AppTestCase):
    def test_every_theme_renders(self):
        for theme in THEMES:
            with self.subTest(theme=theme):
                self.tearDown()
                self.setUp()
                self.launch(script=SCRIPT % theme)
                report = self.sandbox.wait_report(lambda r: r["window"] == "main", timeout=90)["value"]
                self.assertEqual(report["theme"], theme)
                self.assertEqual(report["pages"], 6)
                self.assertTrue(report["ink"])
                self.assertIn("Inter Variable", report["font"])
                png = os.path.join(artifact_dir(), theme + ".png")
                subprocess.run(["scrot", "-o", png], env={**os.environ, "DISPLAY": self.display.name}, check=True)
                self.assertGreater(spread(png), 0.02, png)


if __name__ == "__main__":
    harness.main()
