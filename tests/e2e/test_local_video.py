"""A local video through the real window: the page opens a video file lying beside its subtitles
(and beside hostile entries: a link to /dev/zero, a FIFO, a file over 5 MiB), gets its record, and
reads the file through the local-file protocol with byte ranges; files it has not opened, and
detours to them, are refused."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

# The same encoding as the page's helper (ui/src/shell/local-file.ts).
ADDRESS = r"""((path) => {
      let out = "quorvane-file://localhost";
      for (const byte of new TextEncoder().encode(path)) {
        const c = String.fromCharCode(byte);
        out += byte < 0x80 && /[A-Za-z0-9\-._~\/]/.test(c) ? c : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
      }
      return out;
    })"""

OPEN_AND_READ = r"""
    const address = ADDRESS;
    const read = async (url, range) => {
      try {
        const r = await fetch(url, range ? { headers: { Range: range } } : {});
        const bytes = Array.from(new Uint8Array(await r.arrayBuffer()));
        return { status: r.status, contentRange: r.headers.get("Content-Range"), length: bytes.length,
                 head: bytes.slice(0, 16), bytes: bytes.length <= 4096 ? bytes : null };
      } catch (e) {
        return { err: String(e) };
      }
    };
    const folder = FOLDER;
    const before = await read(address(folder + "/Họp nhóm.mp4"), "bytes=0-15");
    const opened = await call("open_video_file", { path: folder + "/Họp nhóm.mp4" });
    const url = address(opened.ok ? opened.ok.path : "");
    const out = { event: "read", before, opened, url, keys: opened.ok ? Object.keys(opened.ok) : [] };
    out.range = await read(url, "bytes=1000-1999");
    out.suffix = await read(url, "bytes=-100");
    out.whole = await read(url);
    out.past = await read(url, "bytes=99999999-");
    out.other = await read(address(folder + "/other.mp4"), "bytes=0-15");
    // Detours: dot segments the address parser folds onto a file not opened, and encoded slashes
    // that no parser folds, onto the opened one.
    out.detour = await read(address(folder + "/sub/../other.mp4").replace("/sub/..", "/sub/%2E%2E"), "bytes=0-15");
    out.slashes = await read(address(folder + "/sub/../Họp nhóm.mp4").replace("/sub/../", "%2Fsub%2F..%2F"), "bytes=0-15");
    out.subtitle = await read(address(folder + "/Họp nhóm.vi.srt"));
    await report(out);
"""

PICK = r"""
    const read = async (url) => {
      try {
        const r = await fetch(url, { headers: { Range: "bytes=0-7" } });
        return { status: r.status, bytes: Array.from(new Uint8Array(await r.arrayBuffer())) };
      } catch (e) {
        return { err: String(e) };
      }
    };
    const picked = await call("pick_video_file");
    const fetched = picked.ok ? await read(ADDRESS(picked.ok.path)) : null;
    await report({ event: "picked", picked, fetched });
