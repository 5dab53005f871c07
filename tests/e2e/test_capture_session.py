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
import wave

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SCRIPT = r"""
(async () => {
  const q = window.__QUORVANE__;
  if (!q) return;
  const r = {};
  // The test asks for the end with a second launch carrying a link, once the worker has heard enough.
  const asked = new Promise((resolve) => q.listen("app-link", resolve));
  // The page starts its own speech worker at load: once it is up it is stopped, and the stand-in
  // takes its place.
  const connected = new Promise((resolve) => q.listen("worker-message", (e) => {
    if (e.payload && e.payload.type === "connected") resolve();
  }));
  try {
    await connected;
    await q.invoke("stop_worker", {});
    await q.invoke("test_attach_worker", { port: %d });
    r.started = await q.invoke("start_capture", { source: "system", feature: "meeting_note" });
    await q.invoke("test_report", { value: { phase: "started", result: r.started } });
    await asked;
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


def tone_file(path, freq, seconds, rate=48000):
    """A stereo sine, built from one period: `freq` must divide `rate`."""
    period = bytearray()
    for i in range(rate // freq):
        v = int(12000 * math.sin(2 * math.pi * freq * i / rate))
        period += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(period) * (freq * seconds))


class WorkerStandIn:
    """Accepts the application's connection and keeps every line it writes."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.server.accept()
        buffer = b""
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                buffer += data
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    with self.lock:
                        self.lines.append(line)

    def samples(self):
        """The system audio received so far, as floats."""
        with self.lock:
            lines = list(self.lines)
        out = []
        for line in lines:
            m = json.loads(line)
            if m.get("type") == "audio" and m.get("source") == "system":
                raw = base64.b64decode(m["pcm"])
                out += struct.unpack("<%df" % (len(raw) // 4), raw)
        return out


def tone_heard(samples, freq=1000, rate=16000):
    """The newest 100 ms carry `freq` well above the other tone and well above silence."""
    window = samples[-rate // 10:]
    if len(window) < rate // 10:
        return False
    return goertzel(window, rate, freq) > max(50 * goertzel(window, rate, 440), 1e-3 * len(window) ** 2)


class CaptureSession(harness.AppTestCase):
    def setUp(self):
        harness.require_tool("pulseaudio", "pulseaudio")
        harness.require_tool("pactl", "pulseaudio-utils")
        harness.require_tool("paplay", "pulseaudio-utils")
        super().setUp()
        try:
            self.start_sound_server()
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        if getattr(self, "pulse", None):
            harness.end_process(self.pulse)
        super().tearDown()

    def start_sound_server(self):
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
        self.assertTrue(harness.wait_for(
            lambda: self.pulse.poll() is not None
            or subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0),
            "the sound server did not answer")
        self.assertIsNone(self.pulse.poll(), "the sound server exited")
        subprocess.run(["pactl", "set-default-sink", "out"], env=env, capture_output=True, check=True)

    def test_system_audio_reaches_the_worker_at_16_khz(self):
        stand_in = WorkerStandIn()
        tone = os.path.join(self.sandbox.root, "tone.wav")
        tone_file(tone, 1000, seconds=4 * harness.DEADLINE)  # plays on past every wait below
        player = subprocess.Popen(["paplay", "--device=out", tone],
                                  env={**os.environ, **self.pulse_env, "PULSE_PROP": "application.id=org.test.tone"})
        try:
            # The application runs with the pulse server's folders; its own runtime folder stays private.
            extra = {k: v for k, v in self.pulse_env.items() if k != "XDG_RUNTIME_DIR" and k != "HOME"}
            self.launch(SCRIPT % stand_in.port, extra=extra)
            started = self.sandbox.wait_report(lambda r: r["value"].get("phase") in ("started", "error"))
            self.assertEqual(started["value"].get("phase"), "started", started)
            # A stream newly followed on a null sink may lose its first moments: the tone is looked
            # for until it is there, then two more seconds are taken before the capture is stopped.
            self.assertTrue(harness.wait_for(lambda: tone_heard(stand_in.samples())), "the tone never arrived")
            heard_at = len(stand_in.samples())
            self.assertTrue(harness.wait_for(lambda: len(stand_in.samples()) >= heard_at + 32000))
            self.assertIsNone(player.poll(), "the tone ended before the capture did")
            asking = subprocess.run([harness.APP, "quorvane://test/stop"], env=self.sandbox.env(self.display),
                                    capture_output=True, text=True, timeout=harness.DEADLINE)
            self.assertEqual(asking.returncode, 0, asking.stderr)
            stopped = self.sandbox.wait_report(lambda r: r["value"].get("phase") in ("stopped", "error"))
            self.assertEqual(stopped["value"]["phase"], "stopped", stopped)
        finally:
            player.kill()
            player.wait()
            stand_in.server.close()
        with stand_in.lock:
            lines = list(stand_in.lines)
        messages = [json.loads(line) for line in lines]
        audio = [m for m in messages if m.get("type") == "audio"]
        self.assertTrue(audio, "no audio line reached the worker")
        for line in lines[:3]:
            self.assertEqual(list(json.loads(line).keys()), sorted(json.loads(line).keys()))
        self.assertTrue(all(m["source"] == "system" for m in audio))
        samples = []
        for m in audio:
            raw = base64.b64decode(m["pcm"])
            samples += struct.unpack("<%df" % (len(raw) // 4), raw)
        span = audio[-1]["captured_at"] - audio[0]["captured_at"]
        self.assertGreater(span, 2.0)
        # A line is stamped when its block is handed over: the first line's samples lie before the span.
        first = len(base64.b64decode(audio[0]["pcm"])) // 4
        rate = (len(samples) - first) / span
        self.assertTrue(14000 < rate < 18500, "about 16,000 samples a second, got %.0f" % rate)
        loud = [s for s in samples if abs(s) > 0.05]
        self.assertTrue(loud, "the tone never arrived")
        tail = samples[-16000:]
        self.assertGreater(goertzel(tail, 16000, 1000), 50 * goertzel(tail, 16000, 440))
        self.assertGreater(max(abs(s) for s in tail), 0.1, "the end of the capture is silent")


if __name__ == "__main__":
    harness.main()
