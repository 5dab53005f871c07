"""A note's exports in the real application under Xvfb, driven through WebKitWebDriver: the note
menu saves Word, Markdown, SRT and PDF files through the save dialog (a stand-in desktop portal on
a private session bus answers it), and copies the note with a real click (xdotool) onto both
clipboard targets (read back with xclip). python-docx and pdftotext read what was written."""
import json
import os
import re
import subprocess
import time
import unittest
import uuid

import driven
import harness
from selenium.webdriver.common.by import By

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "Họp: Kế hoạch Q3"
FILE_BASE = "Họp Kế hoạch Q3"
SUMMARY = "\n".join([
    "## Ý chính",
    "",
    "- **Chốt** ngân sách quý ba [09:05](#t=e2e-1)",
    "- Mở thêm kênh bán hàng",
    "",
    "## Việc cần làm",
    "",
    "| Việc | Ai |",
    "| --- | --- |",
    "| Gửi báo giá | Lan |",
])


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".000Z"


def seeded_note(created):
    segments = [{"id": "e2e-%d" % n, "timestamp": iso(created + 5 * n), "startedAt": created + 5 * n,
                 "endedAt": created + 5 * n + 4, "audioSource": "microphone", "rawText": text, "cleanText": text,
                 "speaker": "Lan"}
                for n, text in enumerate(["Chào cả nhà, mình bắt đầu nhé.", "Ngân sách quý ba đã chốt."], 1)]
    return {
        "id": str(uuid.UUID(int=0xE0E0_0000_0000_4000_8000_000000000001)), "title": TITLE, "titleEdited": True,
        "createdAt": iso(created), "updatedAt": iso(created + 60), "duration": 600, "source": "meeting",
        "groupID": None, "summary": "", "summaryMarkdown": SUMMARY,
        "transcript": "\n".join(s["cleanText"] for s in segments), "transcriptSegments": segments,
    }


