"""The pieces of a meeting recorded through the real window: a private sound server whose default
microphone plays a tone, a private keyring, the backend and speech service stand-ins, and the steps a
user takes (sign in by code, pick the microphone, start, stop and save)."""
import json
import math
import os
import struct
import subprocess
import threading
import time

import driven
import harness
from standins import Standins
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

EMAIL = "an.nguyen@example.vn"
VIETNAMESE_LINE = "Xin chào mọi người"
ENGLISH_LINE = "Good morning everyone"
TRANSLATION = "Chào buổi sáng mọi người"


def _token(text, start, end, language, speaker, final=True):
    return {"text": text, "start_ms": start, "end_ms": end, "confidence": 0.9, "is_final": final,
            "speaker": speaker, "language": language}


def speech_script():
    """What the speech service says: an interim Vietnamese word, the finished Vietnamese line, then an
    English line with its Vietnamese translation tokens."""
    interim = {"tokens": [_token("Xin", 100, 300, "vi", "1", final=False)]}
    vietnamese = {"tokens": [_token("Xin", 100, 300, "vi", "1"), _token(" chào", 300, 600, "vi", "1"),
                             _token(" mọi", 600, 800, "vi", "1"), _token(" người", 800, 1100, "vi", "1"),
                             {"text": "<end>", "is_final": True}]}
    english = {"tokens": [_token("Good", 1500, 1800, "en", "2"), _token(" morning", 1800, 2200, "en", "2"),
                          _token(" everyone", 2200, 2700, "en", "2"),
                          {"text": TRANSLATION, "is_final": True, "translation_status": "translation",
                           "language": "vi", "source_language": "en"},
                          {"text": "<end>", "is_final": True}]}
    return [interim, vietnamese, english]


def text_of(element):
    """The element's text as the page holds it (WebDriver's rendered text leaves out some labels)."""
    return " ".join((element.get_attribute("textContent") or "").split())


