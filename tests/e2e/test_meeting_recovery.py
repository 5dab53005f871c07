"""An interrupted meeting and a discarded one, through the real window: the draft written while
recording comes back as a note at the next start; a discarded meeting leaves no note and no draft."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import VIETNAMESE_LINE, MeetingTestCase, text_of  # noqa: E402

RESTORED = " (khôi phục)"


class MeetingRecovery(MeetingTestCase):
    def draft_holds_lines(self):
        draft = self.draft_file()
        segments = (draft or {}).get("transcriptSegments", [])
        return any(s.get("cleanText") == VIETNAMESE_LINE for s in segments)

    def record(self, d):
        self.start_meeting(d)
        self.lines_shown(d)
        self.assertTrue(harness.wait_for(self.draft_holds_lines), "no draft with the lines: %r" % self.draft_file())

    def test_discarded_then_interrupted(self):
        app = self.open_app()
        d = app.driver
        self.sign_in(d)
        self.choose_microphone(d)

        # Discarded: the draft written while recording goes, and no note is stored.
        self.record(d)
        self.click_text(d, "button", "Kết thúc & lưu")
        self.click_text(d, "button", "Dừng, không lưu")
        self.click_text(d, "button", "Bỏ cuộc họp")
        driven.wait_for_element(d, "button[aria-label='Bắt đầu tóm tắt cuộc họp']")
        self.assertTrue(harness.wait_for(lambda: not self.draft_exists()), "the discarded meeting's draft stayed")
        self.assertEqual(self.stored_notes(), [])

        # Interrupted: killed while recording, the next start restores the draft as a note.
        self.record(d)
        pid = app.app_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        app.close()
        self.assertEqual(self.stored_notes(), [])

        again = self.open_app()
        restored = lambda: [n for n in self.stored_notes() if n.get("title", "").endswith(RESTORED)]  # noqa: E731
        self.assertTrue(harness.wait_for(restored), "nothing restored: %r" % self.notes_file())
        self.assertEqual(len(self.stored_notes()), 1)
        note = restored()[0]
        self.assertIn(VIETNAMESE_LINE, [s["cleanText"] for s in note["transcriptSegments"]])
        self.assertTrue(harness.wait_for(lambda: not self.draft_exists()), "the restored draft was not removed")
        # The sidebar counts it beside the demo note.
        count = driven.wait_for_element(again.driver, "nav button[aria-label='Ghi chú'] .entry-count")
        driven.wait_until(again.driver, lambda _: text_of(count) == "2", "the restored note in the count")


if __name__ == "__main__":
    harness.main()
