"""Audio from a web link through the real application: the download tool is fetched from a release
folder on loopback (pinned by its SHA-256), then run on the link with progress reaching the page,
and a cancel from the page ends the whole tool. The tool is tests/standins/fake-yt-dlp, which
downloads the link with curl as the real tool would and prints the lines a scenario gives it."""
import hashlib
import http.server
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TOOL = os.path.join(HERE, "..", "standins", "fake-yt-dlp")
VERSION = "2099.01.01"
TOOL_NAME = "yt-dlp_linux_aarch64" if os.uname().machine == "aarch64" else "yt-dlp_linux"

FETCH = """
    const items = [];
    const channel = new q.Channel();
    channel.onmessage = (item) => {
      items.push({ ...item, keys: Object.keys(item) });
      if (%(cancel_at)s && item.stage === "downloading" && item.percent === 10) q.invoke("cancel_link_audio");
    };
    const result = await caught(q.invoke("fetch_link_audio", { url: %(url)s, onProgress: channel }));
    await report({ event: "fetched", result, items, keys: result.ok ? Object.keys(result.ok) : null });
"""


class Files(http.server.ThreadingHTTPServer):
    """A loopback server of fixed files: the tool's release folder and a media file."""

    def __init__(self, files):
        self.files = files
        self.requests = []
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests.append(self.path)
        body = self.server.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LinkAudio(harness.AppTestCase):
    def setUp(self):
        super().setUp()
        with open(FAKE_TOOL, "rb") as f:
            tool = f.read()
        digest = hashlib.sha256(tool).hexdigest()
        self.media = os.urandom(300_000)
        self.files = Files({
            "/%s/SHA2-256SUMS" % VERSION: ("%s  yt-dlp_macos\n%s *%s\n" % ("0" * 64, digest, TOOL_NAME)).encode(),
            "/%s/%s" % (VERSION, TOOL_NAME): tool,
            "/media/talk": self.media,
        })
        self.addCleanup(self.files.shutdown)
        root = self.sandbox.root
        self.scenario = os.path.join(root, "scenario.sh")
        self.argv_log = os.path.join(root, "tool-argv.txt")
        self.env = {"QUORVANE_TEST_TOOL_RELEASE": self.files.base, "QUORVANE_TEST_TOOL_VERSION": VERSION,
                    "QUORVANE_TEST_TOOL_SHA256": digest, "FAKE_YTDLP_SCENARIO": self.scenario,
                    "FAKE_YTDLP_ARGV": self.argv_log}
        self.links = os.path.join(root, "cache", "local.quorvane.desktop", "links")
        self.tool = os.path.join(root, "data", "local.quorvane.desktop", "tools", TOOL_NAME)
        harness.require_tool("curl", "curl")

    def fetch(self, url, cancel_at=False):
        body = FETCH % {"url": json.dumps(url), "cancel_at": "true" if cancel_at else "false"}
        self.launch(harness.page_script(body, main_only=True), extra=self.env)
        return self.sandbox.wait_report(lambda r: r["value"].get("event") == "fetched")["value"]

    def test_a_link_becomes_a_local_audio_file_with_progress(self):
        link = self.files.base + "/media/talk"
        with open(self.scenario, "w") as f:
            f.write('out "T 2.5 Họp nhóm: tuần 1"\nout "P 50 100"\nfetch talk m4a\nout "P 100 100"\nout "F $file"\n')
        # White space around the link, a no-break space included, is not part of it.
        answer = self.fetch("  " + link + "\u00a0\n")

        audio = answer["result"].get("ok")
        self.assertIsNotNone(audio, answer)
        self.assertEqual(answer["keys"], ["path", "name", "size", "durationSeconds", "modifiedMs", "sourceUrl"])
        self.assertEqual(audio["name"], "Họp nhóm tuần 1.m4a")
        self.assertEqual(audio["sourceUrl"], link)
        self.assertEqual(audio["durationSeconds"], 2.5)
        self.assertEqual(audio["size"], len(self.media))
        self.assertEqual(os.path.dirname(audio["path"]), self.links)
        with open(audio["path"], "rb") as f:
            self.assertEqual(f.read(), self.media, "the file the page uploads holds the link's bytes")

        stages = [(i["stage"], i["percent"]) for i in answer["items"]]
        preparing = [p for s, p in stages if s == "preparing"]
        self.assertTrue(preparing and preparing[-1] == 100, stages)
        self.assertEqual([x for x in stages if x[0] == "downloading"], [("downloading", 0), ("downloading", 50),
                                                                        ("downloading", 100)])
        self.assertEqual(stages.index(("downloading", 0)), len(preparing), "the tool is in place before the download")
        self.assertTrue(all(i["keys"] == ["stage", "percent"] for i in answer["items"]), answer["items"])

        # The tool came from the pinned release folder, is executable, and never updated itself.
        self.assertEqual(os.stat(self.tool).st_mode & 0o777, 0o755)
        self.assertIn("/%s/%s" % (VERSION, TOOL_NAME), self.files.requests)
        with open(self.argv_log) as f:
            argv = f.read().split("\n")[:-1]
        self.assertEqual(len(argv), 23, argv)
        self.assertEqual(argv[-2:], ["--", link])
        self.assertNotIn("--update", argv)

    def test_cancel_from_the_page_ends_the_tool_and_empties_the_folder(self):
        root = self.sandbox.root
        marker = os.path.join(root, "never")
        pids = os.path.join(root, "pids")
        # The tool leaves a child of its own running, as the one-file build does, and waits.
        with open(self.scenario, "w") as f:
            f.write('fetch talk m4a\n(sleep 600) &\necho "$$ $!" > %s\nout "P 10 100"\n'
                    'while [ ! -e %s ]; do sleep 0.05; done\nout "F $file"\n' % (pids, marker))
        answer = self.fetch(self.files.base + "/media/talk", cancel_at=True)

        self.assertEqual(answer["result"].get("err"), "cancelled", answer)
        with open(pids) as f:
            processes = [int(p) for p in f.read().split()]
        self.assertEqual(len(processes), 2)
        self.assertTrue(harness.wait_for(lambda: not any(alive(p) for p in processes)),
                        "the tool and its child are gone")
        self.assertEqual(os.listdir(self.links), [], "a cancelled download leaves no audio behind")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    harness.main()
