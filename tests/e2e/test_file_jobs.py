"""A file job through the real window, signed in against the backend stand-in: the user picks an
audio file in the desktop portal's open dialog (a stand-in on the driver's session bus), the job
starts, the file goes to the upload server with progress, and the transcript comes back."""
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from main_road import MeetingTestCase  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

PICK_AND_UPLOAD = r"""
const done = arguments[arguments.length - 1];
const q = window.__QUORVANE__;
(async () => {
  const out = {};
  try {
    const file = await q.invoke("pick_audio_file");
    out.file = file;
    out.fileKeys = Object.keys(file);
    const job = await q.invoke("file_job_start", { filename: file.name, estimatedSeconds: file.durationSeconds,
                                                   purpose: "file" });
    out.job = job;
    const progress = [];
    const channel = new q.Channel();
    channel.onmessage = (p) => progress.push(p);
    out.upload = await q.invoke("file_job_upload", { jobId: job.job_id, path: file.path, language: "auto",
                                                     translate: false, onProgress: channel });
    out.progress = progress;
  } catch (e) {
    out.error = String(e);
  }
  done(out);
})();
"""

STATUS = r"""
const done = arguments[arguments.length - 1];
const q = window.__QUORVANE__;
q.invoke("file_job_status", { jobId: arguments[0] }).then(done, (e) => done({ error: String(e) }));
"""

HEAR_PART = r"""
const q = window.__QUORVANE__;
window.__heard = (async () => {
  const video = await q.invoke("open_video_file", { path: arguments[0] });
  return { video, heard: await q.invoke("hear_video_part", { path: video.path, from: 2.0, to: 6.0 }) };
})().catch((e) => ({ error: String(e) }));
"""

HEARD = r"""
const done = arguments[arguments.length - 1];
window.__heard.then(done);
"""

TOKENS = [[" Xin", 0, 400, "1", "vi", False], [" chào", 400, 900, "1", "vi", False],
          [" Hello", 0, 900, "1", "en", True]]


