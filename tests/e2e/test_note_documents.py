"""AI documents and background titles in the real application, answered by the backend stand-in: a
note still named by its recording time gets a title in the notes file; a document is written from a
note's transcript (an older transcript's digest stays home), revised in place, and its Markdown
edited and written to the file once after the quiet."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import text_of  # noqa: E402
from notes_road import FileWrites, NotesTestCase, answer, iso  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

NOW = int(time.time())
FIRST = "# Biên bản ngân sách\n\nNhóm chốt ngân sách 2 tỷ."
REVISED = "# Biên bản gọn\n\nChốt 2 tỷ."


def note(nid, title, age, **more):
    created = NOW - age
    segments = [{"id": "%s-s%d" % (nid, n), "timestamp": iso(created + 65 * n), "startedAt": created + 65 * n,
                 "audioSource": "microphone", "rawText": "Câu %d" % n, "cleanText": "Bàn về ngân sách phần %d" % n,
                 "speaker": "Lan"} for n in range(3)]
    return {"id": nid, "title": title, "createdAt": iso(created), "updatedAt": iso(created), "duration": 200,
            "source": "meeting", "groupID": None, "summary": "", "transcriptSegments": segments,
            "transcript": "\n".join(s["cleanText"] for s in segments), **more}


LINES = ["[0:00:00] Lan: Bàn về ngân sách phần 0", "[0:01:05] Lan: Bàn về ngân sách phần 1",
         "[0:02:10] Lan: Bàn về ngân sách phần 2"]
STALE = {"size": len("\n".join(LINES)) - 1, "parts": ["ghi chú của bản cũ"]}


class NoteDocuments(NotesTestCase):
    def standins_script(self):
        return {**super().standins_script(), "ai_answers": {"title": "title_plain"},
                "ai_queue": {"writer": [answer(FIRST), answer(REVISED)]}}

    def stored(self, nid):
        return next((n for n in self.stored_notes() if n.get("id") == nid), {})

    def wait_stored(self, nid, what, condition):
        if not harness.wait_for(lambda: condition(self.stored(nid))):
            self.fail("the notes file never held %s for %s: %r" % (what, nid, self.stored(nid)))

    def writer_requests(self):
        return [json.loads(r["ai_request"]["body"]["user"]) for r in self.services.records()
                if "ai_request" in r and r["ai_request"]["feature"] == "writer"]

    def wait_request(self, n):
        if not harness.wait_for(lambda: len(self.writer_requests()) >= n):
            self.fail("the writer got %d requests, not %d" % (len(self.writer_requests()), n))
        return self.writer_requests()[n - 1]

    def rendered_heading(self, d):
        found = d.find_elements(By.CSS_SELECTOR, ".documents-rendered h1")
        return text_of(found[0]) if found else None

    def test_titles_and_documents(self):
        self.seed([note("auto", "Cuộc họp · 17/12/2026, 09:00", age=7200),
                   note("budget", "Họp ngân sách", age=600, titleEdited=True, digest=STALE)])
        app = self.open_app()
        d = app.driver
        self.sign_in(d)
        # Titling tried once while signed out and stopped; a new page load tries again.
        d.refresh()
        driven.wait_for_page(d)

        self.wait_stored("auto", "the suggested title", lambda n: n.get("title") == "Kế hoạch quý 4")
        self.assertNotIn("titleEdited", self.stored("auto"))
        self.assertEqual(self.stored("budget")["title"], "Họp ngân sách")

        # The notes entry carries the count of notes after its name.
        driven.wait_until(d, lambda _: next((e for e in d.find_elements(By.CSS_SELECTOR, "nav button")
                                             if text_of(e).startswith("Ghi chú")), None), "the notes entry").click()
        driven.wait_for_element(d, "[data-note-id='budget'] .note-row-main").click()
        self.click_text(d, "[role=tab]", "AI viết")
        self.click_text(d, ".documents-kind", "Biên bản họpThảo luận, quyết định, việc cần làm")
        self.click_text(d, "button", "Viết")

        sent = self.wait_request(1)
        self.assertEqual(sent["source"], "transcript")
        self.assertEqual(sent["content"], "\n".join(LINES))
        self.assertNotIn("currentDocument", sent)
        driven.wait_until(d, lambda _: self.rendered_heading(d) == "Biên bản ngân sách", "the written document")
        self.wait_stored("budget", "the document", lambda n: [x.get("markdown") for x in n.get("documents", [])] == [FIRST])
        first = self.stored("budget")["documents"][0]
        self.assertEqual((first["kind"], first["length"]), ("meeting", "medium"))
        # Nothing came back to reuse: the older digest stays as it was.
        self.assertEqual(self.stored("budget")["digest"], STALE)

        box = driven.wait_for_element(d, "textarea[aria-label='Yêu cầu AI chỉnh']")
        box.send_keys("  Viết gọn hơn  ")
        self.click_text(d, "button", "Gửi yêu cầu chỉnh")
        sent = self.wait_request(2)
        self.assertEqual(sent["currentDocument"], FIRST)
        self.assertEqual(sent["instruction"], "Viết gọn hơn")
        driven.wait_until(d, lambda _: self.rendered_heading(d) == "Biên bản gọn", "the revised document")
        self.wait_stored("budget", "the revision", lambda n: [x.get("markdown") for x in n.get("documents", [])] == [REVISED])
        revised = self.stored("budget")["documents"][0]
        self.assertEqual((revised["id"], revised["createdAt"], revised["instruction"]),
                         (first["id"], first["createdAt"], "Viết gọn hơn"))

        # The Markdown box: three keystrokes, one write after the quiet.
        self.click_text(d, ".document-mode button", "Chỉnh sửa")
        source = driven.wait_for_element(d, "textarea[aria-label='Nội dung tài liệu (Markdown)']")
        writes = FileWrites(self.notes_path)
        try:
            source.send_keys(Keys.CONTROL + Keys.END)
            source.send_keys("!?.")
            self.wait_stored("budget", "the edit", lambda n: n["documents"][0]["markdown"] == REVISED + "!?.")
            # The write has landed; a second edit left at once is written on leaving the box.
            source.send_keys("x")
            d.find_element(By.CSS_SELECTOR, "textarea[aria-label='Yêu cầu AI chỉnh']").click()
            self.wait_stored("budget", "the second edit", lambda n: n["documents"][0]["markdown"] == REVISED + "!?.x")
            self.assertEqual(writes.count, 2)
        finally:
            writes.close()


if __name__ == "__main__":
    harness.main()
