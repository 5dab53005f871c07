"""The file and link page through the real window, signed in against the backend stand-in: a
recording picked in the desktop portal's open dialog becomes a summarised note with its transcript
and subtitles saved through the portal's save dialog; passing network failures, a cancel during the
upload and a killed application are survived; a web link is fetched with the download tool and
becomes a note; a subtitles-only job asks for no summary. Screenshots are kept as test artifacts."""
import glob
import hashlib
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import MeetingTestCase, text_of  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TOOL = os.path.join(HERE, "..", "standins", "fake-yt-dlp")
TOOL_VERSION = "2099.01.01"
TOOL_NAME = "yt-dlp_linux_aarch64" if os.uname().machine == "aarch64" else "yt-dlp_linux"

SUMMARY_TITLE = "Họp nhóm đầu tuần"
SUMMARY = {"content": json.dumps({
    "title": SUMMARY_TITLE,
    "tldr": "Nhóm chào nhau và bắt đầu họp.",
    "keyPoints": [{"id": "k1", "text": "Mở đầu cuộc họp.", "evidenceIds": ["s1"]}],
}, ensure_ascii=False), "finish_reason": "stop"}

# Two speakers, each line followed by its translation; the gap starts a second line.
TOKENS = [[" Good", 0, 400, "1", "en", False], [" morning", 400, 900, "1", "en", False],
          [" everyone.", 900, 1500, "1", "en", False], [" Chào buổi sáng mọi người.", 0, 0, None, "vi", True],
          [" Let", 4000, 4300, "2", "en", False], [" us begin.", 4300, 5000, "2", "en", False],
          [" Chúng ta bắt đầu.", 0, 0, None, "vi", True]]
AUDIO_SECONDS = 21
COMPLETED = {"status": "completed", "tokens": TOKENS, "audio_seconds": AUDIO_SECONDS, "charged_seconds": AUDIO_SECONDS}
LINES = [("file-1", "Good morning everyone.", "Người nói 1"), ("file-2", "Let us begin.", "Người nói 2")]
TRANSLATIONS = [{"entryIds": ["file-1"], "text": "Chào buổi sáng mọi người."},
                {"entryIds": ["file-2"], "text": "Chúng ta bắt đầu."}]

STORED_JOB = "return localStorage.getItem('fileJob');"
SHOWN_TEXT = """
const shown = [...document.querySelectorAll(arguments[0])].find((e) => e.getClientRects().length > 0);
return shown ? shown.textContent : null;
"""


def artifact_dir():
    path = os.path.join(os.environ.get("QUORVANE_BUILD_DIR", "build"), "artifacts", "file-page")
    os.makedirs(path, exist_ok=True)
    return path


