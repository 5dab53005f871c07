"""The speech worker through the real application: start_worker through the router, audio lines
in through send_worker, transcript messages of the speech-service stand-in out as "worker-message"
events."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

BUILD = os.environ.get("QUORVANE_BUILD_DIR", "build")
STANDIN = os.path.join(BUILD, "tests", "speech_service_test")

SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  const seen = [];
  let final = null;
  const tone = (offset) => {
    const samples = new Float32Array(1600);
    for (let i = 0; i < samples.length; i++) samples[i] = 0.3 * Math.sin(2 * Math.PI * 440 * (offset + i) / 16000);
    const bytes = new Uint8Array(samples.buffer);
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text);
  };
  const done = new Promise((resolve) => {
    q.listen("worker-message", async (e) => {
      const m = e.payload;
      seen.push(m.type);
      if (m.type === "connected") {
        await q.invoke("send_worker", { payload: { type: "reset", generation: 4, language: "auto" } });
        for (let i = 0; i < 5; i++)
          await q.invoke("send_worker", { payload: { type: "audio", source: "microphone", pcm: tone(i * 1600),
                                                     captured_at: Date.now() / 1000 } });
      }
      // The final line and its translation may arrive in either order: wait for both.
      if (m.type === "transcript") final = m;
      if (final && seen.includes("live_translation")) resolve(final);
    });
  });
  const caught = async (p) => { try { await p; return null; } catch (e) { return e; } };
  const r = {};
  r.early = await caught(q.invoke("send_worker", { payload: { type: "reset" } }));
  r.start = await caught(q.invoke("start_worker", {}));
  r.transcript = await Promise.race([done, new Promise((res) => setTimeout(() => res(null), DEADLINE_MS))]);
  r.seen = seen;
  r.stop = await caught(q.invoke("stop_worker", {}));
  await q.invoke("test_report", { value: r });
})().catch((e) => window.__QUORVANE__.invoke("test_report", { value: { error: String(e) } }));
"""


class Worker(harness.AppTestCase):
    def setUp(self):
        super().setUp()
        env = dict(os.environ, QUORVANE_SERVE_SPEECH_STANDIN="1", QUORVANE_STANDIN_KEY="standin-key")
        self.standin = subprocess.Popen([STANDIN, "--gtest_filter=SpeechServiceStandin.ServeForEndToEnd"], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = None
        for line in self.standin.stdout:
            if line.startswith("URL "):
                self.url = line.split()[1]
                break

    def tearDown(self):
        self.standin.stdin.close()  # the stand-in serves until its input closes
        try:
            self.standin.wait(harness.DEADLINE)
        finally:
            harness.end_process(self.standin, grace=0)
            self.standin.stdout.close()
            super().tearDown()

    def test_audio_in_transcripts_out(self):
        self.assertIsNotNone(self.url)
        self.launch(SCRIPT.replace("DEADLINE_MS", str(harness.DEADLINE * 1000)),
                    extra={"SONIOX_API_KEY": "standin-key", "QUORVANE_SONIOX_URL": self.url})
        r = self.sandbox.wait_report(lambda r: "transcript" in r["value"] or "error" in r["value"],
                                     timeout=2 * harness.DEADLINE)["value"]
        self.assertNotIn("error", r)
        self.assertEqual(r["early"], "ASR chưa sẵn sàng")
        self.assertIsNone(r["start"])
        self.assertIsNotNone(r["transcript"], r["seen"])
        self.assertEqual(r["transcript"]["text"], "xin chào")
        self.assertEqual(r["transcript"]["source"], "microphone")
        self.assertEqual(r["transcript"]["generation"], 4)
        self.assertEqual(r["transcript"]["speaker"], "Micro 1")
        self.assertIn("transcript_interim", r["seen"])
        self.assertIn("live_translation", r["seen"])
        self.assertIsNone(r["stop"])
        with open(os.path.join(self.sandbox.root, "data", "local.quorvane.desktop", "logs", "worker.log")) as f:
            log = f.read()
        self.assertIn("[WORKER START]", log)
        self.assertNotIn("standin-key", log)


if __name__ == "__main__":
    harness.main()
