"""Live listening in the real application, called as the browser bridge calls it: the test build's
commands start a session, poll it and stop it. The speech service stand-in speaks TLS with a
certificate of this run's own authority (trusted through SSL_CERT_FILE), the backend stand-in grants
and releases the speech key, and the test build cuts the video's sound from a generated recording."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from main_road import MeetingTestCase  # noqa: E402

CLIP = "7300000000000000001"


def spoken(text, start, end):
    return {"tokens": [{"text": text, "start_ms": start, "end_ms": end, "is_final": True, "language": "zh",
                        "speaker": "1"}]}


def translated(text):
    # Translated tokens carry no times.
    return {"tokens": [{"text": text, "is_final": True, "translation_status": "translation"}]}


class LiveHear(MeetingTestCase):
    speech_pace = 5  # one message every half second of sound

    def standins_script(self):
        return {**super().standins_script(), "speech_messages": [
            spoken("你好", 100, 500), translated("Xin chào."),
            spoken("世界", 1200, 1600), translated("Thế giới."),
        ]}

    def addresses(self):
        with open(os.path.join(self.sandbox.root, "standins-addresses.json")) as f:
            return json.load(f)

    def hear(self, app, start_args, stop_after_words=None):
        """Starts a session and polls it every 200 ms like the bridge until it is done."""
        started = app.invoke("test_live_start", start_args)
        self.assertIn("ok", started, started)
        session = started["ok"]["session"]
        words, lines, last = [], [], None
        deadline = time.time() + harness.DEADLINE
        while time.time() < deadline:
            polled = app.invoke("test_live_poll", {"session": session, "words": len(words), "lines": len(lines)})
            self.assertIn("ok", polled, polled)
            last = polled["ok"]
            words += last["words"]
            lines += last["lines"]
            if stop_after_words is not None and len(words) >= stop_after_words:
                self.assertEqual(app.invoke("test_live_stop", {"session": session}), {"ok": True})
                stop_after_words = None
            if last["done"]:
                return session, started["ok"], words, lines, last
            time.sleep(0.2)
        self.fail("the session never ended: %r" % last)

    def test_a_window_is_heard_translated_and_released(self):
        addresses = self.addresses()
        app = self.open_app(extra={"QUORVANE_SONIOX_URL": addresses["speech_tls"], "SSL_CERT_FILE": addresses["speech_ca"],
                                   "QUORVANE_TEST_LIVE_SOUND": "60"})
        self.sign_in(app.driver)

        session, started, words, lines, last = self.hear(app, {
            "site": "douyin", "clipId": CLIP, "sound": ["https://v.example/clip.mp4"], "from": 5, "seconds": 6})
        self.assertEqual(started, {"session": session, "from": 5, "to": 11})
        self.assertEqual(len(session), 32)
        self.assertIsNone(last["error"], last)
        self.assertEqual(lines, [
            {"start": 5.1, "end": 5.5, "source": "你好", "translation": "Xin chào."},
            {"start": 6.2, "end": 6.6, "source": "世界", "translation": "Thế giới."},
        ])
        self.assertEqual([w[0] for w in words], ["你好", "世界"])
        self.assertEqual(words[0], ["你好", 5100, 5500, "1", "zh", 0])
        self.assertAlmostEqual(last["heard_to"], 11, delta=0.1)  # the whole window went out
        for name in ("grant_ms", "sound_ms", "connect_ms", "connect", "first_word_ms", "first_line_ms", "total_ms"):
            self.assertIn(name, last["timing"])

        # The service heard the tone over TLS, to the end of the sound; the grant went back once.
        self.services.wait_record(lambda r: "speech_stream" in r and r["speech_stream"].get("tls")
                                  and r["speech_stream"]["heard_sound"] and r["speech_stream"]["ended"])
        granted = [r["granted"] for r in self.services.records() if "granted" in r]
        self.assertEqual(len(granted), 1, granted)
        self.assertEqual(granted[0]["feature"], "watch_video")
        self.services.wait_record(lambda r: r.get("released") == granted[0]["grant_id"])
        self.assertEqual(sum(1 for r in self.services.records() if "released" in r), 1)

        # A session the bridge stops ends with what it heard, and gives its grant back too.
        session, _, words, _, last = self.hear(app, {
            "site": "tiktok", "clipId": CLIP, "sound": ["https://v.example/clip.mp4"], "from": 0, "seconds": 40},
            stop_after_words=1)
        self.assertIsNone(last["error"], last)
        self.assertLess(last["heard_to"], 30)
        self.assertGreaterEqual(len(words), 1)
        harness.wait_for(lambda: sum(1 for r in self.services.records() if "released" in r) == 2)
        self.assertEqual(sum(1 for r in self.services.records() if "released" in r), 2)

        # A session nobody knows.
        gone = app.invoke("test_live_poll", {"session": "0" * 32, "words": 0, "lines": 0})
        self.assertEqual(gone, {"err": "session_gone"})


if __name__ == "__main__":
    harness.main()