"""


class LocalVideo(harness.AppTestCase):
    @staticmethod
    def end(process):
        process.terminate()
        process.wait(timeout=harness.DEADLINE)

    def test_an_opened_video_is_served_by_range_and_nothing_else(self):
        harness.require_tool("ffmpeg", "ffmpeg")
        folder = os.path.join(self.sandbox.root, "home", "Phim")
        os.makedirs(folder)
        video = os.path.join(folder, "Họp nhóm.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=duration=3:size=64x48:rate=10",
                        "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-map", "0:v", "-map", "1:a",
                        "-c:v", "mpeg4", "-c:a", "aac", video], check=True, timeout=harness.DEADLINE)
        with open(video, "rb") as f:
            data = f.read()
        with open(os.path.join(folder, "other.mp4"), "wb") as f:
            f.write(data)
        srt = "1\n00:00:00,500 --> 00:00:02,000\nXin chào\n"
        with open(os.path.join(folder, "Họp nhóm.vi.srt"), "w", encoding="utf-8") as f:
            f.write(srt)
        with open(os.path.join(folder, "Họp nhóm.en.srt"), "wb") as f:
            f.write("\ufeff1\n00:00:00,500 --> 00:00:02,000\nHello\n".encode("utf-16-le"))
        os.symlink("/dev/zero", os.path.join(folder, "Họp nhóm.srt"))
        os.mkfifo(os.path.join(folder, "Họp nhóm.zz.srt"))
        with open(os.path.join(folder, "Họp nhóm.big.srt"), "wb") as f:
            f.write(b"a" * (5 * 1024 * 1024 + 1))
        os.makedirs(os.path.join(folder, "sub"))

        script = OPEN_AND_READ.replace("ADDRESS", ADDRESS).replace("FOLDER", json.dumps(folder))
        self.launch(harness.page_script(script, main_only=True))
        r = self.sandbox.wait_report(lambda r: isinstance(r["value"], dict) and r["value"].get("event") in ("read", "script-error"),
                                     harness.DEADLINE * 2)["value"]
        self.assertEqual(r["event"], "read", r)

        self.assertIn("err", r["before"], "nothing is served before the file is opened")
        self.assertIn("ok", r["opened"], r["opened"])
        record = r["opened"]["ok"]
        self.assertEqual(r["keys"], ["path", "name", "size", "durationSeconds", "subtitles", "stretches"])
        self.assertEqual(record["path"], video)
        self.assertEqual(record["name"], "Họp nhóm.mp4")
        self.assertEqual(record["size"], len(data))
        self.assertAlmostEqual(record["durationSeconds"], 3.0, delta=0.05)
        self.assertTrue(record["stretches"])
        self.assertEqual(record["subtitles"], [
            {"language": "en", "name": "Họp nhóm.en.srt", "text": "1\n00:00:00,500 --> 00:00:02,000\nHello\n"},
            {"language": "vi", "name": "Họp nhóm.vi.srt", "text": srt},
        ])

        self.assertEqual(r["range"]["status"], 206, r["range"])
        self.assertEqual(r["range"]["contentRange"], "bytes 1000-1999/%d" % len(data))
        self.assertEqual(bytes(r["range"]["bytes"]), data[1000:2000])
        self.assertEqual(r["suffix"]["status"], 206)
        self.assertEqual(bytes(r["suffix"]["bytes"]), data[-100:])
        self.assertEqual(r["whole"]["status"], 200)
        self.assertEqual(r["whole"]["length"], len(data))
        self.assertEqual(bytes(r["whole"]["head"]), data[:16])
        self.assertEqual(r["past"]["status"], 416, r["past"])
        self.assertEqual(r["past"]["contentRange"], "bytes */%d" % len(data))
        for refused in ("other", "detour", "slashes", "subtitle"):
            self.assertIn("err", r[refused], (refused, r[refused]))


    def test_a_picked_video_whose_path_is_not_utf8_is_served_under_the_path_the_page_got(self):
        harness.require_tool("ffmpeg", "ffmpeg")
        harness.require_tool("dbus-daemon", "dbus-daemon")
        harness.require_tool("gdbus", "libglib2.0-bin")
        harness.require_modules(harness.SYSTEM_PYTHON, ["dbus", "gi"], "python3-dbus python3-gi")
        root = self.sandbox.root
        video = os.path.join(root, "home", "caf").encode() + b"\xe9.MP4"
        subprocess.run([b"ffmpeg", b"-v", b"error", b"-nostdin", b"-f", b"lavfi", b"-i", b"sine=frequency=440:duration=2",
                        b"-c:a", b"aac", b"-f", b"mp4", video], check=True, timeout=harness.DEADLINE)
        with open(video, "rb") as f:
            data = f.read()
        record = os.path.join(root, "desktop.jsonl")
        answer = os.path.join(root, "answer.json")
        with open(answer, "w") as f:
            json.dump({"accept_hex": video.hex()}, f)
        # A private session bus with the portal stand-in on it, for the app alone.
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end, daemon)
        bus = {"DBUS_SESSION_BUS_ADDRESS": daemon.stdout.readline().strip()}
        standin = subprocess.Popen([harness.SYSTEM_PYTHON, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "desktop_standin.py"), record, answer, "--no-file-manager"],
                                   env={**os.environ, **bus})
        self.addCleanup(self.end, standin)
        subprocess.run(["gdbus", "wait", "--session", "--timeout", str(harness.DEADLINE),
                        "org.freedesktop.portal.Desktop"], env={**os.environ, **bus}, check=True,
                       timeout=harness.DEADLINE * 2)
        self.launch(harness.page_script(PICK.replace("ADDRESS", ADDRESS), main_only=True),
                    extra={"GTK_USE_PORTAL": "1", **bus})

        def event(name):
            return self.sandbox.wait_report(lambda r: isinstance(r["value"], dict) and r["value"].get("event") in (name, "script-error"),
                                            harness.DEADLINE * 2)["value"]
        picked = event("picked")
        self.assertEqual(picked["event"], "picked", picked)
        self.assertIn("ok", picked["picked"], picked)
        record_ = picked["picked"]["ok"]
        self.assertEqual(record_["path"], os.path.join(root, "home", "caf\ufffd.MP4"))
        self.assertEqual(record_["name"], "video")
        self.assertTrue(record_["stretches"])
        self.assertEqual(picked["fetched"]["status"], 206, picked["fetched"])
        self.assertEqual(bytes(picked["fetched"]["bytes"]), data[:8])

        # The one filter, named "Video", its patterns matching any letter case.
        with open(record) as f:
            opened = [json.loads(line) for line in f if '"OpenFile"' in line]
        self.assertEqual(len(opened), 1)
        self.assertEqual(opened[0]["filters"], [["Video", ["*.[mM][pP]4", "*.[mM]4[vV]", "*.[mM][oO][vV]",
                                                           "*.[wW][eE][bB][mM]", "*.[mM][kK][vV]"]]])

if __name__ == "__main__":
    harness.main()
