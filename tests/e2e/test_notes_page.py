"""The notes page in the real window, used with WebKit's own input: searching without accents,
creating and naming a note, a new note left untouched going away, shift-click selection, deletion and
its undo as the notes file shows them, and an evidence link bringing its line of a three-hour
transcript into view while only a window of the transcript is in the page."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import text_of  # noqa: E402
from notes_road import NotesTestCase, iso  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

NOW = int(time.time())


def artifact(name):
    """Where the page's screenshots are kept for a look after the run."""
    path = os.path.join(os.environ.get("QUORVANE_BUILD_DIR", "build"), "artifacts", "notes-page")
    os.makedirs(path, exist_ok=True)
    return os.path.join(path, name)


def note(nid, title, age, lines=2, **more):
    created = NOW - age
    segments = [{"id": "%s-s%d" % (nid, n), "timestamp": iso(created + 2 * n), "startedAt": created + 2 * n,
                 "audioSource": "microphone", "rawText": "Câu %d" % n, "cleanText": "Câu số %d của %s" % (n, title),
                 "speaker": "Lan"} for n in range(lines)]
    return {"id": nid, "title": title, "titleEdited": True, "createdAt": iso(created), "updatedAt": iso(created),
            "duration": 2 * lines, "source": "meeting", "groupID": None, "summary": "Tóm tắt của %s" % title,
            "transcript": "\n".join(s["cleanText"] for s in segments), "transcriptSegments": segments, **more}


class NotesPage(NotesTestCase):
    def open_notes(self):
        # The page stores what it loaded once at start-up; changes are read after that write.
        seeded = os.stat(self.notes_path).st_ino
        d = self.open_app().driver
        if not harness.wait_for(lambda: os.stat(self.notes_path).st_ino != seeded):
            self.fail("the loaded notes were never stored")
        driven.wait_for_clickable(d, "nav button[aria-label='Ghi chú']").click()
        driven.wait_for_element(d, ".note-row")
        return d

    def stored_ids(self):
        return [n.get("id") for n in self.stored_notes()]

    def wait_stored(self, condition, what):
        if not harness.wait_for(lambda: condition(self.stored_notes())):
            self.fail("the notes file never showed %s: %r" % (what, [(n.get("id"), n.get("title")) for n in self.stored_notes()]))

    def rows(self, d):
        return [e.get_attribute("data-note-id") for e in d.find_elements(By.CSS_SELECTOR, ".note-row")]

    def wait_rows(self, d, ids):
        driven.wait_until(d, lambda _: self.rows(d) == ids, "the rows %r (shown: %r)" % (ids, self.rows(d)))

    def row(self, d, nid):
        return driven.wait_for_element(d, ".note-row[data-note-id='%s'] .note-row-main" % nid)

    def test_search_create_select_delete_and_undo(self):
        seeded = [note("a", "Cuộc họp ngân sách", 600), note("b", "Phỏng vấn ứng viên", 1200),
                  note("c", "Kế hoạch tuần", 1800), note("d", "Đánh giá quý", 2400), note("e", "Tổng kết", 3000)]
        self.seed(seeded)
        d = self.open_notes()
        self.wait_rows(d, ["a", "b", "c", "d", "e", "demo"])

        search = d.find_element(By.CSS_SELECTOR, ".notes-search input")
        search.send_keys("ngan sach")
        self.wait_rows(d, ["a"])
        search.send_keys(Keys.CONTROL + "a", Keys.BACKSPACE)
        self.wait_rows(d, ["a", "b", "c", "d", "e", "demo"])

        # A new note: its title is selected, so typing names it.
        self.click_text(d, "button", "Tạo ghi chú")
        self.wait_stored(lambda ns: len(ns) == 6 and ns[0].get("title") == "Ghi chú mới", "the new note first")
        created = self.stored_ids()[0]
        title = driven.wait_for_element(d, "input[aria-label='Tên cuộc họp']")
        driven.wait_until(d, lambda _: d.execute_script("return document.activeElement") == title, "the title focused")
        d.switch_to.active_element.send_keys("Họp đầu tuần" + Keys.ENTER)
        self.wait_stored(lambda ns: ns[0].get("id") == created and ns[0].get("title") == "Họp đầu tuần"
                         and ns[0].get("groupID") is None, "the new note named")

        # Another new note left as it was goes away when another note is chosen.
        self.click_text(d, "button", "Tạo ghi chú")
        self.wait_stored(lambda ns: len(ns) == 7, "the second new note")
        untouched = self.stored_ids()[0]
        self.row(d, "a").click()
        self.wait_stored(lambda ns: untouched not in [n.get("id") for n in ns] and len(ns) == 6, "the untouched note gone")
        self.wait_rows(d, [created, "a", "b", "c", "d", "e", "demo"])

        # Shift-click picks the range.
        self.click_text(d, "button", "Chọn nhiều ghi chú")
        self.row(d, "b").click()
        ActionChains(d).key_down(Keys.SHIFT).click(self.row(d, "e")).key_up(Keys.SHIFT).perform()
        driven.wait_until(d, lambda _: text_of(d.find_element(By.CSS_SELECTOR, ".selection-count")) == "Đã chọn 4",
                          "four notes picked")
        self.click_text(d, ".selection-bar button", "Xoá")
        self.wait_stored(lambda ns: [n.get("id") for n in ns] == [created, "a"], "the four notes deleted")
        driven.wait_for_text(d, "Đã xoá 4 ghi chú")
        self.click_text(d, ".undo-bar button", "Hoàn tác")
        self.wait_stored(lambda ns: [n.get("id") for n in ns] == ["b", "c", "d", "e", created, "a"],
                         "the notes back at the top")
        d.save_screenshot(artifact("notes-page.png"))

    def test_evidence_brings_its_line_of_a_long_transcript_into_view(self):
        long = note("long", "Ba tiếng", 600, lines=5000,
                    summaryMarkdown="## Ý chính\n\n- Chốt ngân sách [09:05](#t=long-s4000)")
        self.seed([long])
        d = self.open_notes()
        self.click_text(d, "button", "Hiện mốc thời gian")
        link = driven.wait_for_element(d, ".summary-editor-body a[href='#t=long-s4000']")
        driven.wait_until(d, lambda _: link.is_displayed(), "the evidence link shown")
        link.click()
        entry = driven.wait_for_element(d, "#transcript-long-s4000.highlighted")
        self.assertEqual(text_of(entry.find_element(By.CSS_SELECTOR, ".transcript-entry-text")), "Câu số 4000 của Ba tiếng")

        # Scrolled into the transcript's box, smoothly: wait until it rests inside it.
        def inside(_):
            return d.execute_script("""
              const e = document.getElementById('transcript-long-s4000').getBoundingClientRect();
              const box = document.querySelector('.transcript-entries').getBoundingClientRect();
              return e.top >= box.top - 1 && e.bottom <= box.bottom + 1 && e.top >= 0 && e.bottom <= innerHeight;""")
        driven.wait_until(d, inside, "the cited line in view")
        shown = d.execute_script("return document.querySelectorAll('.transcript-entry').length")
        self.assertLess(shown, 200)
        d.save_screenshot(artifact("notes-evidence.png"))


if __name__ == "__main__":
    harness.main()