class FileJobs(MeetingTestCase):
    def standins_script(self):
        return {**super().standins_script(), "keep_upload_bodies": 1 << 20}

    def test_a_picked_file_is_uploaded_and_its_transcript_comes_back(self):
        harness.require_tool("ffmpeg", "ffmpeg")
        harness.require_modules(harness.SYSTEM_PYTHON, ["dbus", "gi"], "python3-dbus python3-gi")
        root = self.sandbox.root
        audio = os.path.join(root, "home", "Họp nhóm.mp3")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                        "-write_xing", "0", audio], check=True, timeout=harness.DEADLINE)
        with open(audio, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        record = os.path.join(root, "desktop.jsonl")
        answer = os.path.join(root, "answer.json")
        with open(answer, "w") as f:
            json.dump({"accept": audio}, f)
        portal = "%s %s %s %s --no-file-manager >/dev/null" % (
            harness.SYSTEM_PYTHON, os.path.join(HERE, "desktop_standin.py"), record, answer)

        app = self.open_app(extra={"GTK_USE_PORTAL": "1"}, beside=portal)
        d = app.driver
        self.sign_in(d)
        d.set_script_timeout(harness.DEADLINE * 2)
        out = d.execute_async_script(PICK_AND_UPLOAD)
        self.assertNotIn("error", out, out)

        # The dialog showed the one filter, its patterns matching any letter case.
        with open(record) as f:
            opened = [json.loads(line) for line in f if '"OpenFile"' in line]
        self.assertEqual(len(opened), 1)
        (name, patterns), = opened[0]["options"]["filters"]
        self.assertEqual(name, "Âm thanh hoặc video")
        self.assertEqual(patterns[0], [0, "*.[mM][pP]3"])
        self.assertEqual(len(patterns), 11)

        picked = out["file"]
        self.assertEqual(out["fileKeys"], ["path", "name", "size", "durationSeconds", "modifiedMs"])
        self.assertEqual((picked["path"], picked["name"], picked["size"]), (audio, "Họp nhóm.mp3", os.path.getsize(audio)))
        self.assertAlmostEqual(picked["durationSeconds"], 3.0, delta=0.1)

        job_id = out["job"]["job_id"]
        job, = self.services.control("file_jobs")
        self.assertEqual((job["job_id"], job["filename"], job["purpose"]), (job_id, "Họp nhóm.mp3", "file"))
        self.assertAlmostEqual(job["estimated_seconds"], 3.0, delta=0.1)

        # The upload server got the file's bytes, named, for that job.
        self.assertIsNone(out["upload"])
        upload, = self.services.control("uploads")
        self.assertEqual(upload["server"], "relay")
        self.assertTrue(upload["whole"], upload)
        self.assertEqual(upload["sha256"], digest)
        self.assertEqual(upload["headers"]["x-filename"], "H%E1%BB%8Dp%20nh%C3%B3m.mp3")
        self.assertIn("?action=upload&job_id=%s&language=auto&translate=0" % job_id, upload["target"])
        self.assertEqual(out["progress"][-1], 100)
        self.assertEqual(out["progress"], sorted(set(out["progress"])), "percentages only rise")

        self.services.control("script_job_status", job_id=job_id, replies=[
            {"status": "processing"},
            {"status": "completed", "tokens": TOKENS, "audio_seconds": 3, "charged_seconds": 3}])
        self.assertEqual(d.execute_async_script(STATUS, job_id)["status"], "processing")
        completed = d.execute_async_script(STATUS, job_id)
        self.assertEqual(completed["status"], "completed")
        self.assertEqual(completed["tokens"], TOKENS)

    def test_a_stretch_of_a_local_video_is_heard_on_the_video_time_line(self):
        harness.require_tool("ffmpeg", "ffmpeg")
        video = os.path.join(self.sandbox.root, "home", "talk.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=660:duration=10",
                        "-f", "lavfi", "-i", "color=c=gray:s=64x64:d=10", "-shortest", "-c:a", "aac",
                        "-c:v", "libx264", "-pix_fmt", "yuv420p", video], check=True, timeout=harness.DEADLINE)
        app = self.open_app()
        d = app.driver
        self.sign_in(d)
        d.execute_script(HEAR_PART, video)

        # The clip's job waits for its audio; once that is there, the service has heard it.
        def uploaded():
            jobs = [j for j in self.services.control("file_jobs") if j["status"] == "processing"]
            return jobs[0] if jobs else None
        self.assertTrue(harness.wait_for(uploaded))
        job = uploaded()
        self.assertEqual(job["filename"], "video-20")
        self.services.control("script_job_status", job_id=job["job_id"], replies=[
            {"status": "completed", "tokens": TOKENS, "audio_seconds": 4, "charged_seconds": 4}])
        d.set_script_timeout(harness.DEADLINE * 2)
        out = d.execute_async_script(HEARD)
        self.assertNotIn("error", out, out)

        self.assertTrue(out["video"]["stretches"], out["video"])
        heard = out["heard"]
        self.assertAlmostEqual(heard["from"], 2.0, delta=0.1)
        self.assertAlmostEqual(heard["to"], 6.0, delta=0.1)
        shift = round(max(heard["from"], 0) * 1000)
        self.assertEqual([t[1:3] for t in heard["tokens"]], [[t[1] + shift, t[2] + shift] for t in TOKENS])
        self.assertEqual([t[0] for t in heard["tokens"]], [t[0] for t in TOKENS])

        upload, = self.services.control("uploads")
        self.assertEqual(upload["headers"]["x-filename"], "video-20.ogg")
        self.assertTrue(upload["whole"])
        head = bytes.fromhex(upload["head_hex"])
        self.assertEqual(head[:4], b"OggS")
        self.assertIn(b"OpusHead", head)
        self.assertTrue(harness.wait_for(lambda: self.services.control("file_jobs")[0]["cleaned"]),
                        "the finished clip's job is cleaned up")


if __name__ == "__main__":
    harness.main()
