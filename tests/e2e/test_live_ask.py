"""The live question island of a running meeting in the real web view: Ctrl+J opens it, a question
reads the live transcript, words selected in the transcript is asked about through the selection
bar's preset, and the questions end up in the saved meeting note."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import ENGLISH_LINE, VIETNAMESE_LINE, MeetingTestCase, text_of  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

TRANSLATE = ("Dịch đoạn trích sang tiếng Việt tự nhiên. Nếu đoạn trích đã là tiếng Việt, dịch sang tiếng Anh. "
             "Chỉ trả về bản dịch, thêm một dòng ghi chú nếu có thuật ngữ cần lưu ý.")


def answer(markdown):
    return {"events": [{"content": markdown, "finish_reason": "stop"}, "[DONE]"]}


class LiveAsk(MeetingTestCase):
    def standins_script(self):
        return {**super().standins_script(), "ai_queue": {"live_chat": [
            answer("Mọi người **chào nhau** [[s1]].\n\n[[next]]\nCòn gì nữa?"), answer("Chào buổi sáng.")]}}

    def live_requests(self):
        return [json.loads(r["ai_request"]["body"]["user"]) for r in self.services.records()
                if "ai_request" in r and r["ai_request"]["feature"] == "live_chat"]

    def test_ask_during_a_meeting(self):
        d = self.open_app().driver
        self.sign_in(d)
        self.choose_microphone(d)
        self.start_meeting(d)
        self.lines_shown(d)
        pill = driven.wait_for_element(d, ".live-ask-island .note-chat-pill")
        driven.wait_until(d, lambda _: text_of(pill) == "Hỏi AI về cuộc họp", "the island's pill")

        ActionChains(d).key_down(Keys.CONTROL).send_keys("j").key_up(Keys.CONTROL).perform()
        box = driven.wait_for_element(d, ".live-ask-card input[aria-label='Câu hỏi']")
        box.send_keys("Mọi người nói gì?" + Keys.ENTER)
        reply = driven.wait_for_element(d, ".live-ask-card .chat-message.assistant")
        self.assertIn("chào nhau", text_of(reply))
        first = self.live_requests()[0]
        self.assertEqual(first["question"], "Mọi người nói gì?")
        self.assertEqual([s["text"] for s in first["note"]["segments"]], [VIETNAMESE_LINE, ENGLISH_LINE])
        self.assertEqual(first["note"]["title"], "Cuộc họp đang diễn ra")
        self.assertEqual(text_of(reply.find_element(By.CSS_SELECTOR, ".chat-evidence summary")), "Căn cứ · 1")

        # Words of the transcript, selected with the mouse, asked about through "Dịch".
        ActionChains(d).send_keys(Keys.ESCAPE).perform()
        driven.wait_until(d, lambda _: not d.find_elements(By.CSS_SELECTOR, ".live-ask-card"), "the island closed")
        english = next(c for c in d.find_elements(By.CSS_SELECTOR, ".transcript-entry:not(.interim)")
                       if ENGLISH_LINE in text_of(c))
        word = next(e for e in english.find_elements(By.XPATH, ".//*[contains(text(), 'Good morning')]"))
        # Dragged over with the mouse, from the line's first letter for about two words.
        start = -word.size["width"] / 2 + 2
        ActionChains(d).move_to_element_with_offset(word, start, 0).click_and_hold().move_by_offset(70, 0).release().perform()
        bar = driven.wait_for_element(d, ".ask-selection-bar")
        self.assertEqual([text_of(b) for b in bar.find_elements(By.CSS_SELECTOR, "button")],
                         ["Hỏi", "Giải thích", "Dịch", "Gợi ý trả lời"])
        self.click_text(d, ".ask-selection-bar button", "Dịch")
        driven.wait_for_text(d, "Chào buổi sáng.")
        second = self.live_requests()[1]
        self.assertEqual(second["question"], TRANSLATE)
        self.assertTrue(second["quote"].startswith("Good morning"), second["quote"])
        self.assertIn(second["quote"], ENGLISH_LINE)
        self.assertEqual([t["role"] for t in second["history"]], ["user", "assistant"])

        # The questions go into the saved note.
        self.click_text(d, "button", "Kết thúc & lưu")
        driven.wait_for_element(d, ".save-meeting-dialog input[required]")
        self.click_text(d, "button", "Dừng, tóm tắt & lưu")

        def saved():
            notes = self.stored_notes()
            return notes[0] if len(notes) == 1 and "saving" not in notes[0] else None
        self.assertTrue(harness.wait_for(saved), "the note was not saved: %r" % self.notes_file())
        chat = saved().get("chatMessages") or []
        self.assertEqual([(m["role"], m["content"]) for m in chat], [
            ("user", "Mọi người nói gì?"), ("assistant", "Mọi người **chào nhau**."),
            ("user", "Dịch"), ("assistant", "Chào buổi sáng.")])
        self.assertEqual(chat[2]["quote"], second["quote"])


if __name__ == "__main__":
    harness.main()
