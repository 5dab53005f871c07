"""The real window driven through WebKit's WebDriver: a click on the sidebar opens the settings
page, a click on a covered button is refused as a user's would be, and typed keys reach an input
through WebKit's own input path."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from selenium.common.exceptions import ElementClickInterceptedException  # noqa: E402

SETTINGS_ENTRY = 'aside.sidebar [aria-label="Cài đặt"]'
SETTINGS_HEADING = "Cài đặt & trạng thái"


def heading(driver):
    return driver.execute_script("const h = document.querySelector('.page-stage h1'); return h ? h.textContent : null;")


class DrivenWindow(driven.DrivenTestCase):
    def test_the_session_drives_our_own_page(self):
        app = self.drive()
        self.assertTrue(app.driver.current_url.startswith(driven.APP_URL), app.driver.current_url)
        self.assertIsNotNone(app.app_pid())
        # The page bridge answers through the router, as it does for the page's own calls.
        self.assertEqual(app.invoke("test_echo", {"value": {"xin": "chào"}}), {"ok": {"xin": "chào"}})

    def test_the_settings_entry_opens_the_settings_page(self):
        app = self.drive()
        driven.wait_for_clickable(app.driver, SETTINGS_ENTRY).click()
        driven.wait_until(app.driver, lambda d: heading(d) == SETTINGS_HEADING, "the settings heading")
        driven.wait_for_text(app.driver, SETTINGS_HEADING)

    def test_a_covered_button_refuses_the_click(self):
        app = self.drive()
        entry = driven.wait_for_clickable(app.driver, SETTINGS_ENTRY)
        self.assertNotEqual(heading(app.driver), SETTINGS_HEADING)
        # A nearly transparent layer over the whole page, as a dialog's backdrop would be.
        app.driver.execute_script(
            "const cover = document.createElement('div');"
            "cover.id = 'test-cover';"
            "Object.assign(cover.style, { position: 'fixed', inset: '0', zIndex: '2147483647',"
            "  background: 'rgba(0, 0, 0, 0.05)' });"
            "document.body.appendChild(cover);")
        with self.assertRaises(ElementClickInterceptedException):
            entry.click()
        self.assertNotEqual(heading(app.driver), SETTINGS_HEADING)
        # Once the cover is gone the same button works.
        app.driver.execute_script("document.getElementById('test-cover').remove();")
        entry.click()
        driven.wait_until(app.driver, lambda d: heading(d) == SETTINGS_HEADING, "the settings heading")

    def test_typed_keys_reach_an_input(self):
        app = self.drive()
        driven.wait_for_page(app.driver)
        app.driver.execute_script(
            "const input = document.createElement('input');"
            "input.id = 'test-input';"
            "Object.assign(input.style, { position: 'fixed', top: '40%', left: '40%', zIndex: '2147483647' });"
            "window.__keys = [];"
            "input.addEventListener('keydown', (e) => window.__keys.push({ key: e.key, trusted: e.isTrusted }));"
            "document.body.appendChild(input);")
        field = driven.wait_for_element(app.driver, "#test-input")
        field.send_keys("Xin chao 42")
        driven.wait_until(app.driver, lambda d: field.get_property("value") == "Xin chao 42", "the typed text")
        keys = app.driver.execute_script("return window.__keys;")
        self.assertEqual("".join(k["key"] for k in keys if len(k["key"]) == 1), "Xin chao 42")
        # Key events the engine made from input, not events a script dispatched.
        self.assertTrue(all(k["trusted"] for k in keys), keys)


if __name__ == "__main__":
    harness.main()