class NoteExports(driven.DrivenTestCase):
    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.sandbox.root, "out")
        os.makedirs(self.out)
        data = os.path.join(self.sandbox.root, "data", "local.quorvane.desktop")
        os.makedirs(data)
        with open(os.path.join(data, "meeting-notes.json"), "w", encoding="utf-8") as f:
            json.dump([seeded_note(int(time.time()) - 120)], f, ensure_ascii=False)
        with open(os.path.join(data, "note-groups.json"), "w", encoding="utf-8") as f:
            json.dump([], f)
        self.start_bus()

    def start_bus(self):
        """A session bus of this test's own with the stand-in portal, which answers the save dialog."""
        harness.require_tool("dbus-daemon", "dbus-daemon")
        harness.require_modules(harness.SYSTEM_PYTHON, ["dbus", "gi"], "python3-dbus python3-gi")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(harness.end_process, bus)
        self.bus_address = bus.stdout.readline().strip()
        self.record = os.path.join(self.sandbox.root, "desktop.jsonl")
        self.answer_file = os.path.join(self.sandbox.root, "answer.json")
        self.answer({"cancel": True})
        standin = subprocess.Popen([harness.SYSTEM_PYTHON, os.path.join(HERE, "desktop_standin.py"), self.record,
                                    self.answer_file],
                                   env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus_address},
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(harness.end_process, standin)
        self.assertEqual(standin.stdout.readline().strip(), "ready")

    def answer(self, answer):
        with open(self.answer_file, "w") as f:
            json.dump(answer, f)

    def portal_names(self):
        with open(self.record) as f:
            return [json.loads(line)["options"].get("current_name") for line in f if line.strip()]

    def open_note(self):
        # GTK asks the portal for its dialogs; GIO would then ask it for proxies too, which the
        # stand-in does not answer.
        app = self.drive(extra={"DBUS_SESSION_BUS_ADDRESS": self.bus_address, "GTK_USE_PORTAL": "1",
                                "XDG_CURRENT_DESKTOP": "", "GIO_USE_PROXY_RESOLVER": "dummy"})
        d = app.driver
        driven.wait_for_page(d)
        d.find_element(By.CSS_SELECTOR, "button.page-entry[aria-label='Ghi chú']").click()
        # The newest note is the one shown.
        driven.wait_until(d, lambda d: any(e.get_attribute("textContent") == TITLE
                                           for e in d.find_elements(By.CSS_SELECTOR, ".note-row.selected .note-row-name")),
                          "the note selected")
        driven.wait_for_element(d, ".summary-editor-body")
        driven.wait_for_text(d, "Ý chính")
        return app

    def menu_item(self, d, label):
        return driven.wait_until(d, lambda d: next((e for e in d.find_elements(By.CSS_SELECTOR, ".note-menu-item")
                                                   if e.find_element(By.CSS_SELECTOR, ".note-menu-label").get_attribute("textContent") == label
                                                   and e.is_enabled()), None), "the menu item %r" % label)

    def export(self, d, label, target, saved_text, transcript=None):
        """Saves through the export menu into `target`; `transcript` sets the box first when given."""
        self.answer({"accept": target})
        driven.wait_for_clickable(d, "button.note-menu-button").click()
        self.menu_item(d, "Xuất").click()
        if transcript is not None:
            box = driven.wait_for_element(d, ".note-menu-check-row input")
            if box.is_selected() != transcript:
                box.click()
        self.menu_item(d, label).click()
        self.assertTrue(harness.wait_for(lambda: os.path.exists(target), 60), "%s is written" % target)
        driven.wait_for_text(d, saved_text)
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, ".note-menu-reveal"), "the status offers the folder")

    def test_word_markdown_subtitles_and_pdf_reach_their_files(self):
        app = self.open_note()
        d = app.driver

        docx_path = os.path.join(self.out, "ke-hoach.docx")
        self.export(d, "Word (.docx)", docx_path, "Đã lưu file Word", transcript=True)
        out = subprocess.run([harness.SYSTEM_PYTHON, "-c", (
            "import docx, json, sys\n"
            "doc = docx.Document(sys.argv[1])\n"
            "print(json.dumps({'paragraphs': [[p.style.name, p.text] for p in doc.paragraphs],"
            " 'tables': [[[c.text for c in r.cells] for r in t.rows] for t in doc.tables],"
            " 'title': doc.core_properties.title, 'creator': doc.core_properties.author}))"), docx_path],
            capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr + " (python3-docx reads the file)")
        word = json.loads(out.stdout)
        styled = [p for p in word["paragraphs"] if p[0] in ("Title", "Heading 1")]
        self.assertEqual(styled, [["Title", TITLE], ["Heading 1", "Ý chính"], ["Heading 1", "Việc cần làm"],
                                  ["Heading 1", "Transcript gốc"]])
        texts = [p[1] for p in word["paragraphs"]]
        self.assertIn("Chốt ngân sách quý ba", texts, "bold run without marks, evidence link removed")
        self.assertTrue(any(t.endswith("Lan: Ngân sách quý ba đã chốt.") for t in texts), texts)
        self.assertEqual(word["tables"], [[["Việc", "Ai"], ["Gửi báo giá", "Lan"]]])
        self.assertEqual((word["title"], word["creator"]), (TITLE, "Quorvane"))

        md_path = os.path.join(self.out, "ke-hoach.md")
        self.export(d, "Markdown (.md)", md_path, "Đã lưu file Markdown", transcript=False)
        with open(md_path, encoding="utf-8") as f:
            md = f.read()
        self.assertTrue(md.startswith("# %s\n\n_" % TITLE), md)
        self.assertIn("## Ý chính\n\n- **Chốt** ngân sách quý ba\n- Mở thêm kênh bán hàng\n\n## Việc cần làm\n\n"
                      "| Việc | Ai |\n| --- | --- |\n| Gửi báo giá | Lan |\n", md)
        self.assertNotIn("Transcript gốc", md, "without the box, no transcript")

        srt_path = os.path.join(self.out, "ke-hoach.srt")
        self.export(d, "Phụ đề tiếng gốc", srt_path, "Đã lưu phụ đề")
        with open(srt_path, encoding="utf-8") as f:
            srt = f.read()
        self.assertRegex(srt, r"^1\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\nChào cả nhà, mình bắt đầu nhé\.\n\n"
                              r"2\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\nNgân sách quý ba đã chốt\.\n$")

        pdf_path = os.path.join(self.out, "ke-hoach.pdf")
        self.export(d, "PDF", pdf_path, "Đã lưu file PDF", transcript=True)
        text = subprocess.run([harness.require_tool("pdftotext", "poppler-utils"), pdf_path, "-"],
                              capture_output=True, text=True, check=True).stdout
        for expected in (TITLE, "Ý chính", "Chốt ngân sách quý ba", "Việc cần làm", "Transcript gốc",
                         "Ngân sách quý ba đã chốt."):
            self.assertIn(expected, text)
        for sidebar in ("KHÔNG GIAN LÀM VIỆC", "Trang chủ", "Copy, xuất file"):
            self.assertNotIn(sidebar, text, "only the report is printed")
        self.assertNotIn("09:05", text, "evidence links stay off paper")

        self.assertEqual(self.portal_names(), [FILE_BASE + ".docx", FILE_BASE + ".md",
                                               FILE_BASE + " - goc.srt", FILE_BASE + ".pdf"])

    def test_copy_with_a_real_click_fills_both_clipboard_targets(self):
        xdotool = harness.require_tool("xdotool", "xdotool")
        xclip = harness.require_tool("xclip", "xclip")
        app = self.open_note()
        d = app.driver
        driven.wait_for_clickable(d, "button.note-menu-button").click()
        item = self.menu_item(d, "Sao chép nội dung")
        # Where the item is on the screen: the window's place plus the item's place in the page.
        env = {**os.environ, "DISPLAY": self.display.name}
        window = subprocess.run([xdotool, "search", "--onlyvisible", "--pid", str(app.app_pid())],
                                capture_output=True, text=True, env=env).stdout.split()
        self.assertTrue(window, "the application's window is on the display")
        geometry = subprocess.run([xdotool, "getwindowgeometry", "--shell", window[-1]],
                                  capture_output=True, text=True, env=env, check=True).stdout
        place = dict(line.split("=", 1) for line in geometry.split())
        rect = d.execute_script("const r = arguments[0].getBoundingClientRect();"
                                "return [r.left + r.width / 2, r.top + r.height / 2, window.innerHeight];", item)
        x = int(place["X"]) + int(rect[0])
        y = int(place["Y"]) + int(place["HEIGHT"]) - int(rect[2]) + int(rect[1])
        subprocess.run([xdotool, "mousemove", "--sync", str(x), str(y), "click", "1"], env=env, check=True)
        driven.wait_for_text(d, "Đã copy")

        def target(name):
            r = subprocess.run([xclip, "-selection", "clipboard", "-t", name, "-o"], capture_output=True, env=env,
                               timeout=30)
            return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None

        self.assertTrue(harness.wait_for(lambda: target("text/html") is not None, 30), "an HTML target")
        # The web view writes the HTML again as it renders it: with inline styles and its own spaces.
        html = re.sub(r"<(\w+)\s[^>]*>", r"<\1>", target("text/html"))
        html = re.sub(r"<span>(\xa0| )</span>", " ", html)
        self.assertIn("<h1>%s</h1>" % TITLE, html)
        self.assertIn("<h2>Ý chính</h2><ul><li><strong>Chốt</strong> ngân sách quý ba</li>", html)
        self.assertIn("<table><thead><tr><th>Việc</th><th>Ai</th></tr></thead>", html)
        plain = target("UTF8_STRING") or target("text/plain")
        self.assertTrue(plain.startswith(TITLE + "\n\n"), plain)
        self.assertIn("## Ý chính\n\n- **Chốt** ngân sách quý ba\n", plain)
        self.assertNotIn("#t=", plain, "evidence links are not copied")


if __name__ == "__main__":
    unittest.main()
