"""A capture session started through the router of the real application: system audio from a
private PulseAudio server reaches a worker stand-in as "audio" lines at 16 kHz, tone intact."""
import base64
import json
import math
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  const r = {};
  try {
    await q.invoke("test_attach_worker", { port: %d });
    r.started = await q.invoke("start_capture", { source: "system", feature: "meeting_note" });
    await q.invoke("test_report", { value: { phase: "started", result: r.started } });
    await new Promise((res) => setTimeout(res, 6000));
    r.stopped = await q.invoke("stop_capture", {});
    r.again = await q.invoke("stop_capture", {});
    await q.invoke("test_report", { value: { phase: "stopped", result: r } });
  } catch (e) {
    await q.invoke("test_report", { value: { phase: "error", error: String(e) } });
  }
})();
"""


def goertzel(samples, rate, freq):
    k = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


def tone_file(path, freq, seconds=8, rate=48000):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            v = int(12000 * math.sin(2 * math.pi * freq * i / rate))
            frames += struct.pack("<hh", v, v)
        w.writeframes(bytes(frames))


class WorkerStandIn:
    """Accepts the application's connection and keeps every line it writes."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.lines = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.server.accept()
        buffer = b""
        while True:
            data = conn.recv(65536)
            if not data:
                return
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                self.lines.append(line)


class CaptureSession(harness.AppTestCase):
    def setUp(self):
        super().setUp()
        runtime = os.path.join(self.sandbox.root, "pulse-runtime")
        os.makedirs(runtime, mode=0o700)
        self.pulse_env = {
            "XDG_RUNTIME_DIR": runtime,
            "PULSE_RUNTIME_PATH": os.path.join(runtime, "pulse"),
            "PULSE_SERVER": "unix:" + os.path.join(runtime, "pulse", "native"),
            "HOME": os.path.join(self.sandbox.root, "home"),
        }
        env = {**os.environ, **self.pulse_env}
        # Off the session bus, where every daemon claims the same name.
        daemon_env = {k: v for k, v in env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        self.pulse = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--disable-shm=yes",
             "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=out rate=48000 channels=2"],
            env=daemon_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        subprocess.run(["pactl", "set-default-sink", "out"], env=env, capture_output=True)

    def tearDown(self):
        self.pulse.terminate()
        self.pulse.wait(10)
        super().tearDown()

    def test_system_audio_reaches_the_worker_at_16_khz(self):
        stand_in = WorkerStandIn()
        tone = os.path.join(self.sandbox.root, "tone.wav")
        tone_file(tone, 1000)
        player = subprocess.Popen(["paplay", "--device=out", tone],
                                  env={**os.environ, **self.pulse_env, "PULSE_PROP": "application.id=org.test.tone"})
        try:
            # The application runs with the pulse server's folders; its own runtime folder stays private.
            extra = {k: v for k, v in self.pulse_env.items() if k != "XDG_RUNTIME_DIR" and k != "HOME"}
            self.launch(SCRIPT % stand_in.port, extra=extra)
            started = self.sandbox.wait_report(lambda r: r["value"].get("phase") in ("started", "error"))
            self.assertEqual(started["value"].get("phase"), "started", started)
            stopped = self.sandbox.wait_report(lambda r: r["value"].get("phase") in ("stopped", "error"), timeout=60)
            self.assertEqual(stopped["value"]["phase"], "stopped", stopped)
        finally:
            player.kill()
            player.wait()
            stand_in.server.close()
        messages = [json.loads(line) for line in stand_in.lines]
        audio = [m for m in messages if m.get("type") == "audio"]
        self.assertTrue(audio, "no audio line reached the worker")
        for line in stand_in.lines[:3]:
            self.assertEqual(list(json.loads(line).keys()), sorted(json.loads(line).keys()))
        self.assertTrue(all(m["source"] == "system" for m in audio))
        samples = []
        for m in audio:
            raw = base64.b64decode(m["pcm"])
            samples += struct.unpack("<%df" % (len(raw) // 4), raw)
        span = audio[-1]["captured_at"] - audio[0]["captured_at"]
        self.assertGreater(span, 2.0)
        rate = len(samples) / span
        self.assertTrue(14000 < rate < 18500, "about 16,000 samples a second, got %.0f" % rate)
        loud = [s for s in samples if abs(s) > 0.05]
        self.assertTrue(loud, "the tone never arrived")
        tail = samples[-16000:]
        self.assertGreater(goertzel(tail, 16000, 1000), 50 * goertzel(tail, 16000, 440))


if __name__ == "__main__":
    harness.main()
