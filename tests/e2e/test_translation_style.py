"""Translation through the real window: the "Dịch video" settings block stores the style and the note
(the file's bytes in the application-data folder, the event the page hears, both kept after a
restart), and a paragraph translation from the page reaches the AI service of the backend stand-in
with the request the page's caller builds and brings its answer back."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import MeetingTestCase, text_of  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

TERMS_HINT = ("Giữ nguyên tiếng Anh thuật ngữ, tên công nghệ và sản phẩm: deploy, model, API… "
              "Hợp với video công nghệ, khóa học.")
SAVED = "Đã lưu. Áp dụng cho phần dịch mới."
ANSWER = "Chúng ta sẽ phát hành vào thứ Sáu, sau khi kiểm thử xong."

LISTEN = """
window.__styleEvents = [];
window.__QUORVANE__.listen("translation-style-changed", (e) => window.__styleEvents.push(e.payload));
"""

TRANSLATE = """
const done = arguments[arguments.length - 1];
window.__QUORVANE__.invoke("translate_text", arguments[0])
  .then((ok) => done({ ok }), (err) => done({ err: String(err) }));
"""


class TranslationStyle(MeetingTestCase):
    def standins_script(self):
        return {**super().standins_script(), "ai_answers": {"translate_paragraph": {"content": ANSWER}}}

    def style_file(self):
        return os.path.join(self.data, "translation-style.json")

    def file_bytes(self):
        try:
            with open(self.style_file(), "rb") as f:
                return f.read()
        except OSError:
            return None

    def open_settings(self, d):
        self.click_text(d, "nav button", "Cài đặt")
        return driven.wait_until(d, lambda _: next((s for s in d.find_elements(By.CSS_SELECTOR, "section")
                                                    if text_of(s).startswith("Dịch video")), None),
                                 "the section \"Dịch video\"")

    def pressed(self, section):
        return [text_of(b) for b in section.find_elements(By.CSS_SELECTOR, ".segmented button")
                if b.get_attribute("aria-pressed") == "true"]

    def test_the_settings_block_stores_style_and_note(self):
        app = self.open_app()
        d = app.driver
        d.execute_script(LISTEN)
        section = self.open_settings(d)
        self.assertEqual(self.pressed(section), ["Tự nhiên"])
        self.assertIsNone(self.file_bytes(), "a style file before any choice")

        self.click_text(d, ".segmented button", "Giữ thuật ngữ")
        driven.wait_until(d, lambda _: SAVED in text_of(section), "the saved note")
        self.assertIn(TERMS_HINT, text_of(section))
        self.assertEqual(self.file_bytes(), b'{"style":"terms","note":""}')

        note = section.find_element(By.CSS_SELECTOR, "textarea")
        note.click()
        note.send_keys("  keep   Honda\n as   Honda  ")
        # Leaving the field stores it; the page then shows the note as the native side cleaned it.
        section.find_element(By.CSS_SELECTOR, "h2").click()
        driven.wait_until(d, lambda _: note.get_attribute("value") == "keep Honda as Honda", "the cleaned note")
        self.assertTrue(harness.wait_for(lambda: self.file_bytes() == b'{"style":"terms","note":"keep Honda as Honda"}'),
                        self.file_bytes())
        events = driven.wait_until(d, lambda _: (lambda e: e if len(e) >= 2 else None)(
            d.execute_script("return window.__styleEvents;")), "two change events")
        self.assertEqual(events, [{"style": "terms", "note": ""}, {"style": "terms", "note": "keep Honda as Honda"}])
        self.assertEqual(app.invoke("translation_style_get"), {"ok": {"style": "terms", "note": "keep Honda as Honda"}})

        # A style record without its note never reaches the store.
        refused = app.invoke("translation_style_set", {"style": {"style": "literal"}})
        self.assertIn("err", refused)
        self.assertEqual(self.file_bytes(), b'{"style":"terms","note":"keep Honda as Honda"}')

        # The next start reads the file back; reading it changes nothing.
        app.close()
        self.apps.remove(app)
        app = self.open_app()
        d = app.driver
        section = self.open_settings(d)
        driven.wait_until(d, lambda _: self.pressed(section) == ["Giữ thuật ngữ"], "the stored style chosen")
        self.assertEqual(section.find_element(By.CSS_SELECTOR, "textarea").get_attribute("value"),
                         "keep Honda as Honda")
        self.assertEqual(self.file_bytes(), b'{"style":"terms","note":"keep Honda as Honda"}')

    def test_a_paragraph_translated_from_the_page(self):
        app = self.open_app()
        d = app.driver
        self.sign_in(d)

        def requests():
            return [r["ai_request"]["body"] for r in self.services.records()
                    if "ai_request" in r and r["ai_request"]["feature"] == "translate_paragraph"]

        # A language the command does not translate never reaches the backend.
        refused = d.execute_async_script(TRANSLATE, {"text": "Hello.", "sourceLanguage": "EN", "previousContext": ""})
        self.assertEqual(refused, {"err": "Ngôn ngữ nguồn không hỗ trợ dịch"})

        out = d.execute_async_script(TRANSLATE, {"text": "we ship on friday after the tests pass",
                                                 "sourceLanguage": "en", "previousContext": " The build is green. "})
        self.assertEqual(out, {"ok": ANSWER})
        sent = requests()
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(sent[0]["user"], "Đoạn ngay trước đó (chỉ dùng làm ngữ cảnh, không dịch lại):\n"
                                          " The build is green. \n\nĐOẠN CẦN DỊCH:\nwe ship on friday after the tests pass")
        self.assertIn("Bạn là biên tập viên bản ghi và phiên dịch viên từ tiếng Anh sang tiếng Việt.", sent[0]["system"])
        self.assertEqual(sent[0]["max_tokens"], 300)
        self.assertEqual(sent[0]["json"], False)


def english_script():
    """Two English lines in one message, with no translation of the service's own: the page
    translates them as one paragraph once the speech goes quiet."""
    def line(words, start):
        tokens = [{"text": (" " if i else "") + w, "start_ms": start + 300 * i, "end_ms": start + 300 * i + 250,
                   "is_final": True, "speaker": "1", "language": "en"} for i, w in enumerate(words.split())]
        return tokens + [{"text": "<end>", "is_final": True}]
    return [{"tokens": line("we ship on friday", 100) + line("after the tests pass", 2000)}]


class ParagraphInAMeeting(MeetingTestCase):
    speech_script = english_script()

    def standins_script(self):
        return {**super().standins_script(), "ai_answers": {"translate_paragraph": {"content": ANSWER}}}

    def test_the_page_shows_the_translated_paragraph(self):
        app = self.open_app()
        d = app.driver
        self.sign_in(d)
        self.choose_microphone(d)
        self.start_meeting(d)
        driven.wait_for_text(d, "after the tests pass")
        driven.wait_for_text(d, ANSWER)
        sent = [r["ai_request"]["body"] for r in self.services.records()
                if "ai_request" in r and r["ai_request"]["feature"] == "translate_paragraph"]
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(sent[0]["user"],
                         "Không có đoạn trước.\n\nĐOẠN CẦN DỊCH:\nwe ship on friday after the tests pass")
        self.assertIn("phiên dịch viên từ tiếng Anh sang tiếng Việt.", sent[0]["system"])


if __name__ == "__main__":
    harness.main()
