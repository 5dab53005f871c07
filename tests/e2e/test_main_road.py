"""The product's main road through the real window: signed out, a start asks for sign-in; sign in by
an e-mailed code; record a meeting from the microphone while the speech service recognises a
Vietnamese and an English line; stop, name and save it; the note is on disk and the grant released."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import EMAIL, ENGLISH_LINE, TRANSLATION, VIETNAMESE_LINE, MeetingTestCase, text_of  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

TITLE = "Họp giao ban thứ Hai"


class MainRoad(MeetingTestCase):
    def shot(self, name):
        width, height, rgb = harness.screenshot(self.display)
        folder = os.environ.get("QUORVANE_SCREENSHOTS", os.path.join(self.sandbox.root, "screenshots"))
        os.makedirs(folder, exist_ok=True)
        harness.write_png(os.path.join(folder, "main-road-%s.png" % name), width, height, rgb)

    def test_a_meeting_becomes_a_saved_note(self):
        app = self.open_app()
        d = app.driver

        # Signed out, the start opens the account dialog with its reason.
        self.start_meeting(d)
        driven.wait_for_text(d, "Đăng nhập để bắt đầu ghi và tóm tắt.")
        d.find_element(By.CSS_SELECTOR, "button.account-close").click()

        self.sign_in(d)
        badge = d.find_element(By.CSS_SELECTOR, "button.account-badge")
        driven.wait_until(d, lambda _: EMAIL in text_of(badge) and "Còn 1 giờ" in text_of(badge),
                          "the badge's address and minutes")
        self.shot("signed-in")

        self.choose_microphone(d)
        self.start_meeting(d)
        driven.wait_for_text(d, "ĐANG NHẬN DIỆN")
        self.shot("recognising")
        self.lines_shown(d)
        driven.wait_for_text(d, "TIẾNG VIỆT · DỊCH TRỰC TIẾP")
        cards = {text_of(c): c for c in d.find_elements(By.CSS_SELECTOR, ".transcript-entry:not(.interim)")}
        for line in (VIETNAMESE_LINE, ENGLISH_LINE):
            card = next((c for text, c in cards.items() if line in text), None)
            self.assertIsNotNone(card, "no card for %r among %r" % (line, list(cards)))
            self.assertIn("Mic", text_of(card))
            self.assertNotIn("Chưa xác định người nói", text_of(card))
        english = next(c for text, c in cards.items() if ENGLISH_LINE in text)
        self.assertIn(TRANSLATION, text_of(english))
        self.shot("lines")

        self.click_text(d, "button", "Kết thúc & lưu")
        title = driven.wait_for_element(d, ".save-meeting-dialog input[required]")
        # The suggested title comes beside the automatic one; the user then types over both.
        driven.wait_until(d, lambda _: len(d.find_elements(By.CSS_SELECTOR, ".title-chips button")) == 2,
                          "the suggested title")
        title.send_keys(Keys.CONTROL, "a")
        title.send_keys(TITLE)
        self.shot("save-dialog")
        self.click_text(d, "button", "Dừng, tóm tắt & lưu")

        def saved():
            notes = self.stored_notes()
            return notes if len(notes) == 1 and notes[0].get("title") == TITLE else None
        self.assertTrue(harness.wait_for(saved), "the note was not saved: %r" % self.notes_file())
        note = saved()[0]
        self.assertEqual(note["source"], "meeting")
        self.assertNotIn("saving", note)
        segments = note["transcriptSegments"]
        self.assertEqual([s["cleanText"] for s in segments], [VIETNAMESE_LINE, ENGLISH_LINE])
        self.assertEqual({s["audioSource"] for s in segments}, {"microphone"})
        self.assertTrue(all(s.get("speaker") for s in segments), segments)
        self.assertIn(TRANSLATION, [t["text"] for t in note["translations"]])
        self.assertGreater(note["duration"], 0)
        self.assertTrue(harness.wait_for(lambda: not self.draft_exists()), "the draft outlived the saved note")
        self.services.wait_record(lambda r: "released" in r)
        self.shot("saved")


if __name__ == "__main__":
    harness.main()
