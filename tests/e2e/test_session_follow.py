"""The live transcript and the source menus in the real engine: the transcript follows new lines
until the reader scrolls up, then stays put until "Mới nhất"; the microphone menu opens under its
button and closes on Escape."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import MeetingTestCase, text_of  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

LINES = 80


def line(n):
    words = ["Câu", "số", str(n), "nói", "về", "kế", "hoạch", "quý", "tới", "của", "nhóm", "sản", "phẩm"]
    tokens = [{"text": (" " if i else "") + w, "start_ms": 1000 * n + 60 * i, "end_ms": 1000 * n + 60 * i + 50,
               "is_final": True, "speaker": "1", "language": "vi"} for i, w in enumerate(words)]
    return {"tokens": tokens + [{"text": "<end>", "is_final": True}]}


SCROLL = "document.querySelector('.transcript-panel [role=log]')"


class SessionFollow(MeetingTestCase):
    speech_script = [line(n) for n in range(1, LINES + 1)]
    speech_pace = 3

    def position(self, d):
        return d.execute_script("const l = %s; return l && [l.scrollTop, l.scrollHeight, l.clientHeight];" % SCROLL)

    def shown_lines(self, d):
        return len(d.find_elements(By.CSS_SELECTOR, ".transcript-panel .transcript-entry:not(.interim)"))

    def test_follow_and_source_menu(self):
        app = self.open_app()
        d = app.driver
        self.sign_in(d)
        self.choose_microphone(d)
        self.start_meeting(d)

        # Following: once the list overflows, new lines keep it at its foot.
        def overflowing_at_foot(_):
            at = self.position(d)
            return at is not None and at[1] > at[2] + 200 and at[1] - at[0] - at[2] < 40
        driven.wait_until(d, overflowing_at_foot, "a full transcript kept at its foot")

        # The reader scrolls up with the wheel: "Mới nhất" appears and new lines leave the view alone.
        log = d.find_element(By.CSS_SELECTOR, ".transcript-panel [role=log]")
        ActionChains(d).scroll_from_origin(ScrollOrigin.from_element(log), 0, -400).perform()
        newest = driven.wait_for_element(d, "button.follow-latest")
        held_at = self.position(d)[0]
        seen = self.shown_lines(d)
        driven.wait_until(d, lambda _: self.shown_lines(d) >= seen + 2, "more lines while scrolled up")
        self.assertEqual(self.position(d)[0], held_at, "the transcript moved while the reader was scrolled up")

        newest.click()

        def at_foot(_):
            top, height, client = self.position(d)
            return height - top - client < 40
        driven.wait_until(d, at_foot, "the transcript back at its foot")

        # The microphone menu: 8 px under its button, its left edge at the button's.
        button = d.find_element(By.CSS_SELECTOR, "button.source-toggle")
        button.click()
        menu = driven.wait_for_element(d, ".source-popover[role=dialog]")
        self.assertIn("Kiểu phòng", text_of(menu))
        b, m = button.rect, menu.rect
        self.assertAlmostEqual(m["y"], b["y"] + b["height"] + 8, delta=1.5)
        self.assertAlmostEqual(m["x"], max(8, b["x"]), delta=1.5)
        ActionChains(d).send_keys(Keys.ESCAPE).perform()
        driven.wait_until(d, lambda _: not d.find_elements(By.CSS_SELECTOR, ".source-popover"), "the menu closed")


if __name__ == "__main__":
    harness.main()