class Files(http.server.ThreadingHTTPServer):
    """A loopback server of fixed files; the ones named in `held` send half their bytes, then wait
    for `release` before the rest."""

    def __init__(self, files, held=()):
        self.files = files
        self.held = set(held)
        self.release = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.server.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.path in self.server.held:
            half = len(body) // 2
            self.wfile.write(body[:half])
            self.wfile.flush()
            self.server.release.wait(harness.DEADLINE * 2)
            body = body[half:]
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class FilePage(MeetingTestCase):
    def standins_script(self):
        return {**super().standins_script(), "ai_answers": {"summary": SUMMARY}}

    def setUp(self):
        super().setUp()
        harness.require_tool("ffmpeg", "ffmpeg")
        harness.require_modules(harness.SYSTEM_PYTHON, ["dbus", "gi"], "python3-dbus python3-gi")
        home = os.path.join(self.sandbox.root, "home")
        self.audio = os.path.join(home, "Họp nhóm tuần.m4a")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:a", "aac",
                        self.audio], check=True, timeout=harness.DEADLINE)
        with open(self.audio, "rb") as f:
            self.audio_bytes = f.read()
        self.record = os.path.join(self.sandbox.root, "desktop.jsonl")
        self.answer = os.path.join(self.sandbox.root, "answer.json")
        self.downloads = os.path.join(home, "Tải về")
        os.makedirs(self.downloads)
        self.portal = "%s %s %s %s >/dev/null" % (harness.SYSTEM_PYTHON, os.path.join(HERE, "desktop_standin.py"),
                                                  self.record, self.answer)

    # ---- the user's side

    def shot(self, name):
        harness.write_png(os.path.join(artifact_dir(), "%s.png" % name), *harness.screenshot(self.display))

    def portal_answers(self, answer):
        with open(self.answer, "w") as f:
            json.dump(answer, f)

    def start_app(self, extra=None):
        app = self.open_app(extra={"GTK_USE_PORTAL": "1", **(extra or {})}, beside=self.portal)
        return app, app.driver

    def open_page(self, d):
        self.click_text(d, "nav button", "Dịch file · link")
        driven.wait_for_text(d, "Dịch file hoặc link")

    def pick(self, d, path, button_css=".file-pick"):
        self.portal_answers({"accept": path})
        driven.wait_for_clickable(d, button_css).click()
        name = os.path.basename(path)
        driven.wait_until(d, lambda _: self.shown(d, ".file-chosen .file-name") == name, "the picked file's name")

    def shown(self, d, css):
        """The text of the first shown element matching `css`, read in one step (the page re-renders)."""
        found = d.execute_script(SHOWN_TEXT, css)
        return None if found is None else " ".join(found.split())

    def state_line(self, d, text):
        driven.wait_until(d, lambda _: self.shown(d, ".file-state .file-state-line") == text, "the line %r" % text)

    def no_error_shown(self, d):
        return not [e for e in d.find_elements(By.CSS_SELECTOR, ".file-error, [role='alert']") if e.is_displayed()]

    # ---- the services' side

    def newest_job(self):
        jobs = self.services.control("file_jobs")
        return jobs[-1] if jobs else None

    def job(self, job_id):
        return next(j for j in self.services.control("file_jobs") if j["job_id"] == job_id)

    def processing_job(self, count):
        """The id of the `count`-th job, once its upload has arrived and it is processing."""
        def ready():
            jobs = self.services.control("file_jobs")
            return len(jobs) >= count and jobs[count - 1]["status"] == "processing"
        self.assertTrue(harness.wait_for(ready), self.services.control("file_jobs"))
        return self.services.control("file_jobs")[count - 1]["job_id"]

    def summary_requests(self):
        return [r for r in self.services.records() if r.get("ai_request", {}).get("feature") == "summary"]

    def saved_notes(self, count):
        self.assertTrue(harness.wait_for(lambda: len(self.stored_notes()) == count),
                        "expected %d notes, have %r" % (count, self.notes_file()))
        return self.stored_notes()

    def assert_transcribed(self, note, source):
        segments = note["transcriptSegments"]
        self.assertEqual([(s["id"], s["cleanText"], s.get("speaker")) for s in segments], LINES)
        self.assertTrue(all(s["audioSource"] == "file" for s in segments), segments)
        self.assertEqual([{"entryIds": t["entryIds"], "text": t["text"]} for t in note["translations"]], TRANSLATIONS)
        self.assertEqual(note["source"], source)
        self.assertEqual(note["duration"], AUDIO_SECONDS)
        self.assertNotIn("NaN", json.dumps(note, ensure_ascii=False))

    def on_disk(self, job_id):
        """True once the web view's stored local storage holds the job (as UTF-8 or UTF-16 text)."""
        wanted = (job_id.encode(), job_id.encode("utf-16-le"))
        for path in glob.glob(os.path.join(self.sandbox.root, "data", "**", "*"), recursive=True):
            if "localstorage" not in path.lower() or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(w in data for w in wanted):
                return True
        return False

    def saved_files(self, count):
        def shown():
            with open(self.record) as f:
                return [json.loads(line) for line in f if '"ShowItems"' in line]
        self.assertTrue(harness.wait_for(lambda: len(shown()) >= count), "the saved files were not shown")
        return shown()

    # ---- the tests

    def test_a_picked_recording_becomes_a_note_through_drops_a_cancel_and_a_kill(self):
        app, d = self.start_app()
        self.sign_in(d)
        self.open_page(d)

        # The recording: its name, size and length, then the language and the purpose.
        self.pick(d, self.audio)
        with open(self.record) as f:
            (opened,) = [json.loads(line) for line in f if '"OpenFile"' in line]
        self.assertEqual(opened["filters"][0][0], "Âm thanh hoặc video")
        self.assertEqual(self.shown(d, ".file-chosen .file-meta"),
                         "%d KB · 20 giây" % -(-len(self.audio_bytes) // 1024))
        self.click_text(d, "button.file-chip", "Tiếng Anh → Tiếng Việt")
        self.click_text(d, "button.file-chip", "Tóm tắt")
        self.shot("1-picked")

        # A slow upload server, so the sending can be seen.
        self.services.control("slow_uploads", read_size=8192, read_gap_ms=100)
        self.click_text(d, "button", "Bắt đầu dịch")
        driven.wait_until(d, lambda _: (self.shown(d, ".file-state .file-state-line") or "").startswith("Đang gửi file…"),
                          "the upload's line")
        self.shot("2-uploading")
        self.state_line(d, "Đang chép lời và dịch…")
        driven.wait_for_text(d, "Nếu đóng app, Quorvane sẽ tiếp tục khi mở lại.")
        first = self.processing_job(1)
        upload = self.services.control("uploads")[-1]
        self.assertEqual(upload["sha256"], hashlib.sha256(self.audio_bytes).hexdigest())
        self.assertTrue(upload["whole"], upload)
        self.assertIn("job_id=%s&language=en&translate=1" % first, upload["target"])
        self.assertEqual(json.loads(d.execute_script(STORED_JOB))["jobId"], first)
        self.shot("3-processing")

        self.services.control("script_job_status", job_id=first, replies=[COMPLETED])
        self.state_line(d, "Đã lưu thành ghi chú")
        driven.wait_for_text(d, "Đã trừ 1 phút")
        self.shot("4-saved")
        (note,) = self.saved_notes(1)
        self.assert_transcribed(note, "file")
        self.assertEqual(note["title"], SUMMARY_TITLE)
        self.assertTrue(note["summary"].startswith("TÓM TẮT NHANH\nNhóm chào nhau và bắt đầu họp."), note["summary"])
        self.assertEqual(note["structuredSummary"]["tldr"], "Nhóm chào nhau và bắt đầu họp.")
        self.assertTrue(harness.wait_for(lambda: self.job(first)["cleaned"]), "the finished job was not cleaned up")
        self.assertFalse(self.job(first)["cancelled"])
        self.assertTrue(harness.wait_for(lambda: d.execute_script(STORED_JOB) is None), "the stored job stayed")
        # The preview's newest tab is the summary; the transcript tab lists the lines.
        self.assertEqual(self.shown(d, "[role='tab'][aria-selected='true']"), "Tóm tắt")
        self.click_text(d, "[role='tab']", "Bản ghi · 2 câu")
        driven.wait_for_text(d, "Chào buổi sáng mọi người.")

        # "Tải về": the transcript and the bilingual subtitles, each through the save dialog.
        self.portal_answers({"accept_in": self.downloads})
        self.click_text(d, "button", "Tải về")
        shown = self.saved_files(2)
        text_path = os.path.join(self.downloads, SUMMARY_TITLE + " - bản ghi.txt")
        srt_path = os.path.join(self.downloads, SUMMARY_TITLE + " - song-ngu.srt")
        self.assertEqual(sorted(s["uris"][0] for s in shown), sorted(file_uri(p) for p in (text_path, srt_path)))
        with open(text_path, "rb") as f:
            self.assertEqual(f.read(), note["transcript"].encode("utf-8"))
        transcript = note["transcript"].split("\n")
        self.assertRegex(transcript[0], r"^\d\d:\d\d · File ghi âm · Người nói 1: Good morning everyone\.$")
        self.assertEqual(transcript[2:], ["", "BẢN DỊCH TIẾNG VIỆT THEO ĐOẠN", "ĐOẠN 1", "Chào buổi sáng mọi người.", "",
                                          "ĐOẠN 2", "Chúng ta bắt đầu."])
        with open(srt_path, encoding="utf-8") as f:
            srt = f.read()
        self.assertTrue(srt.startswith("1\n00:00:00,000 --> "), srt)
        self.assertIn("Good morning everyone.\nChào buổi sáng mọi người.\n", srt)
        self.assertIn("Let us begin.\nChúng ta bắt đầu.\n", srt)

        # Two status requests that break off: the job goes on and the same note is saved.
        self.portal_answers({"accept": self.audio})
        self.click_text(d, "button", "Dịch file khác")
        self.pick(d, self.audio)
        self.click_text(d, "button", "Bắt đầu dịch")
        second = self.processing_job(2)
        self.services.control("script_job_status", job_id=second,
                              replies=[{"drop": True}, {"drop": True}, {"drop": True}, COMPLETED])
        # One of the breaks reaches this call: it is a lost connection to the application.
        self.assertEqual(app.invoke("file_job_status", {"jobId": second}), {"err": "offline"})
        self.state_line(d, "Đã lưu thành ghi chú")
        self.assertTrue(self.no_error_shown(d))
        notes = self.saved_notes(2)
        self.assert_transcribed(notes[0], "file")
        self.assertEqual(notes[0]["transcript"].split("\n")[1:], note["transcript"].split("\n")[1:])
        self.assertFalse(self.job(second)["cancelled"])
        self.assertTrue(harness.wait_for(lambda: self.job(second)["cleaned"]))

        # "Hủy" during a slow upload of a large file: the job is cancelled at once, the upload cut.
        large = os.path.join(self.sandbox.root, "home", "Hội thảo dài.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anoisesrc=duration=150:sample_rate=48000",
                        "-ac", "2", large], check=True, timeout=harness.DEADLINE)
        self.click_text(d, "button", "Dịch file khác")
        self.pick(d, large)
        self.services.control("slow_uploads", read_size=65536, read_gap_ms=40)
        self.click_text(d, "button", "Bắt đầu dịch")
        bar = driven.wait_for_element(d, ".file-state [role='progressbar']")
        driven.wait_until(d, lambda _: int(bar.get_attribute("aria-valuenow") or 0) >= 30, "30 % of the upload")
        self.click_text(d, "button", "Hủy")
        third = self.newest_job()["job_id"]
        self.assertTrue(harness.wait_for(lambda: self.job(third)["cancelled"]), "the job was not cancelled")
        self.assertTrue(harness.wait_for(lambda: self.services.control("uploads")[-1]["finished"]))
        cut = self.services.control("uploads")[-1]
        self.assertFalse(cut["whole"], cut)
        self.assertLess(cut["received"], os.path.getsize(large))
        driven.wait_for_clickable(d, "button.file-go")
        self.assertEqual(self.shown(d, "button.file-go"), "Bắt đầu dịch")
        self.assertIsNone(d.execute_script(STORED_JOB))
        self.shot("5-cancelled")

        # Killed while the transcript is awaited: the next start resumes that job into one note.
        self.pick(d, self.audio, button_css=".file-chosen .pill-btn")
        self.click_text(d, "button", "Bắt đầu dịch")
        fourth = self.processing_job(4)
        self.state_line(d, "Đang chép lời và dịch…")
        self.assertTrue(harness.wait_for(lambda: self.on_disk(fourth)), "the stored job never reached the disk")
        os.kill(app.app_pid(), signal.SIGKILL)
        app.close()
        self.services.control("script_job_status", job_id=fourth, replies=[COMPLETED])
        app, d = self.start_app()
        notes = self.saved_notes(3)
        self.assert_transcribed(notes[0], "file")
        self.open_page(d)
        self.state_line(d, "Đã lưu thành ghi chú")
        self.assertTrue(harness.wait_for(lambda: self.job(fourth)["cleaned"]))
        self.assertTrue(harness.wait_for(lambda: d.execute_script(STORED_JOB) is None))
        self.assertEqual(len(self.services.control("file_jobs")), 4, "the cancelled job came back")
        self.assertEqual(len(self.saved_notes(3)), 3)
        self.shot("6-resumed")

    def test_a_link_becomes_a_note_and_subtitles_need_no_summary(self):
        with open(FAKE_TOOL, "rb") as f:
            tool = f.read()
        tool_path = "/%s/%s" % (TOOL_VERSION, TOOL_NAME)
        files = Files({"/%s/SHA2-256SUMS" % TOOL_VERSION: ("%s *%s\n" % (hashlib.sha256(tool).hexdigest(), TOOL_NAME)).encode(),
                       tool_path: tool, "/media/talk": self.audio_bytes}, held=[tool_path])
        self.addCleanup(files.shutdown)
        self.addCleanup(files.release.set)
        scenario = os.path.join(self.sandbox.root, "scenario.sh")
        with open(scenario, "w") as f:
            f.write('out "T 20 Bài giảng: tuần 1"\nout "P 50 100"\nfetch talk m4a\nout "P 100 100"\nout "F $file"\n')
        harness.require_tool("curl", "curl")
        app, d = self.start_app(extra={
            "QUORVANE_TEST_TOOL_RELEASE": files.base, "QUORVANE_TEST_TOOL_VERSION": TOOL_VERSION,
            "QUORVANE_TEST_TOOL_SHA256": hashlib.sha256(tool).hexdigest(), "FAKE_YTDLP_SCENARIO": scenario})
        self.sign_in(d)
        self.open_page(d)

        # The first link fetches the download tool, then the link's audio, and the job starts at once.
        link = files.base + "/media/talk"
        d.find_element(By.CSS_SELECTOR, "input[aria-label='Link']").send_keys(link)
        self.click_text(d, "button", "Bắt đầu")
        driven.wait_for_text(d, "Đang chuẩn bị cho lần đầu dùng link…")
        self.assertEqual(self.shown(d, ".file-fetching .file-name"), "127.0.0.1")
        self.shot("7-link-preparing")
        files.release.set()
        first = self.processing_job(1)
        self.assertEqual(self.shown(d, ".file-chosen .file-name"), "Bài giảng tuần 1")
        self.assertEqual(self.newest_job()["filename"], "Bài giảng tuần 1.m4a")
        self.assertEqual(self.services.control("uploads")[-1]["sha256"], hashlib.sha256(self.audio_bytes).hexdigest())
        self.services.control("script_job_status", job_id=first, replies=[COMPLETED])
        self.state_line(d, "Đã lưu thành ghi chú")
        (note,) = self.saved_notes(1)
        self.assert_transcribed(note, "link")
        self.assertEqual(note["title"], "Bài giảng tuần 1", "a link's note keeps the file's name")
        self.assertTrue(note["transcript"].startswith("Nguồn: %s\n\n" % link), note["transcript"])
        self.shot("8-link-saved")

        # Subtitles only: no summary is asked for, and the subtitle files are offered at once.
        asked = len(self.summary_requests())
        self.click_text(d, "button", "Dịch file khác")
        self.pick(d, self.audio)
        self.click_text(d, "button.file-chip", "Chỉ lấy phụ đề (SRT)")
        self.click_text(d, "button", "Bắt đầu dịch")
        second = self.processing_job(2)
        self.services.control("script_job_status", job_id=second, replies=[COMPLETED])
        self.state_line(d, "Đã có bản ghi · tải phụ đề bên dưới")
        labels = [text_of(b.find_element(By.CSS_SELECTOR, ".file-subtitle-label"))
                  for b in d.find_elements(By.CSS_SELECTOR, "button.file-subtitle") if b.is_enabled()]
        self.assertEqual(labels, ["Phụ đề tiếng gốc", "Phụ đề tiếng Việt", "Phụ đề song ngữ"])
        notes = self.saved_notes(2)
        self.assertEqual(notes[0]["summary"], "")
        self.assertNotIn("structuredSummary", notes[0])
        self.assertEqual(len(self.summary_requests()), asked)
        self.shot("9-subtitles-only")


def file_uri(path):
    return "file://" + urllib.parse.quote(path)


if __name__ == "__main__":
    harness.main()
