"""The summary editor of the notes page in the real web view, typed into with WebKit's own input:
what the notes file holds after an edit (each edit written once, after the quiet or on leaving the
editor), hidden evidence links, link clicks, and passage and whole-summary rewrites answered by the
backend stand-in, with the sentence context and the digest sent only when they may be."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import text_of  # noqa: E402
from notes_road import FileWrites, NotesTestCase, answer, iso  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

NOW = int(time.time())


def note(nid, title, markdown, age, **more):
    created = NOW - age
    segments = [{"id": "%s-s%d" % (nid, n), "timestamp": iso(created + 5 * n), "startedAt": created + 5 * n,
                 "audioSource": "microphone", "rawText": "Câu %d" % n, "cleanText": "Câu số %d về ngân sách" % n,
                 "speaker": "Lan"} for n in range(2)]
    return {"id": nid, "title": title, "titleEdited": True, "createdAt": iso(created), "updatedAt": iso(created),
            "duration": 10, "source": "meeting", "groupID": None, "summary": "", "summaryMarkdown": markdown,
            "transcript": "\n".join(s["cleanText"] for s in segments), "transcriptSegments": segments, **more}


# (note id, stored Markdown, what a "!" typed at the very end of the text leaves in the file). A text
# ending in a list or heading has an empty paragraph after it, where the end of the text is.
ROUND_TRIPS = [
    ("rt-marks", "## Ý chính\n\n### Chi tiết\n\nCó **điểm nhấn**.", "## Ý chính\n\n### Chi tiết\n\nCó **điểm nhấn**.!"),
    ("rt-h1", "# Lớn\n\nchữ", "Lớn\n\nchữ!"),
    ("rt-bullets", "- Một [09:05](#t=rt-bullets-s1)\n- **Hai**", "- Một [09:05](#t=rt-bullets-s1)\n- **Hai**\n\n!"),
    ("rt-tasks", "- [ ] Gửi báo giá\n- [x] Đặt phòng\n  - [ ] Kiểm tra máy chiếu",
     "- [ ] Gửi báo giá\n- [x] Đặt phòng\n  - [ ] Kiểm tra máy chiếu\n\n!"),
    ("rt-spaces", "a\n\n&nbsp;\n\n&nbsp;\n\n\n\nb", "a\n\nb!"),
]

SENTENCE = "Ngân sách quý hai được chốt hôm nay."
PASSAGES = SENTENCE + "\n\nĐoạn một.\n\nĐoạn hai.\n\nKết."
CONTEXT = ("\n\nĐoạn được chọn nằm trong câu sau (chỉ để hiểu ngữ cảnh, không viết lại phần ngoài đoạn được "
           "chọn): \"%s\"" % SENTENCE)
FIX = "Chỉ sửa chính tả, ngữ pháp, dấu câu; không đổi ý và cách viết."
MORE = "Viết chi tiết hơn: thêm giải thích, số liệu, ví dụ đúng như trong transcript."


class SummaryEditor(NotesTestCase):
    def standins_script(self):
        return {**super().standins_script(), "ai_queue": {"writer": [
            answer("Kinh phí"), answer("Tiền"), answer("- Ý một\n- Ý hai"), answer("## Mới\n\n- Một ý")]}}

    def stored_markdown(self, nid):
        for n in self.stored_notes():
            if n.get("id") == nid:
                return n.get("summaryMarkdown")
        return None

    def wait_stored(self, nid, markdown):
        if not harness.wait_for(lambda: self.stored_markdown(nid) == markdown):
            self.fail("the notes file holds %r for %s, not %r" % (self.stored_markdown(nid), nid, markdown))

    def open_notes(self, signed_in=False):
        # The page stores what it loaded once at start-up; edits are counted after that write.
        seeded = os.stat(self.notes_path).st_ino
        app = self.open_app()
        d = app.driver
        if signed_in:
            self.sign_in(d)
        if not harness.wait_for(lambda: os.stat(self.notes_path).st_ino != seeded):
            self.fail("the loaded notes were never stored")
        driven.wait_for_clickable(d, "nav button[aria-label='Ghi chú']").click()
        return d

    def open_note(self, d, nid):
        row = driven.wait_for_element(d, "[data-note-id='%s'] .note-row-main" % nid)
        row.click()
        return driven.wait_until(d, lambda _: self.editor_of(d, nid), "the editor of %s" % nid)

    def editor_of(self, d, nid):
        title = self.stored_title(nid)
        inputs = d.find_elements(By.CSS_SELECTOR, "input[aria-label='Tên cuộc họp']")
        if not inputs or inputs[0].get_attribute("value") != title:
            return None
        bodies = d.find_elements(By.CSS_SELECTOR, ".summary-editor-body")
        return bodies[0] if bodies and bodies[0].is_displayed() else None

    def stored_title(self, nid):
        return next(n["title"] for n in self.notes if n["id"] == nid)

    def type_at_end(self, d, body, keys):
        body.click()
        body.send_keys(Keys.CONTROL + Keys.END)
        body.send_keys(keys)

    def test_edits_reach_the_file_once_each(self):
        self.notes = [note(nid, "Vòng %d" % i, md, age=600 * (i + 1)) for i, (nid, md, _) in enumerate(ROUND_TRIPS)]
        self.seed(self.notes)
        d = self.open_notes()
        writes = FileWrites(self.notes_path, read=lambda f: [(n["id"], n.get("summaryMarkdown")) for n in json.load(f)])
        try:
            for i, (nid, _, saved) in enumerate(ROUND_TRIPS):
                with self.subTest(nid):
                    body = self.open_note(d, nid)
                    self.type_at_end(d, body, "!")
                    if i % 2:
                        # Left at once: written on leaving the editor rather than after the quiet.
                        d.find_element(By.CSS_SELECTOR, "input[aria-label='Tên cuộc họp']").click()
                    self.wait_stored(nid, saved)
            # One more edit of the first note, written on its own, shows that nothing else was still
            # to come. Every write seen changed a summary: none wrote the same edit twice.
            body = self.open_note(d, "rt-marks")
            self.type_at_end(d, body, "?")
            self.wait_stored("rt-marks", ROUND_TRIPS[0][2] + "?")
            seen = writes.seen
            self.assertTrue(all(a != b for a, b in zip(seen, seen[1:])), seen)
            self.assertLessEqual(writes.count, len(ROUND_TRIPS) + 1, seen)
        finally:
            writes.close()

        # Hidden evidence links are out of sight but kept; shown, a click highlights the line and
        # leaves the page where it is.
        self.open_note(d, "rt-bullets")
        link = d.find_element(By.CSS_SELECTOR, ".summary-editor-body a[href='#t=rt-bullets-s1']")
        self.assertFalse(link.is_displayed())
        self.click_text(d, "button", "Hiện mốc thời gian")
        driven.wait_until(d, lambda _: link.is_displayed(), "the evidence link shown")
        url = d.current_url
        link.click()
        driven.wait_for_element(d, "#transcript-rt-bullets-s1.highlighted")
        self.assertEqual(d.current_url, url)
        self.assertEqual(len(d.window_handles), 1)
        self.assertEqual(self.stored_markdown("rt-bullets"), ROUND_TRIPS[2][2])

    def select_from(self, d, body, text_start, characters):
        """Clicks just before the paragraph that begins with `text_start` and extends the selection by
        `characters` with Shift and the right arrow, as a user selects with the keyboard."""
        paragraph = next(p for p in body.find_elements(By.CSS_SELECTOR, "p") if text_of(p).startswith(text_start))
        width = paragraph.size["width"]
        chain = ActionChains(d).move_to_element_with_offset(paragraph, -width // 2 + 1, 0).click()
        chain.key_down(Keys.SHIFT).send_keys(*[Keys.ARROW_RIGHT] * characters).key_up(Keys.SHIFT).perform()
        return driven.wait_until(d, lambda _: next((b for b in d.find_elements(By.CSS_SELECTOR, ".summary-bubble")
                                                    if b.is_displayed()), None), "the selection bubble")

    def writer_requests(self):
        return [json.loads(r["ai_request"]["body"]["user"]) for r in self.services.records()
                if "ai_request" in r and r["ai_request"]["feature"] == "writer"]

    def wait_requests(self, n):
        if not harness.wait_for(lambda: len(self.writer_requests()) >= n):
            self.fail("the writer got %d requests, not %d" % (len(self.writer_requests()), n))
        return self.writer_requests()[n - 1]

    def test_passage_rewrites(self):
        lines = ["[0:00:00] Lan: Câu số 0 về ngân sách", "[0:00:05] Lan: Câu số 1 về ngân sách"]
        self.notes = [note("passages", "Đoạn văn", PASSAGES, age=60,
                           digest={"size": len("\n".join(lines)) + 1, "parts": ["ghi chú của bản cũ"]})]
        self.seed(self.notes)
        d = self.open_notes(signed_in=True)
        body = self.open_note(d, "passages")

        # Inside one sentence: the sentence goes along, the answer takes the passage's place.
        bubble = self.select_from(d, body, "Ngân sách", len("Ngân sách"))
        # Right under the selection, 8 px below it, wherever the page's containers are.
        selected, placed = d.execute_script(
            "return [window.getSelection().getRangeAt(0).getBoundingClientRect().toJSON(),"
            " arguments[0].getBoundingClientRect().toJSON()];", bubble)
        self.assertAlmostEqual(placed["top"], selected["bottom"] + 8, delta=1)
        self.assertAlmostEqual(placed["left"], selected["left"], delta=1)
        self.click_text(bubble, "button", "Sửa lỗi")
        sent = self.wait_requests(1)
        self.assertEqual(sent["currentDocument"], "Ngân sách")
        self.assertEqual(sent["instruction"], FIX + CONTEXT)
        self.assertEqual(sent["source"], "none")
        self.wait_stored("passages", PASSAGES.replace("Ngân sách", "Kinh phí", 1))
        self.click_text(d, "button", "Hoàn tác thay đổi của AI")
        self.wait_stored("passages", PASSAGES)

        # A request too long to carry the sentence as well goes alone, and is answered.
        long = ("Viết lại thật gọn và rõ. " * 80)[:1900].strip()
        bubble = self.select_from(d, body, "Ngân sách", len("Ngân sách"))
        field = bubble.find_element(By.CSS_SELECTOR, "input[aria-label='Yêu cầu AI viết lại đoạn đã chọn']")
        field.click()
        ActionChains(d).send_keys(long + Keys.ENTER).perform()
        sent = self.wait_requests(2)
        self.assertEqual(sent["instruction"], long)
        self.wait_stored("passages", PASSAGES.replace("Ngân sách", "Tiền", 1))
        self.assertNotIn("Yêu cầu hoặc tài liệu hiện tại quá dài.", d.find_element(By.TAG_NAME, "body").text)

        # Across blocks: whole blocks go, blocks come back; the transcript goes along, not the
        # digest of an older transcript.
        bubble = self.select_from(d, body, "Đoạn một", len("Đoạn một.\nĐoạn hai."))
        self.click_text(bubble, "button", "Chi tiết hơn")
        sent = self.wait_requests(3)
        self.assertEqual(sent["currentDocument"], "Đoạn một.\n\nĐoạn hai.")
        self.assertEqual(sent["instruction"], MORE)
        self.assertEqual(sent["source"], "transcript")
        self.assertEqual(sent["content"], "\n".join(lines))
        rewritten = "Tiền quý hai được chốt hôm nay.\n\n- Ý một\n- Ý hai\n\nKết."
        self.wait_stored("passages", rewritten)
        driven.wait_for_text(d, "AI đã chỉnh xong.")

        # The whole summary, rewritten and undone.
        driven.wait_for_clickable(d, "button.summary-ai-button").click()
        self.click_text(d, ".summary-ai-menu button", "Viết lại cho mạch lạc")
        sent = self.wait_requests(4)
        self.assertEqual(sent["currentDocument"], rewritten)
        self.assertEqual(sent["source"], "transcript")
        self.wait_stored("passages", "## Mới\n\n- Một ý")
        self.click_text(d, "button", "Hoàn tác thay đổi của AI")
        self.wait_stored("passages", rewritten)


if __name__ == "__main__":
    harness.main()