class ToneSource:
    """A private PulseAudio server whose default source is a pipe fed a 440 Hz tone in real time."""

    RATE = 16000

    def __init__(self, root):
        harness.require_tool("pulseaudio", "pulseaudio")
        harness.require_tool("pactl", "pulseaudio-utils")
        runtime = os.path.join(root, "pulse-runtime")
        os.makedirs(runtime, mode=0o700)
        self.fifo = os.path.join(root, "microphone.fifo")
        self.env = {
            "PULSE_RUNTIME_PATH": os.path.join(runtime, "pulse"),
            "PULSE_SERVER": "unix:" + os.path.join(runtime, "pulse", "native"),
        }
        env = {**os.environ, **self.env, "XDG_RUNTIME_DIR": runtime, "HOME": os.path.join(root, "home")}
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # off the session bus, where every daemon claims one name
        self.server = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--disable-shm=yes",
             "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=out rate=48000 channels=2",
             "--load=module-pipe-source source_name=mic file=%s format=s16le rate=%d channels=1"
             % (self.fifo, self.RATE)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.running = True
        try:
            if not harness.wait_for(lambda: self.server.poll() is not None or subprocess.run(
                    ["pactl", "info"], env=env, capture_output=True).returncode == 0):
                raise AssertionError("the sound server did not answer")
            if self.server.poll() is not None:
                raise AssertionError("the sound server exited")
            for command in (["pactl", "set-default-source", "mic"], ["pactl", "set-default-sink", "out"]):
                subprocess.run(command, env=env, capture_output=True, check=True)
        except BaseException:
            self.close()
            raise
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()

    def _feed(self):
        period = [int(9000 * math.sin(2 * math.pi * 440 * i / self.RATE)) for i in range(self.RATE // 40)]
        block = struct.pack("<%dh" % len(period), *period) * 4  # 100 ms
        fd = os.open(self.fifo, os.O_WRONLY)
        started = time.monotonic()
        written = 0
        try:
            while self.running:
                # Kept at the pace of real time, a little ahead, so the source never starves.
                due = (time.monotonic() - started) * self.RATE + self.RATE // 5
                while written < due:
                    os.write(fd, block)
                    written += len(block) // 2
                time.sleep(0.05)
        except OSError:
            pass  # the server has gone
        finally:
            os.close(fd)

    def close(self):
        self.running = False
        harness.end_process(self.server)


def keyring_driver(root, beside=""):
    """A program that runs WebKitWebDriver on a private session bus with an unlocked keyring whose
    files live in the sandbox, so the session the application stores is its own. `beside`: a shell
    command started in the background on that bus first (a desktop-service stand-in)."""
    harness.require_tool("dbus-run-session", "dbus-daemon")
    harness.require_tool("gnome-keyring-daemon", "gnome-keyring")
    program = harness.require_tool("WebKitWebDriver", "webkit2gtk-driver")
    path = os.path.join(root, "keyring-driver")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "exec dbus-run-session -- sh -c '"
                "echo -n quorvane-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
                + (beside + " & " if beside else "") +
                "exec \"$0\" \"$@\"' %s \"$@\"\n" % program)
    os.chmod(path, 0o755)
    return path


class MeetingTestCase(driven.DrivenTestCase):
    """A sandbox with the sound server, the stand-ins and the application's files."""
    speech_script = None  # the speech service's messages: `speech_script()` unless a test names its own
    speech_pace = 12  # audio messages between two of them

    def setUp(self):
        super().setUp()
        try:
            self.sound = ToneSource(self.sandbox.root)
            self.services = Standins(self.sandbox.root, self.standins_script())
        except BaseException:
            self.tearDown()
            raise
        self.data = os.path.join(self.sandbox.root, "data", "local.quorvane.desktop")

    def standins_script(self):
        return {"speech_messages": self.speech_script or speech_script(), "speech_pace": self.speech_pace,
                "balance_seconds": 3600}

    def tearDown(self):
        for name in ("services", "sound"):
            if getattr(self, name, None):
                getattr(self, name).close()
        super().tearDown()

    def open_app(self, extra=None, beside=""):
        extra = {**self.sound.env, **self.services.env(), "SONIOX_API_KEY": "", "GROQ_API_KEY": "", **(extra or {})}
        app = driven.DrivenApp(self.sandbox, self.display, extra=extra,
                               driver_program=keyring_driver(self.sandbox.root, beside))
        self.apps.append(app)
        driven.wait_for_page(app.driver)
        return app

    # ---- what the user does

    def click_text(self, driver, selector, text):
        def find(d):
            for e in d.find_elements(By.CSS_SELECTOR, selector):
                if text_of(e) == text and e.is_displayed() and e.is_enabled():
                    return e
            return None
        driven.wait_until(driver, find, "a usable %s reading %r" % (selector, text)).click()

    def sign_in(self, driver):
        driver.find_element(By.CSS_SELECTOR, "button.account-badge").click()
        email = driven.wait_for_element(driver, "input[aria-label='Email']")
        email.send_keys(EMAIL)
        self.click_text(driver, "button", "Gửi mã")
        code = self.services.sent_code(EMAIL)
        driven.wait_for_element(driver, "input[aria-label='Mã xác nhận']").send_keys(code + Keys.ENTER)
        driven.wait_for_text(driver, "Đã đăng nhập.")
        driver.find_element(By.CSS_SELECTOR, "button.account-close").click()

    def choose_microphone(self, driver):
        self.click_text(driver, "nav button", "Cài đặt")
        select = driven.wait_for_element(driver, "select[aria-label='Nguồn âm thanh']")
        Select(select).select_by_visible_text("Micro")
        self.click_text(driver, "nav button", "Trang chủ")

    def start_meeting(self, driver):
        driven.wait_for_clickable(driver, "button[aria-label='Bắt đầu tóm tắt cuộc họp']").click()

    def lines_shown(self, driver):
        driven.wait_for_text(driver, VIETNAMESE_LINE)
        driven.wait_for_text(driver, ENGLISH_LINE)

    # ---- what the application wrote

    def notes_file(self):
        path = os.path.join(self.data, "meeting-notes.json")
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def draft_file(self):
        try:
            with open(os.path.join(self.data, "session-draft.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def draft_exists(self):
        return os.path.exists(os.path.join(self.data, "session-draft.json"))

    def stored_notes(self):
        stored = self.notes_file()
        return stored if isinstance(stored, list) else []
